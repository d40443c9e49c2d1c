/*
 * Turns the command line into an Options record, or into a request for help, the version, or a
 * refusal. ParseArguments sets the defaults, then walks argv: operands fill the directory, long
 * forms go through ParseLong and bundled letters through ParseShort, and both end in Apply, which
 * sets the field or hands the value to a parser of its own. Every refusal goes through Refuse,
 * which prints to standard error and yields PARSE_ERROR, so the first refused argument ends
 * parsing. --null is weighed against --format only once every argument is read, so their order
 * does not matter.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system.h"

enum OptionId {
    OPT_HELP, OPT_VERSION, OPT_QUIET, OPT_NULL, OPT_FORMAT, OPT_EVENTS, OPT_EXCLUDE, OPT_EXCLUDE_FROM, OPT_ONCE,
    OPT_TIMEOUT, OPT_BATCH_END, OPT_SOURCE, OPT_BUFFER, OPT_RESCAN,
};

struct LongOption {
    const char* name;
    bool takesValue;
    OptionId id;
};

// Looked up by exact name and length, so an abbreviation such as '--ver' is refused; the order of
// the entries does not matter.
static const LongOption LONG_OPTIONS[] = {
    {"help", false, OPT_HELP},         {"version", false, OPT_VERSION}, {"quiet", false, OPT_QUIET},
    {"null", false, OPT_NULL},         {"format", true, OPT_FORMAT},    {"events", true, OPT_EVENTS},
    {"exclude", true, OPT_EXCLUDE},    {"exclude-from", true, OPT_EXCLUDE_FROM},
    {"once", false, OPT_ONCE},         {"timeout", true, OPT_TIMEOUT},  {"batch-end", false, OPT_BATCH_END},
    {"source", true, OPT_SOURCE},      {"buffer", true, OPT_BUFFER},    {"rescan", false, OPT_RESCAN},
};

// The values of --source but auto: the ways a system may have.
static const char* const SOURCE_NAMES[] = {"fanotify", "inotify"};

struct ShortOption {
    char letter;
    OptionId id;
};

// Only options that take no value belong here, since ParseShort hands Apply a NULL value.
static const ShortOption SHORT_OPTIONS[] = {{'h', OPT_HELP}, {'q', OPT_QUIET}, {'0', OPT_NULL}};

struct EventName {
    const char* name;
    unsigned event;
};

static const EventName EVENT_NAMES[] = {
    {"added", EVENT_ADDED}, {"removed", EVENT_REMOVED}, {"modified", EVENT_MODIFIED}, {"renamed", EVENT_RENAMED}};

// Longest line read from an --exclude-from file.
static const size_t PATTERN_LINE_BYTES = 4096;
// Longest --timeout, in milliseconds: what a signed 32-bit count holds.
static const unsigned long long TIMEOUT_LIMIT_MS = 0x7FFFFFFF;

// Prints 'treewatch: ', then `format` filled with `what` and `detail`, then the pointer to --help.
// It returns PARSE_ERROR so that callers can return it directly; a format with a single %s leaves
// the empty default `detail` unused.
static ParseOutcome Refuse(const char* format, const char* what, const char* detail = "")
{
    fprintf(stderr, "treewatch: ");
    fprintf(stderr, format, what, detail);
    fprintf(stderr, "\nTry 'treewatch --help' for more information.\n");
    return PARSE_ERROR;
}

static ParseOutcome Invalid(const char* value, const char* option)
{
    return Refuse("invalid argument '%s' for '--%s'", value, option);
}

// Splits `list` at commas and ORs each named kind into `*events`, which starts at 0, so a later
// --events replaces an earlier one. A repeated name is harmless, but an empty item, as in '',
// 'added,' or 'added,,removed', has length 0, matches no name and fails the whole list.
static bool ParseEvents(const char* list, unsigned* events)
{
    *events = 0;
    const char* at = list;
    for (;;) {
        size_t length = strcspn(at, ",");
        bool known = false;
        for (const EventName& name : EVENT_NAMES) {
            if (strlen(name.name) == length && strncmp(name.name, at, length) == 0) {
                *events |= name.event;
                known = true;
            }
        }
        if (!known)
            return false;
        // The item ended the string; otherwise at[length] is a comma and the next item starts just
        // after it.
        if (at[length] == '\0')
            return true;
        at += length + 1;
    }
}

enum SecondsOutcome { SECONDS_TAKEN, SECONDS_INVALID, SECONDS_TOO_LONG };

// Whole seconds with up to three decimals, above 0 and at most
// TIMEOUT_LIMIT_MS.
static SecondsOutcome ParseSeconds(const char* text, DWORD* milliseconds)
{
    unsigned long long total = 0;
    bool tooLong = false;
    // -1 until a '.' is seen, then the count of digits after it; a second '.' falls through to the
    // digit test and is refused.
    int decimals = -1;
    const char* at = text;
    for (; *at != '\0'; at++) {
        if (*at == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        // A fourth decimal is refused, since a millisecond is the finest unit: '0.0005' is
        // invalid. A non-digit is refused even past the limit, so '99999999999x' is invalid, not
        // too long.
        if (*at < '0' || *at > '9' || decimals == 3)
            return SECONDS_INVALID;
        // Past the limit the digits are only checked, so that the count
        // cannot wrap.
        if (!tooLong)
            total = total * 10 + (unsigned long long)(*at - '0');
        tooLong = tooLong || total > TIMEOUT_LIMIT_MS;
        if (decimals >= 0)
            decimals++;
    }
    // Refuses an empty text and a lone '.'; '5.' and '.5' both pass.
    if (at == text || (decimals >= 0 && at == text + 1) || strcmp(text, ".") == 0)
        return SECONDS_INVALID;
    // Scales to milliseconds by the decimals not written: '1.5' reads as 15 with one decimal and
    // becomes 1500; '2' becomes 2000; '.25' becomes 250.
    for (int scale = decimals < 0 ? 0 : decimals; scale < 3 && !tooLong; scale++)
        total *= 10;
    // '2147483.647' lands exactly on the limit and is taken, while '2147483.648' passed it in the
    // digit loop and is too long. Zero, as in '0' or '0.000', is refused as invalid.
    if (tooLong || total > TIMEOUT_LIMIT_MS)
        return SECONDS_TOO_LONG;
    if (total == 0)
        return SECONDS_INVALID;
    *milliseconds = (DWORD)total;
    return SECONDS_TAKEN;
}

// Turns the three outcomes into a run, a plain refusal, or a refusal that names the limit as
// seconds with three decimals. `*milliseconds` is written only when the value is taken.
static ParseOutcome ApplyTimeout(const char* value, DWORD* milliseconds)
{
    SecondsOutcome outcome = ParseSeconds(value, milliseconds);
    if (outcome == SECONDS_INVALID)
        return Invalid(value, "timeout");
    if (outcome == SECONDS_TAKEN)
        return PARSE_RUN;
    char limit[32];
    snprintf(limit, sizeof limit, "%llu.%03llu", TIMEOUT_LIMIT_MS / 1000, TIMEOUT_LIMIT_MS % 1000);
    return Refuse("invalid argument '%s' for '--timeout': at most %s seconds", value, limit);
}

// A whole number of bytes from WATCH_BUFFER_MIN to WATCH_BUFFER_MAX.
static ParseOutcome ApplyBuffer(const char* value, DWORD* bytes)
{
    unsigned long long total = 0;
    const char* at = value;
    for (; *at >= '0' && *at <= '9'; at++) {
        // Past the limit the digits are only checked, so that the count
        // cannot wrap.
        if (total <= WATCH_BUFFER_MAX)
            total = total * 10 + (unsigned long long)(*at - '0');
    }
    // Refuses an empty value and any character that is not a digit, so '', '+4096' and '8k' are
    // invalid; leading zeros pass.
    if (at == value || *at != '\0')
        return Invalid(value, "buffer");
    if (total < WATCH_BUFFER_MIN || total > WATCH_BUFFER_MAX) {
        char range[64];
        snprintf(range, sizeof range, "from %lu to %lu bytes", (unsigned long)WATCH_BUFFER_MIN,
                 (unsigned long)WATCH_BUFFER_MAX);
        return Refuse("invalid argument '%s' for '--buffer': %s", value, range);
    }
    *bytes = (DWORD)total;
    return PARSE_RUN;
}

// A pattern that is empty once its '/' are dropped is refused on the
// command line and passed over in a file.
static ParseOutcome AddPattern(Options* options, const char* pattern, size_t length, bool given)
{
    bool full = false;
    if (AddExclude(&options->excludes, pattern, length, SystemIsSeparator, &full))
        return PARSE_RUN;
    if (!full)
        return given ? Invalid(pattern, "exclude") : PARSE_RUN;
    // A full list is refused whichever way the pattern came, and the message names both
    // MAX_EXCLUDES and EXCLUDE_TEXT_BYTES.
    char count[32];
    char bytes[32];
    snprintf(count, sizeof count, "%zu", MAX_EXCLUDES);
    snprintf(bytes, sizeof bytes, "%zu", EXCLUDE_TEXT_BYTES);
    return Refuse("too many exclusion patterns (at most %s, of %s bytes in all)", count, bytes);
}

// One pattern a line; empty lines and lines that start with '#' are left
// out, and so is a carriage return at a line's end.
static ParseOutcome ReadPatternFile(Options* options, const char* path)
{
    // Binary mode keeps each byte as stored, so a CRLF file arrives with its '\r', which is
    // trimmed below.
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return Refuse("cannot read '%s': %s", path, strerror(errno));
    char line[PATTERN_LINE_BYTES];
    size_t length = 0;
    ParseOutcome outcome = PARSE_RUN;
    // Reads one byte at a time into `line`, which is never NUL-terminated: patterns are passed on
    // by length. The loop stops at the first refused pattern or at the end of the file.
    for (int c = getc(file); outcome == PARSE_RUN; c = getc(file)) {
        if (c != '\n' && c != EOF) {
            // Refused when a further byte of the same line arrives with the buffer full, so a line
            // of 4096 bytes fits, but 4096 bytes followed by '\r' do not.
            if (length == sizeof line) {
                char limit[32];
                snprintf(limit, sizeof limit, "%zu", PATTERN_LINE_BYTES);
                outcome = Refuse("a line of '%s' is longer than %s bytes", path, limit);
                break;
            }
            line[length++] = (char)c;
            continue;
        }
        // Reached at each '\n' and once at the end of the file, so a last line without a line end
        // still counts.
        if (length > 0 && line[length - 1] == '\r')
            length--;
        // A line holding only '\r' is empty by now and skipped; '#' marks a comment only as the
        // first byte, so ' #x' is a pattern.
        if (length > 0 && line[0] != '#')
            outcome = AddPattern(options, line, length, false);
        length = 0;
        if (c == EOF)
            break;
    }
    // A read error also makes getc return EOF, so ferror is what tells it apart from the end of
    // the file.
    if (outcome == PARSE_RUN && ferror(file))
        outcome = Refuse("cannot read '%s': %s", path, strerror(errno));
    // Reached on every path once the file has opened, including the breaks out of the loop.
    fclose(file);
    return outcome;
}

// `*source` points into SOURCE_NAMES, not at the argument. 'auto' leaves it NULL, so a later
// --source=auto undoes an earlier named source.
static ParseOutcome ApplySource(const char* value, const char** source)
{
    *source = NULL;
    for (const char* name : SOURCE_NAMES) {
        if (strcmp(value, name) == 0)
            *source = name;
    }
    if (*source == NULL && strcmp(value, "auto") != 0)
        return Invalid(value, "source");
    return PARSE_RUN;
}

// `value` is NULL for options that take none. A repeated --format, --events, --timeout, --buffer
// or --source keeps the last value, while --exclude and --exclude-from add to the list. --help and
// --version return at once, so nothing after them is parsed.
static ParseOutcome Apply(OptionId id, const char* value, Options* options)
{
    ReportSettings& report = options->watch.report;
    switch (id) {
    case OPT_HELP: return PARSE_HELP;
    case OPT_VERSION: return PARSE_VERSION;
    case OPT_QUIET: report.quiet = true; break;
    case OPT_NULL: options->nullEnded = true; break;
    case OPT_ONCE: options->watch.once = true; break;
    case OPT_FORMAT:
        if (strcmp(value, "text") == 0)
            report.format = FORMAT_TEXT;
        else if (strcmp(value, "json") == 0)
            report.format = FORMAT_JSON;
        else
            return Invalid(value, "format");
        break;
    case OPT_EVENTS:
        if (!ParseEvents(value, &report.events))
            return Invalid(value, "events");
        break;
    case OPT_TIMEOUT: return ApplyTimeout(value, &options->watch.timeoutMs);
    case OPT_BATCH_END: options->watch.batchEnd = true; break;
    case OPT_BUFFER: return ApplyBuffer(value, &options->watch.bufferBytes);
    case OPT_RESCAN: options->watch.rescan = true; break;
    case OPT_EXCLUDE: return AddPattern(options, value, strlen(value), true);
    case OPT_EXCLUDE_FROM: return ReadPatternFile(options, value);
    case OPT_SOURCE: return ApplySource(value, &options->source);
    }
    return PARSE_RUN;
}

// "--name", "--name=value" or "--name value"; `*next` moves past a value
// taken from the following argument.
static ParseOutcome ParseLong(char** argv, int argc, int* next, Options* options)
{
    // The caller has already moved `*next` past this argument; adding 2 skips the '--'.
    const char* argument = argv[*next - 1] + 2;
    const char* equals = strchr(argument, '=');
    size_t length = equals ? (size_t)(equals - argument) : strlen(argument);
    for (const LongOption& option : LONG_OPTIONS) {
        if (strlen(option.name) != length || strncmp(option.name, argument, length) != 0)
            continue;
        // '--once=' counts as giving a value and is refused; '--format=' passes an empty value,
        // which Apply then refuses.
        if (!option.takesValue && equals)
            return Refuse("option '--%s' doesn't allow an argument", option.name);
        const char* value = equals ? equals + 1 : NULL;
        // The value is taken from the next argument whatever it looks like: '--format --quiet'
        // reads '--quiet' as the format and is refused.
        if (option.takesValue && value == NULL) {
            if (*next >= argc)
                return Refuse("option '--%s' requires an argument", option.name);
            value = argv[(*next)++];
        }
        return Apply(option.id, value, options);
    }
    return Refuse("unrecognized option '%s'", argv[*next - 1]);
}

static ParseOutcome ParseShort(const char* argument, Options* options)
{
    // Letters may be bundled: '-q0' applies -q and then -0. The first unknown letter, or -h, stops
    // the rest from being read.
    for (const char* letter = argument + 1; *letter != '\0'; letter++) {
        const ShortOption* found = NULL;
        for (const ShortOption& option : SHORT_OPTIONS) {
            if (option.letter == *letter)
                found = &option;
        }
        if (found == NULL) {
            // A string of one letter, for Refuse's %s.
            char shown[2] = {*letter, '\0'};
            return Refuse("invalid option -- '%s'", shown);
        }
        ParseOutcome outcome = Apply(found->id, NULL, options);
        if (outcome != PARSE_RUN)
            return outcome;
    }
    return PARSE_RUN;
}

static void SetDefaults(Options* options)
{
    options->directory = NULL;
    options->watch.report.format = FORMAT_TEXT;
    options->watch.report.quiet = false;
    options->watch.report.events = EVENTS_ALL;
    // Points into this same Options record, so a copy of the record would still point at the
    // original's list.
    options->watch.report.excludes = &options->excludes;
    options->watch.once = false;
    options->watch.timeoutMs = 0;
    options->watch.batchEnd = false;
    options->watch.bufferBytes = WATCH_BUFFER_SIZE;
    options->watch.rescan = false;
    options->nullEnded = false;
    options->source = NULL;
    ClearExcludes(&options->excludes);
}

ParseOutcome ParseArguments(int argc, char** argv, Options* options)
{
    SetDefaults(options);
    bool optionsEnded = false;
    int next = 1;
    while (next < argc) {
        const char* argument = argv[next++];
        ParseOutcome outcome = PARSE_RUN;
        // A lone '-', any argument after '--', and any argument not starting with '-' is an
        // operand.
        if (optionsEnded || argument[0] != '-' || argument[1] == '\0') {
            // SystemHelpArgument is asked only before '--', so after it the same argument names a
            // directory.
            if (!optionsEnded && SystemHelpArgument(argument))
                return PARSE_HELP;
            // The first operand is the directory; later ones are ignored.
            if (options->directory == NULL)
                options->directory = argument;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnded = true;
        } else if (argument[1] == '-') {
            outcome = ParseLong(argv, argc, &next, options);
        } else {
            outcome = ParseShort(argument, options);
        }
        if (outcome != PARSE_RUN)
            return outcome;
    }
    // Checked once all arguments are read, so '-0 --format=json' and '--format=json -0' are both
    // refused, while -0 with --format=text gives FORMAT_NULL.
    if (options->nullEnded) {
        if (options->watch.report.format == FORMAT_JSON)
            return Refuse("%s%s cannot be combined", "--null and --format=json", "");
        options->watch.report.format = FORMAT_NULL;
    }
    return PARSE_RUN;
}

void PrintUsage(FILE* stream)
{
    // The limit shown for --timeout and the exit statuses are typed into this text; they do not
    // follow TIMEOUT_LIMIT_MS or options.h by themselves, so a change there must be made here too.
    fputs("Usage: treewatch [OPTION]... [DIRECTORY]\n"
          "Print the changes in DIRECTORY (the current directory by default) and in\n"
          "everything below it as they happen, until Ctrl+C.\n"
          "\n"
          "  -q, --quiet             print only the changes and overflow notes\n"
          "      --format=FORMAT     'text' (the default) or 'json' (JSON Lines)\n"
          "  -0, --null              end each change with a NUL instead of a line end,\n"
          "                            names as their own bytes; changes only\n"
          "      --events=LIST       list only these kinds of change, comma-separated:\n"
          "                            added, removed, modified, renamed\n"
          "      --exclude=PATTERN   leave out what PATTERN matches (repeatable)\n"
          "      --exclude-from=FILE read patterns from FILE, one a line\n"
          "      --once              end after the first batch that lists a change\n"
          "      --timeout=SECONDS   end when no change was listed for SECONDS\n"
          "                            (at most 2147483.647)\n"
          "      --batch-end         end each batch that lists a change with an empty\n"
          "                            line (-0: an empty record; JSON: the record\n"
          "                            {\"event\":\"batch end\"})\n"
          "      --source=SOURCE     on Linux, how changes are learnt: 'auto' (the\n"
          "                            default: fanotify as root, but for a tree of\n"
          "                            at most 1000 directories and no mount),\n"
          "                            'fanotify' (whole file systems, as root) or\n"
          "                            'inotify' (each directory); Windows takes\n"
          "                            'auto' alone\n"
          "      --buffer=BYTES      the change buffer's size, from 1024 to 65536\n"
          "                            (7680 by default)\n"
          "      --rescan            after an overflow, read the tree again and list\n"
          "                            what changed meanwhile\n"
          "  -h, --help              print this help and end (on Windows also /?)\n"
          "      --version           print the version and end\n"
          "  --                      end the options: a DIRECTORY may start with '-'\n"
          "\n"
          "A pattern without '/' matches a name at any depth ('node_modules', '*.tmp');\n"
          "one with '/' matches the path from the top ('build/out'). '*' and '?' stop\n"
          "at '/', '**' does not, '[...]' matches one of a set. What a pattern matches\n"
          "is left out with everything below it.\n"
          "\n"
          "Once watching has begun, standard error gets 'treewatch: ready' (with\n"
          "--quiet or --null) or the JSON output the record {\"event\":\"ready\"};\n"
          "the first tick or 'ret_size' line says it otherwise.\n"
          "\n"
          "Exit status: 0 after Ctrl+C, or a change with --once; 1 when watching\n"
          "failed or standard output could not be written; 2 for a command line\n"
          "refused, or a --source that cannot watch DIRECTORY here; 3 when\n"
          "--timeout ran out; 130 after Ctrl+C with --once or --timeout; 141 when\n"
          "nobody reads standard output any more.\n",
          stream);
}
