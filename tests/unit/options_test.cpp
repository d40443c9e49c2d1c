// The command line, as one table of argument vectors and what each gives:
// the outcome, the settings, and what standard error says of a refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "command_line.h"
#include "named_case.h"
#include "options.h"

namespace {

// Every refusal ends with this hint line. It follows the "treewatch: " line that names the cause:
// Refused appends it for the table, and TooManyPatternsAreRefused expects it after its own
// message.
const std::string TRY = "Try 'treewatch --help' for more information.\n";

// One row of the table. Every field after outcome starts at what an empty command line gives, so a
// row names only what differs. Those settings are checked only when the outcome is PARSE_RUN.
struct ParseCase : NamedCase {
    std::vector<std::string> args;
    ParseOutcome outcome;
    // Stays empty for every row that is not refused, so help and version must write nothing to
    // standard error either.
    std::string errors = "";          // standard error, when refused
    // nullptr means no operand was given; EXPECT_STREQ treats two NULLs as equal, so the default
    // row passes with no directory.
    const char* directory = nullptr;  // the operand kept
    OutputFormat format = FORMAT_TEXT;
    bool quiet = false;
    unsigned events = EVENTS_ALL;
    bool once = false;
    DWORD timeoutMs = 0;
    // The exclusion patterns as kept after cleaning, in the order the command line gave them.
    std::vector<std::string> patterns = {};
    bool batchEnd = false;
    const char* source = nullptr;     // --source, NULL for auto
    // An untouched buffer size is the library default, not zero.
    DWORD bufferBytes = WATCH_BUFFER_SIZE;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Each row holds only what follows the program name, which is put in front here; CommandLine turns
// the vector into the count and values ParseArguments takes.
TEST_P(Parse, GivesTheOutcomeAndSettings)
{
    const ParseCase& c = GetParam();
    std::vector<std::string> args{"treewatch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandLine line(std::move(args));
    std::unique_ptr<Options> options(new Options());
    CaptureStdout output;
    CaptureStderr errors;
    ParseOutcome outcome = ParseArguments(line.Count(), line.Values(), options.get());
    // Standard output must stay empty for every row, help and version included, so ParseArguments
    // itself prints nothing there.
    EXPECT_EQ("", output.Stop());
    EXPECT_EQ(c.errors, errors.Stop());
    // ASSERT rather than EXPECT: with the wrong outcome the settings below mean nothing, so the
    // test stops here.
    ASSERT_EQ(c.outcome, outcome);
    // Help, version and refused lines get no settings check; only a run is compared field by
    // field.
    if (outcome != PARSE_RUN)
        return;
    EXPECT_STREQ(c.directory, options->directory);
    const ReportSettings& report = options->watch.report;
    EXPECT_EQ(c.format, report.format);
    EXPECT_EQ(c.quiet, report.quiet);
    EXPECT_EQ(c.events, report.events);
    EXPECT_EQ(c.once, options->watch.once);
    EXPECT_EQ(c.timeoutMs, options->watch.timeoutMs);
    EXPECT_EQ(c.batchEnd, options->watch.batchEnd);
    EXPECT_STREQ(c.source, options->source);
    EXPECT_EQ(c.bufferBytes, options->watch.bufferBytes);
    std::vector<std::string> patterns;
    for (size_t i = 0; i < options->excludes.count; i++)
        patterns.push_back(options->excludes.patterns[i].text);
    EXPECT_EQ(c.patterns, patterns);
    // The report must point at the options' own pattern list, so that listing filters with exactly
    // the patterns that were parsed.
    EXPECT_EQ(&options->excludes, report.excludes);
}

// A row that must run, with every setting at its default; With then changes what the row expects.
ParseCase Run(const char* name, std::vector<std::string> args)
{
    return ParseCase{name, std::move(args), PARSE_RUN};
}

// Builds the expected standard error from one cause line. For example "--bogus" with "unrecognized
// option '--bogus'" expects "treewatch: unrecognized option '--bogus'\n" followed by TRY.
ParseCase Refused(const char* name, std::vector<std::string> args, const std::string& line)
{
    return ParseCase{name, std::move(args), PARSE_ERROR, "treewatch: " + line + "\n" + TRY};
}

// Takes the row by value, lets the lambda edit that copy and returns it, so one Run row can carry
// several changed fields in one line.
template <typename Change>
ParseCase With(ParseCase c, Change change)
{
    change(c);
    return c;
}

// Worked limits: a timeout of 2147483.647 seconds is 2147483647 ms, which is 0x7FFFFFFF, and one
// millisecond more is refused with the limit named. More than three decimals is refused.
// "/build//out/" is kept as "build/out": the slash in front is dropped, the doubled one merged and
// the one at the end cut. CaseName() names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        Run("NothingWatchesTheDefault", {}),
        With(Run("OneOperandIsTheDirectory", {"w"}), [](ParseCase& c) { c.directory = "w"; }),
        With(Run("LaterOperandsAreIgnored", {"w", "x", "y"}), [](ParseCase& c) { c.directory = "w"; }),
        With(Run("EmptyOperandIsKept", {""}), [](ParseCase& c) { c.directory = ""; }),
        With(Run("DashAloneIsAnOperand", {"-"}), [](ParseCase& c) { c.directory = "-"; }),
        With(Run("DoubleDashEndsTheOptions", {"--", "-q", "--once"}), [](ParseCase& c) { c.directory = "-q"; }),
        With(Run("OptionsAfterTheOperand", {"w", "-q", "--once"}),
             [](ParseCase& c) { c.directory = "w", c.quiet = true, c.once = true; }),
        With(Run("ShortOptionsTogether", {"-q0"}), [](ParseCase& c) { c.quiet = true, c.format = FORMAT_NULL; }),
        With(Run("NullLong", {"--null"}), [](ParseCase& c) { c.format = FORMAT_NULL; }),
        With(Run("FormatJsonJoined", {"--format=json"}), [](ParseCase& c) { c.format = FORMAT_JSON; }),
        With(Run("FormatJsonApart", {"--format", "json", "w"}),
             [](ParseCase& c) { c.format = FORMAT_JSON, c.directory = "w"; }),
        Run("FormatTextIsTheDefault", {"--format=text"}),
        With(Run("EventsList", {"--events=added,renamed"}),
             [](ParseCase& c) { c.events = EVENT_ADDED | EVENT_RENAMED; }),
        With(Run("EventsLastWins", {"--events=added", "--events", "removed,modified"}),
             [](ParseCase& c) { c.events = EVENT_REMOVED | EVENT_MODIFIED; }),
        With(Run("TimeoutWholeSeconds", {"--timeout=2"}), [](ParseCase& c) { c.timeoutMs = 2000; }),
        With(Run("TimeoutWithDecimals", {"--timeout", "0.25"}), [](ParseCase& c) { c.timeoutMs = 250; }),
        With(Run("TimeoutLongest", {"--timeout=2147483.647"}), [](ParseCase& c) { c.timeoutMs = 0x7FFFFFFF; }),
        With(Run("OnceAndTimeout", {"--once", "--timeout=1"}),
             [](ParseCase& c) { c.once = true, c.timeoutMs = 1000; }),
        With(Run("BatchEndWithNull", {"-0", "--batch-end"}),
             [](ParseCase& c) { c.format = FORMAT_NULL, c.batchEnd = true; }),
        With(Run("ExcludesRepeatedAndCleaned", {"--exclude=node_modules", "--exclude", "/build//out/", "--exclude=*.o"}),
             [](ParseCase& c) { c.patterns = {"node_modules", "build/out", "*.o"}; }),
        With(Run("SourceFanotify", {"--source=fanotify"}), [](ParseCase& c) { c.source = "fanotify"; }),
        With(Run("SourceInotifyApart", {"--source", "inotify", "w"}),
             [](ParseCase& c) { c.source = "inotify", c.directory = "w"; }),
        Run("SourceAutoIsTheDefault", {"--source=auto"}),
        Run("SourceLastWins", {"--source=inotify", "--source=auto"}),
        With(Run("BufferSmallest", {"--buffer=1024"}), [](ParseCase& c) { c.bufferBytes = 1024; }),
        With(Run("BufferLargestApart", {"--buffer", "65536"}), [](ParseCase& c) { c.bufferBytes = 65536; }),
        With(Run("BufferLeadingZeros", {"--buffer=0032768"}), [](ParseCase& c) { c.bufferBytes = 32768; }),
        ParseCase{"HelpShort", {"-h"}, PARSE_HELP},
        ParseCase{"HelpLongEndsTheParse", {"--help", "--bogus"}, PARSE_HELP},
        ParseCase{"HelpInACluster", {"-qh"}, PARSE_HELP},
        ParseCase{"Version", {"w", "--version"}, PARSE_VERSION},
        Refused("UnknownLong", {"--bogus"}, "unrecognized option '--bogus'"),
        Refused("UnknownBeforeHelp", {"--bogus", "--help"}, "unrecognized option '--bogus'"),
        Refused("UnknownShort", {"-q", "-x"}, "invalid option -- 'x'"),
        Refused("UnknownInACluster", {"-0y"}, "invalid option -- 'y'"),
        Refused("AbbreviationIsNoOption", {"--qui"}, "unrecognized option '--qui'"),
        Refused("ValueWhereNoneIsTaken", {"--once=yes"}, "option '--once' doesn't allow an argument"),
        Refused("ValueMissingAtTheEnd", {"--exclude"}, "option '--exclude' requires an argument"),
        Refused("FormatUnknown", {"--format=xml"}, "invalid argument 'xml' for '--format'"),
        Refused("FormatEmpty", {"--format="}, "invalid argument '' for '--format'"),
        Refused("EventUnknown", {"--events=added,moved"}, "invalid argument 'added,moved' for '--events'"),
        Refused("EventEmptyItem", {"--events=added,"}, "invalid argument 'added,' for '--events'"),
        Refused("TimeoutZero", {"--timeout=0"}, "invalid argument '0' for '--timeout'"),
        Refused("TimeoutNegative", {"--timeout=-1"}, "invalid argument '-1' for '--timeout'"),
        Refused("TimeoutTooPrecise", {"--timeout=1.0005"}, "invalid argument '1.0005' for '--timeout'"),
        // Past the limit the message names it.
        Refused("TimeoutTooLongByAMillisecond", {"--timeout=2147483.648"},
                "invalid argument '2147483.648' for '--timeout': at most 2147483.647 seconds"),
        Refused("TimeoutTooLongBeyondAnyCount", {"--timeout=99999999999999999999999"},
                "invalid argument '99999999999999999999999' for '--timeout': at most 2147483.647 seconds"),
        Refused("TimeoutTooLongAndMalformed", {"--timeout=99999999999999999999999s"},
                "invalid argument '99999999999999999999999s' for '--timeout'"),
        Refused("TimeoutNotANumber", {"--timeout=1s"}, "invalid argument '1s' for '--timeout'"),
        Refused("TimeoutLoneDot", {"--timeout=."}, "invalid argument '.' for '--timeout'"),
        Refused("BufferBelowTheSmallest", {"--buffer=1023"},
                "invalid argument '1023' for '--buffer': from 1024 to 65536 bytes"),
        Refused("BufferBeyondTheLargest", {"--buffer=65537"},
                "invalid argument '65537' for '--buffer': from 1024 to 65536 bytes"),
        Refused("BufferBeyondAnyCount", {"--buffer=99999999999999999999999"},
                "invalid argument '99999999999999999999999' for '--buffer': from 1024 to 65536 bytes"),
        Refused("BufferZero", {"--buffer=0"}, "invalid argument '0' for '--buffer': from 1024 to 65536 bytes"),
        Refused("BufferNotANumber", {"--buffer=8k"}, "invalid argument '8k' for '--buffer'"),
        Refused("BufferNegative", {"--buffer=-1"}, "invalid argument '-1' for '--buffer'"),
        Refused("BufferEmpty", {"--buffer="}, "invalid argument '' for '--buffer'"),
        Refused("ExcludeEmpty", {"--exclude=/"}, "invalid argument '/' for '--exclude'"),
        Refused("SourceUnknown", {"--source=dnotify"}, "invalid argument 'dnotify' for '--source'"),
        Refused("SourceCaseCounts", {"--source=Inotify"}, "invalid argument 'Inotify' for '--source'"),
        Refused("SourceEmpty", {"--source="}, "invalid argument '' for '--source'"),
        Refused("NullWithJson", {"-0", "--format=json"}, "--null and --format=json cannot be combined"),
        Refused("ExcludeFromMissing", {"--exclude-from=/nonexistent/patterns"},
                "cannot read '/nonexistent/patterns': No such file or directory")),
    CaseName());

// A pattern file as editors write it: comments, blank lines, CR LF.
TEST(ExcludeFrom, TakesOnePatternALine)
{
    // mkstemp replaces the XXXXXX in place, so path holds the real name afterwards, for the option
    // and for unlink.
    char path[] = "/tmp/treewatch-patterns-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // One line of each kind: a comment, CR LF endings, a blank line, "/dist/" that is cleaned to
    // "dist", leading spaces that are kept, and a last line with no line break that still counts.
    const std::string text = "# generated\r\nnode_modules\r\n\r\n*.log\n/dist/\n  spaced\nlast";
    ASSERT_EQ((ssize_t)text.size(), write(fd, text.data(), text.size()));
    close(fd);
    std::string given = std::string("--exclude-from=") + path;
    // --exclude=first comes before the file, so the expected list proves that the file's patterns
    // are appended after it in order. &given[0] gives the writable char* argv needs.
    std::vector<char*> argv{(char*)"treewatch", (char*)"--exclude=first", &given[0], nullptr};
    std::unique_ptr<Options> options(new Options());
    // 3 counts the program name and the two options, not the trailing nullptr.
    ParseOutcome outcome = ParseArguments(3, argv.data(), options.get());
    // Removed before any assertion, so a failing check does not leave the file behind in /tmp.
    unlink(path);
    ASSERT_EQ(PARSE_RUN, outcome);
    std::vector<std::string> patterns;
    for (size_t i = 0; i < options->excludes.count; i++)
        patterns.push_back(options->excludes.patterns[i].text);
    EXPECT_EQ((std::vector<std::string>{"first", "node_modules", "*.log", "dist", "  spaced", "last"}), patterns);
}

// More patterns than the list holds: refused with the limit, not dropped.
TEST(ExcludeFrom, TooManyPatternsAreRefused)
{
    std::vector<std::string> args{"treewatch"};
    // i runs from 0 through MAX_EXCLUDES inclusive, which gives MAX_EXCLUDES + 1 patterns, exactly
    // one past what the list holds.
    for (size_t i = 0; i <= MAX_EXCLUDES; i++)
        args.push_back("--exclude=p" + std::to_string(i));
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    std::unique_ptr<Options> options(new Options());
    CaptureStderr errors;
    EXPECT_EQ(PARSE_ERROR, ParseArguments((int)argv.size(), argv.data(), options.get()));
    // The refusal states both limits, the pattern count and the total bytes, and ends with the
    // usual hint.
    EXPECT_EQ("treewatch: too many exclusion patterns (at most 1024, of 65536 bytes in all)\n" + TRY, errors.Stop());
}

} // namespace
