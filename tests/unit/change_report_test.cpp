// The change report on crafted batches. Each batch sits in a heap block of
// exactly the bytes the walk may read, so AddressSanitizer catches any read
// outside.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "batch_builder.h"
#include "capture_stdout.h"
#include "change_report.h"
#include "named_case.h"
#include "scoped_locale.h"
#include "watch_loop.h"

namespace {

using namespace std::string_literals;

// Joins `times` copies of `text`, or gives an empty string for zero. It builds expected output,
// such as three UTF-8 bytes for each euro sign.
std::string Repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
}

// The UTF-16 form for names: a character outside the BMP is a surrogate pair, so 128 copies of
// U+1F600 make 256 units.
std::u16string Repeat(const std::u16string& text, size_t times)
{
    std::u16string out;
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
}

// One batch for ReportChanges: its bytes, the count it is told the read filled, and the exact text
// it must print. A count below the batch's size cuts a record, and one above the buffer tests the
// cut to the buffer.
struct ReportCase : NamedCase {
    std::vector<unsigned char> batch;
    DWORD count; // 0: the batch's size
    std::string output;
};

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, ListsWhatTheChainHoldsAndNothingElse)
{
    const ReportCase& c = GetParam();
    // Names become narrow text under the locale. C.UTF-8 makes that text UTF-8, and the test stops
    // if the system lacks this locale.
    ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.valid());
    DWORD count = c.count != 0 ? c.count : (DWORD)c.batch.size();
    // A count past the buffer gets a block of only WATCH_BUFFER_SIZE bytes, so ReportChanges must
    // cut the count to the buffer rather than go by it.
    size_t readable = count < WATCH_BUFFER_SIZE ? count : WATCH_BUFFER_SIZE;
    // The parentheses zero the block, so the bytes between the batch's end and a larger count read
    // as zero.
    std::unique_ptr<unsigned char[]> block(new unsigned char[readable]());
    // Copies only what both hold: a count below the batch's size leaves the batch's tail out of
    // the block.
    memcpy(block.get(), c.batch.data(), std::min(readable, c.batch.size()));
    // Capture starts after setup, so only the report's output is compared; Stop flushes stdout
    // before it reads the file.
    CaptureStdout capture;
    ReportChanges(block.get(), count);
    // The text must match byte for byte, so one extra record or one stray newline fails the case.
    EXPECT_EQ(c.output, capture.Stop());
}

// In TWO, "a" takes 12 header bytes plus 2 name bytes, padded to 16. "bcdef" follows at 16, with
// its header ending at 28 and its name at 38.
const std::vector<unsigned char> TWO = Batch().Add(FILE_ACTION_ADDED, u"a").Add(FILE_ACTION_REMOVED, u"bcdef").Bytes();
// The offset of the second record, 16. Count 24 (16 + 8) cuts its header and count 32 (16 + 12 +
// 4) cuts its name, so in both cases only "added: a" prints.
const DWORD FIRST_OF_TWO = RECORD_HEADER + 4;

// Records of 20 bytes filling the whole buffer; the last link points at
// its end.
std::vector<unsigned char> FullBuffer()
{
    // Each record is 12 header bytes plus 8 for "abcd", 20 in all, already a multiple of 4.
    Batch batch;
    // As many whole records as the buffer holds; any leftover bytes below 20 stay zero in the
    // test's block.
    const DWORD records = WATCH_BUFFER_SIZE / 20;
    for (DWORD i = 1; i < records; i++)
        batch.Add(FILE_ACTION_MODIFIED, u"abcd");
    // The last link is 20 rather than 0, so it points at the batch's end. The walk must stop at
    // the buffer while the expected text still lists every record.
    return batch.Add(FILE_ACTION_MODIFIED, u"abcd", 20).Bytes();
}

// HugeNameLengthIsPassedOver sets the first name length to 0xFFFFFFFF while its link still reaches
// the second record, and only that second record prints. OddLinkEndsTheWalk links "abc", 18 bytes
// padded to 20, with 19. BackwardLinkEndsTheWalk gives the second record the link -16, back onto
// the first, so "c" never prints. RecordsPackedTo2Bytes builds records of 18, 16 and 14 bytes. In
// ControlCharacters each C0 and C1 control, DEL and NUL shows as '?', while U+00A0 and é pass
// through as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReportCase{"EachActionWord",
                   Batch()
                       .Add(FILE_ACTION_ADDED, u"a")
                       .Add(FILE_ACTION_REMOVED, u"b")
                       .Add(FILE_ACTION_MODIFIED, u"c")
                       .Add(FILE_ACTION_RENAMED_OLD_NAME, u"d")
                       .Add(FILE_ACTION_RENAMED_NEW_NAME, u"sub/e.txt")
                       .Bytes(),
                   0, "added: a\nremoved: b\nmodified: c\nrenamed old: d\nrenamed new: sub/e.txt\n"},
        ReportCase{"OtherActionsAreUnknown",
                   Batch().Add(0, u"z").Add(6, u"s").Add(0xFFFFFFFFu, u"m").Bytes(), 0,
                   "(unknown): z\n(unknown): s\n(unknown): m\n"},
        ReportCase{"EmptyName", Batch().Add(FILE_ACTION_ADDED, u"").Bytes(), 0, "added: \n"},
        ReportCase{"NameOf518BytesIsListed", Batch().Add(FILE_ACTION_ADDED, std::u16string(259, u'n')).Bytes(), 0,
                   "added: " + std::string(259, 'n') + "\n"},
        ReportCase{"NameOf520BytesIsListedToo",
                   Batch()
                       .Add(FILE_ACTION_ADDED, std::u16string(260, u'l'))
                       .Add(FILE_ACTION_REMOVED, u"after")
                       .Bytes(),
                   0, "added: " + std::string(260, 'l') + "\nremoved: after\n"},
        ReportCase{"NameThatFillsTheWholeBufferIsListed",
                   Batch().Add(FILE_ACTION_ADDED, Repeat(u"\u20ac", MAX_NAME_UNITS)).Bytes(), 0,
                   "added: " + Repeat("\xE2\x82\xAC", MAX_NAME_UNITS) + "\n"},
        ReportCase{"HugeNameLengthIsPassedOver",
                   Batch().Add(FILE_ACTION_ADDED, u"x", KEEP, 0xFFFFFFFFu).Add(FILE_ACTION_REMOVED, u"after").Bytes(),
                   0, "removed: after\n"},
        ReportCase{"LinkPastTheCountEndsTheWalk",
                   Batch().Add(FILE_ACTION_ADDED, u"a", 1000).Add(FILE_ACTION_REMOVED, u"b").Bytes(), 0, "added: a\n"},
        ReportCase{"LinkZeroEndsTheWalkThoughBytesFollow",
                   Batch().Add(FILE_ACTION_ADDED, u"a", 0).Add(FILE_ACTION_REMOVED, u"b").Bytes(), 0, "added: a\n"},
        ReportCase{"BackwardLinkEndsTheWalk",
                   Batch()
                       .Add(FILE_ACTION_ADDED, u"a")
                       .Add(FILE_ACTION_REMOVED, u"b", (DWORD)-16)
                       .Add(FILE_ACTION_MODIFIED, u"c")
                       .Bytes(),
                   0, "added: a\nremoved: b\n"},
        ReportCase{"LinkShorterThanAHeaderEndsTheWalk",
                   Batch().Add(FILE_ACTION_ADDED, u"a", 4).Add(FILE_ACTION_REMOVED, u"b").Bytes(), 0, "added: a\n"},
        ReportCase{"RecordsPackedTo2BytesAreAllListed",
                   Batch(2).Add(FILE_ACTION_RENAMED_OLD_NAME, u"abc").Add(FILE_ACTION_RENAMED_NEW_NAME, u"de").Add(
                       FILE_ACTION_MODIFIED, u"f").Bytes(),
                   0, "renamed old: abc\nrenamed new: de\nmodified: f\n"},
        ReportCase{"OddLinkEndsTheWalk",
                   Batch().Add(FILE_ACTION_ADDED, u"abc", 19).Add(FILE_ACTION_REMOVED, u"b").Bytes(), 0,
                   "added: abc\n"},
        ReportCase{"HeaderCrossingTheCountIsNotRead", TWO, FIRST_OF_TWO + 8, "added: a\n"},
        ReportCase{"NameCrossingTheCountIsNotRead", TWO, FIRST_OF_TWO + RECORD_HEADER + 4, "added: a\n"},
        ReportCase{"CountBeyondTheBufferIsCutToIt", FullBuffer(), WATCH_BUFFER_SIZE + 4096,
                   Repeat("modified: abcd\n", WATCH_BUFFER_SIZE / 20)},
        // A name must not forge output lines or drive the terminal.
        ReportCase{"ControlCharactersShowAsTheDefaultCharacter",
                   Batch()
                       .Add(FILE_ACTION_ADDED, u"a\nb")
                       .Add(FILE_ACTION_ADDED, u"\x1b]0;title\x07")
                       .Add(FILE_ACTION_ADDED, u"\x7f\x85\x9f\r")
                       .Add(FILE_ACTION_ADDED, std::u16string(u"x\0y", 3))
                       .Add(FILE_ACTION_ADDED, u"\u00a0\u00e9")
                       .Bytes(),
                   0, "added: a?b\nadded: ?]0;title?\nadded: ????\nadded: x?y\nadded: \xC2\xA0\xC3\xA9\n"},
        // The narrow form of these needs more than 260 bytes: the line has
        // every character all the same.
        ReportCase{"LongUtf8NameThatJustFits",
                   Batch().Add(FILE_ACTION_ADDED, u"a" + Repeat(u"\u00e9", 129)).Bytes(), 0,
                   "added: a" + Repeat("\xC3\xA9", 129) + "\n"},
        ReportCase{"LongUtf8NameIsListedWhole",
                   Batch().Add(FILE_ACTION_ADDED, Repeat(u"\u00e9", 259)).Bytes(), 0,
                   "added: " + Repeat("\xC3\xA9", 259) + "\n"},
        ReportCase{"LongNameKeepsEverySurrogatePair",
                   Batch().Add(FILE_ACTION_ADDED, u"ab" + Repeat(u"\U0001F600", 128) + u"c").Bytes(), 0,
                   "added: ab" + Repeat("\xF0\x9F\x98\x80", 128) + "c\n"}),
    CaseName());

// Excludes for the filtered cases: a name at any depth and a path from the top.
const ExcludeList* Patterns()
{
    // Static, so the list is built once, on the first call, and the same list serves every case
    // after it.
    static ExcludeList list;
    static bool made = false;
    if (!made) {
        bool full = false;
        ClearExcludes(&list);
        // "skip" has no slash, so it leaves out a component of that name at any depth; 4 is its
        // length, and `full` is not looked at.
        AddExclude(&list, "skip", 4, [](char c) { return c == '/'; }, &full);
        // This pattern has a slash, so it matches only from the top: "top/hidden" and all below
        // it, but not "top/hiddenx".
        AddExclude(&list, "top/hidden", 10, [](char c) { return c == '/'; }, &full);
        made = true;
    }
    return &list;
}

// The second field drops the size line: CHATTY opens each printed batch with a blank line and
// "ret_size: N", while QUIET prints only the changes. All four ask for every kind of event and
// exclude nothing.
const ReportSettings CHATTY{FORMAT_TEXT, false, EVENTS_ALL, nullptr};
const ReportSettings QUIET{FORMAT_TEXT, true, EVENTS_ALL, nullptr};
const ReportSettings JSON{FORMAT_JSON, false, EVENTS_ALL, nullptr};
// FORMAT_NULL ends each record with a NUL instead of a newline and writes names as their bytes,
// control characters included.
const ReportSettings NULLS{FORMAT_NULL, false, EVENTS_ALL, nullptr};

// Copies the settings with the event mask and exclude list replaced; with no list given, nothing
// is excluded.
ReportSettings Filtered(ReportSettings settings, unsigned events, const ExcludeList* excludes = nullptr)
{
    settings.events = events;
    settings.excludes = excludes;
    return settings;
}

// Three records, but two are listed: JSON makes the rename pair one object, and ReportBatch counts
// the pair as one change in every format.
const std::vector<unsigned char> RENAME = Batch()
                                              .Add(FILE_ACTION_ADDED, u"a")
                                              .Add(FILE_ACTION_RENAMED_OLD_NAME, u"b")
                                              .Add(FILE_ACTION_RENAMED_NEW_NAME, u"sub/c")
                                              .Bytes();
// Renames into, out of and within the excluded part, and changes inside it.
const std::vector<unsigned char> ACROSS = Batch()
                                              .Add(FILE_ACTION_RENAMED_OLD_NAME, u"skip/x")
                                              .Add(FILE_ACTION_RENAMED_NEW_NAME, u"in")
                                              .Add(FILE_ACTION_RENAMED_OLD_NAME, u"out")
                                              .Add(FILE_ACTION_RENAMED_NEW_NAME, u"top/hidden")
                                              .Add(FILE_ACTION_RENAMED_OLD_NAME, u"a/skip")
                                              .Add(FILE_ACTION_RENAMED_NEW_NAME, u"top/hidden/y")
                                              .Add(FILE_ACTION_MODIFIED, u"skip")
                                              .Add(FILE_ACTION_ADDED, u"top/hiddenx")
                                              .Bytes();
// A rename to a path of 273 units, then another rename: each pair whole.
const std::u16string LONG_PATH = u"p/" + std::u16string(250, u'E') + u"/" + std::u16string(20, u'L');
// The same path as narrow text: 2 + 250 + 1 + 20 = 273 ASCII bytes.
const std::string LONG_PATH_TEXT = "p/" + std::string(250, 'E') + "/" + std::string(20, 'L');
// Under Patterns() the ".../skip" addition is left out and ".../kept" is listed, so the quiet case
// counts two renames and one addition, 3 in all.
const std::vector<unsigned char> LONG_RENAMES = Batch()
                                                    .Add(FILE_ACTION_RENAMED_OLD_NAME, u"short")
                                                    .Add(FILE_ACTION_RENAMED_NEW_NAME, LONG_PATH)
                                                    .Add(FILE_ACTION_RENAMED_OLD_NAME, u"other")
                                                    .Add(FILE_ACTION_RENAMED_NEW_NAME, u"x")
                                                    .Add(FILE_ACTION_ADDED, LONG_PATH + u"/skip")
                                                    .Add(FILE_ACTION_ADDED, LONG_PATH + u"/kept")
                                                    .Bytes();
// Each euro sign is one UTF-16 unit but three UTF-8 bytes, so the text is three times
// MAX_NAME_UNITS bytes long.
const std::string FULL_NAME_TEXT = Repeat("\xE2\x82\xAC", MAX_NAME_UNITS);
// A single record whose name takes MAX_NAME_UNITS * 2 bytes after the 12-byte header.
const std::vector<unsigned char> FULL_NAME = Batch().Add(FILE_ACTION_ADDED, Repeat(u"\u20ac", MAX_NAME_UNITS)).Bytes();
// Both names hold "skip" as a whole component, once at the top and once in the middle, so
// Patterns() leaves both out. Filtered by kind alone, only the modification can stay.
const std::vector<unsigned char> ALL_EXCLUDED =
    Batch().Add(FILE_ACTION_ADDED, u"skip").Add(FILE_ACTION_MODIFIED, u"d/skip/e").Bytes();

// `listed` is the number ReportBatch must return: the changes it printed, with a rename pair
// counting as one.
struct FormatCase : NamedCase {
    std::vector<unsigned char> batch;
    ReportSettings settings;
    std::string output;
    int listed;
};


class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, ListsTheBatchAsAsked)
{
    const FormatCase& c = GetParam();
    ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.valid());
    CaptureStdout capture;
    // The batch's own size is the count, and WATCH_BUFFER_SIZE is passed as the last argument.
    int listed = ReportBatch(c.batch.data(), (DWORD)c.batch.size(), c.settings, WATCH_BUFFER_SIZE);
    EXPECT_EQ(c.output, capture.Stop());
    EXPECT_EQ(c.listed, listed);
}

// ACROSS through Patterns(): "skip/x" renamed to "in" leaves the excluded part and prints as an
// addition, and "out" renamed to "top/hidden" enters it and prints as a removal. "a/skip" to
// "top/hidden/y" stays inside and prints nothing, like the change to "skip". "top/hiddenx" is
// kept. That makes 3 listed, and only "out" when just removals are asked for. A batch that prints
// nothing drops its size line too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Format,
    ::testing::Values(
        FormatCase{"ChattyHasItsSizeLine", RENAME, CHATTY,
                   "\nret_size: " + std::to_string(RENAME.size()) + "\nadded: a\nrenamed old: b\nrenamed new: sub/c\n",
                   2},
        FormatCase{"QuietHasOnlyTheChanges", RENAME, QUIET, "added: a\nrenamed old: b\nrenamed new: sub/c\n", 2},
        FormatCase{"JsonRenameIsOneObject", RENAME, JSON,
                   "{\"event\":\"added\",\"path\":\"a\"}\n"
                   "{\"event\":\"renamed\",\"path\":\"sub/c\",\"old_path\":\"b\"}\n",
                   2},
        FormatCase{"NullEndsEachRecordWithANul", RENAME, NULLS,
                   "added: a\0renamed old: b\0renamed new: sub/c\0"s, 2},
        FormatCase{"JsonEscapesAndKeepsEveryUnit",
                   Batch()
                       .Add(FILE_ACTION_MODIFIED, u"q\"b\\s\n\x01\x7f\u00e9\U0001F600")
                       .Add(FILE_ACTION_ADDED, u"lone\xD800x\xDC80")
                       .Add(FILE_ACTION_REMOVED, u"\xDBFF")
                       .Add(9, u"u")
                       .Bytes(),
                   JSON,
                   "{\"event\":\"modified\",\"path\":\"q\\\"b\\\\s\\u000a\\u0001\x7f\xC3\xA9\xF0\x9F\x98\x80\"}\n"
                   "{\"event\":\"added\",\"path\":\"lone\\ud800x\\udc80\"}\n"
                   "{\"event\":\"removed\",\"path\":\"\\udbff\"}\n"
                   "{\"event\":\"unknown\",\"action\":9,\"path\":\"u\"}\n",
                   4},
        // Encoded a run at a time: a pair is never cut where a run ends.
        FormatCase{"JsonLongNameKeepsEveryPair",
                   Batch().Add(FILE_ACTION_ADDED, u"a" + Repeat(u"\U0001F600", 129)).Bytes(), JSON,
                   "{\"event\":\"added\",\"path\":\"a" + Repeat("\xF0\x9F\x98\x80", 129) + "\"}\n", 1},
        // Names go out as their bytes: no control character masked, a
        // byte the layer carried as U+DC80 to U+DCFF written back.
        FormatCase{"NullWritesTheNamesBytes",
                   Batch().Add(FILE_ACTION_ADDED, u"a\nb\u00e9\xDCFF").Bytes(), NULLS,
                   "added: a\nb\xC3\xA9\xFF\0"s, 1},
        FormatCase{"EventsLeaveOutOtherKinds", RENAME, Filtered(QUIET, EVENT_RENAMED),
                   "renamed old: b\nrenamed new: sub/c\n", 1},
        FormatCase{"RenamesAcrossTheExclusionsEdge", ACROSS, Filtered(QUIET, EVENTS_ALL, Patterns()),
                   "added: in\nremoved: out\nadded: top/hiddenx\n", 3},
        FormatCase{"JsonRenamesAcrossTheEdge", ACROSS, Filtered(JSON, EVENTS_ALL, Patterns()),
                   "{\"event\":\"added\",\"path\":\"in\"}\n{\"event\":\"removed\",\"path\":\"out\"}\n"
                   "{\"event\":\"added\",\"path\":\"top/hiddenx\"}\n",
                   3},
        FormatCase{"EdgeRenameCountsAsWhatItBecomes", ACROSS, Filtered(QUIET, EVENT_REMOVED, Patterns()),
                   "removed: out\n", 1},
        FormatCase{"BatchAllExcludedPrintsNothing", ALL_EXCLUDED, Filtered(CHATTY, EVENTS_ALL, Patterns()), "", 0},
        FormatCase{"BatchOfOtherKindsPrintsNothing", ALL_EXCLUDED, Filtered(CHATTY, EVENT_REMOVED), "", 0},
        FormatCase{"FilteredBatchKeepsItsSizeLine", ALL_EXCLUDED, Filtered(CHATTY, EVENT_MODIFIED),
                   "\nret_size: " + std::to_string(ALL_EXCLUDED.size()) + "\nmodified: d/skip/e\n", 1},
        // Paths past 259 units: listed whole in every format, and filtered.
        FormatCase{"LongPathsKeepEachRenameWhole", LONG_RENAMES, Filtered(QUIET, EVENTS_ALL, Patterns()),
                   "renamed old: short\nrenamed new: " + LONG_PATH_TEXT + "\nrenamed old: other\nrenamed new: x\n"
                   "added: " + LONG_PATH_TEXT + "/kept\n",
                   3},
        FormatCase{"JsonLongPathsKeepEachRenameWhole", LONG_RENAMES, Filtered(JSON, EVENT_RENAMED),
                   "{\"event\":\"renamed\",\"path\":\"" + LONG_PATH_TEXT + "\",\"old_path\":\"short\"}\n"
                   "{\"event\":\"renamed\",\"path\":\"x\",\"old_path\":\"other\"}\n",
                   2},
        FormatCase{"NullNameThatFillsTheWholeBuffer", FULL_NAME, NULLS, "added: " + FULL_NAME_TEXT + "\0"s, 1},
        FormatCase{"JsonNameThatFillsTheWholeBuffer", FULL_NAME, JSON,
                   "{\"event\":\"added\",\"path\":\"" + FULL_NAME_TEXT + "\"}\n", 1},
        FormatCase{"ExcludedNameThatFillsTheWholeBuffer", FULL_NAME, Filtered(QUIET, EVENTS_ALL, Patterns()),
                   "added: " + FULL_NAME_TEXT + "\n", 1}),
    CaseName());

// Each format notes an overflow in its own way; the chatty one still prints a size line, of 0.
TEST(Overflow, NotedInEachFormat)
{
    const std::vector<std::pair<ReportSettings, std::string>> cases{
        {CHATTY, "\nret_size: 0\nbuffer overflow\n"},
        {QUIET, "buffer overflow\n"},
        {JSON, "{\"event\":\"overflow\"}\n"},
        {NULLS, "buffer overflow\0"s},
    };
    for (const auto& c : cases) {
        // A new capture for each format, so each comparison sees only that call's output.
        CaptureStdout capture;
        ReportOverflow(c.first);
        EXPECT_EQ(c.second, capture.Stop());
    }
}

} // namespace
