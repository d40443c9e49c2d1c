// The change report: the walk of a batch's records, which never reads past
// the count, the filters, and each change printed in the format asked for.
#include "change_report.h"

#include <cstdio>
#include <cstring>

#include "name_forms.h"
#include "watch_loop.h"

// One record of a batch, its name still in the buffer.
struct Record {
    DWORD action;
    const unsigned char* name;
    DWORD nameBytes;
    bool listable; // its name is inside the batch
};

struct RecordWalk {
    const unsigned char* base;
    DWORD limit;
    DWORD offset;
    bool done;
};

const char* ActionWord(DWORD action)
{
    switch (action) {
    case FILE_ACTION_ADDED: return "added";
    case FILE_ACTION_REMOVED: return "removed";
    case FILE_ACTION_MODIFIED: return "modified";
    case FILE_ACTION_RENAMED_OLD_NAME: return "renamed old";
    case FILE_ACTION_RENAMED_NEW_NAME: return "renamed new";
    default: return "(unknown)";
    }
}

static unsigned EventOf(DWORD action)
{
    switch (action) {
    case FILE_ACTION_ADDED: return EVENT_ADDED;
    case FILE_ACTION_REMOVED: return EVENT_REMOVED;
    case FILE_ACTION_MODIFIED: return EVENT_MODIFIED;
    case FILE_ACTION_RENAMED_OLD_NAME:
    case FILE_ACTION_RENAMED_NEW_NAME: return EVENT_RENAMED;
    default: return EVENT_UNKNOWN;
    }
}

bool ReportIsChatty(const ReportSettings& settings)
{
    return settings.format == FORMAT_TEXT && !settings.quiet;
}

static RecordWalk StartWalk(const void* buffer, DWORD count, DWORD capacity)
{
    RecordWalk walk;
    walk.base = static_cast<const unsigned char*>(buffer);
    walk.limit = count < capacity ? count : capacity;
    walk.offset = 0;
    walk.done = false;
    return walk;
}

static bool TakeRecord(RecordWalk* walk, Record* record)
{
    if (walk->done || walk->limit - walk->offset < RECORD_HEADER_BYTES)
        return false;
    // Wine packs records back to back, so a header may sit on any even
    // offset: its fields are copied out rather than read in place.
    FILE_NOTIFY_INFORMATION header;
    memcpy(&header, walk->base + walk->offset, RECORD_HEADER_BYTES);
    record->action = header.Action;
    record->name = walk->base + walk->offset + RECORD_HEADER_BYTES;
    record->nameBytes = header.FileNameLength;
    record->listable = header.FileNameLength <= walk->limit - walk->offset - RECORD_HEADER_BYTES;

    DWORD next = header.NextEntryOffset;
    // A link that does not move forward by a whole header, lands inside a
    // UTF-16 unit or leads out of the batch ends the walk.
    if (next == 0 || next < RECORD_HEADER_BYTES || next % sizeof(WCHAR) != 0 || next > walk->limit - walk->offset)
        walk->done = true;
    else
        walk->offset += next;
    return true;
}

// Room for any name of a batch and its terminator.
static const size_t WIDE_NAME_UNITS = MAX_NAME_UNITS + 1;

// The record's name in a zeroed buffer of WIDE_NAME_UNITS; returns its
// length in units. An odd length leaves half a unit, kept like the rest.
static DWORD WideName(const Record& record, WCHAR* wide)
{
    memset(wide, 0, WIDE_NAME_UNITS * sizeof(WCHAR));
    memcpy(wide, record.name, record.nameBytes);
    return (record.nameBytes + 1) / (DWORD)sizeof(WCHAR);
}

static bool Excluded(const Record& record, const ReportSettings& settings)
{
    if (settings.excludes == NULL || settings.excludes->count == 0)
        return false;
    WCHAR wide[WIDE_NAME_UNITS];
    char path[NAME_BYTES_LIMIT];
    NameBytes(wide, WideName(record, wide), true, path);
    return PathExcluded(*settings.excludes, path);
}

static void PrintRecord(const char* word, const Record& record, const ReportSettings& settings)
{
    WCHAR wide[WIDE_NAME_UNITS];
    DWORD units = WideName(record, wide);
    if (settings.format == FORMAT_NULL) {
        char bytes[NAME_BYTES_LIMIT];
        size_t length = NameBytes(wide, units, false, bytes);
        printf("%s: ", word);
        fwrite(bytes, 1, length, stdout);
        putchar('\0');
    } else {
        char narrow[NARROW_NAME_BYTES];
        NarrowName(wide, units, narrow);
        printf("%s: %s\n", word, narrow);
    }
}

static void PrintJsonRecord(const char* event, const Record& record, const Record* old, bool rescan)
{
    WCHAR wide[WIDE_NAME_UNITS];
    printf("{\"event\":\"%s\"", event);
    if (EventOf(record.action) == EVENT_UNKNOWN)
        printf(",\"action\":%lu", (unsigned long)record.action);
    printf(",\"path\":");
    PrintJsonString(wide, WideName(record, wide));
    if (old != NULL) {
        printf(",\"old_path\":");
        PrintJsonString(wide, WideName(*old, wide));
    }
    printf(rescan ? ",\"rescan\":true}\n" : "}\n");
}

// One walk of a batch: whether it prints, the kept tree it keeps up to
// date (--rescan), and a "ret_size" line still to print before the first
// change listed.
struct Pass {
    const ReportSettings& settings;
    bool print;
    KeptTree* kept;
    DWORD pendingHeader; // 0: none
};

static WidePath PathOf(const Record& record)
{
    WCHAR wide[WIDE_NAME_UNITS];
    return WidePath(wide, WideName(record, wide));
}

// What the reader is told of a change: the kept tree follows it.
static void Keep(DWORD action, const Record& record, KeptTree* kept)
{
    if (kept == NULL)
        return;
    if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME)
        KeptAdded(kept, PathOf(record));
    else if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME)
        KeptRemoved(kept, PathOf(record));
    else if (action == FILE_ACTION_MODIFIED)
        KeptModified(kept, PathOf(record));
}

static void PrintHeader(Pass& pass)
{
    if (pass.pendingHeader != 0 && ReportIsChatty(pass.settings))
        printf("\nret_size: %lu\n", (unsigned long)pass.pendingHeader);
    pass.pendingHeader = 0;
}

// One change of one record, listed as `action`.
static int ListOne(DWORD action, const Record& record, Pass& pass)
{
    Keep(action, record, pass.kept);
    const ReportSettings& settings = pass.settings;
    if ((settings.events & EventOf(action)) == 0)
        return 0;
    if (!pass.print)
        return 1;
    PrintHeader(pass);
    if (settings.format == FORMAT_JSON)
        PrintJsonRecord(EventOf(action) == EVENT_UNKNOWN ? "unknown" : ActionWord(action), record, NULL, false);
    else
        PrintRecord(ActionWord(action), record, settings);
    return 1;
}

static int ListRename(const Record& old, const Record& renamed, Pass& pass)
{
    const ReportSettings& settings = pass.settings;
    bool oldShown = !Excluded(old, settings);
    bool newShown = !Excluded(renamed, settings);
    if (!oldShown || !newShown) {
        if (oldShown)
            return ListOne(FILE_ACTION_REMOVED, old, pass);
        return newShown ? ListOne(FILE_ACTION_ADDED, renamed, pass) : 0;
    }
    // A reader that was never told of the old name (a rescan listed the new
    // one already) has nothing to move: for it the new name is added.
    if (pass.kept != NULL && !KeptRenamed(pass.kept, PathOf(old), PathOf(renamed)))
        return ListOne(FILE_ACTION_ADDED, renamed, pass);
    if ((settings.events & EVENT_RENAMED) == 0)
        return 0;
    if (!pass.print)
        return 1;
    PrintHeader(pass);
    if (settings.format == FORMAT_JSON) {
        PrintJsonRecord("renamed", renamed, &old, false);
    } else {
        PrintRecord(ActionWord(FILE_ACTION_RENAMED_OLD_NAME), old, settings);
        PrintRecord(ActionWord(FILE_ACTION_RENAMED_NEW_NAME), renamed, settings);
    }
    return 1;
}

// Walks the batch and lists what passes the filters; without `print`, only
// tells whether anything would, stopping at the first that does.
static int ListBatch(const void* buffer, DWORD count, DWORD capacity, Pass& pass)
{
    RecordWalk walk = StartWalk(buffer, count, capacity);
    Record record;
    Record next;
    bool haveNext = TakeRecord(&walk, &next);
    int listed = 0;
    while (haveNext) {
        record = next;
        haveNext = TakeRecord(&walk, &next);
        if (!record.listable)
            continue;
        if (record.action == FILE_ACTION_RENAMED_OLD_NAME && haveNext &&
            next.action == FILE_ACTION_RENAMED_NEW_NAME && next.listable) {
            listed += ListRename(record, next, pass);
            haveNext = TakeRecord(&walk, &next);
        } else if (!Excluded(record, pass.settings)) {
            listed += ListOne(record.action, record, pass);
        }
        if (!pass.print && listed > 0)
            break;
    }
    return listed;
}

static bool Filtered(const ReportSettings& settings)
{
    return settings.events != EVENTS_ALL || (settings.excludes != NULL && settings.excludes->count > 0);
}

int ReportBatch(const void* buffer, DWORD count, const ReportSettings& settings, DWORD capacity)
{
    Pass probe = {settings, false, NULL, 0};
    if (Filtered(settings) && ListBatch(buffer, count, capacity, probe) == 0)
        return 0;
    if (ReportIsChatty(settings))
        printf("\nret_size: %lu\n", (unsigned long)count);
    Pass pass = {settings, true, NULL, 0};
    return ListBatch(buffer, count, capacity, pass);
}

// The kept tree must follow every record, listed or not, so the batch is
// walked once: filtered, its "ret_size" line waits for the first change
// listed.
int ReportKeptBatch(const void* buffer, DWORD count, const ReportSettings& settings, DWORD capacity,
                    KeptTree* kept)
{
    Pass pass = {settings, true, kept, 0};
    if (Filtered(settings))
        pass.pendingHeader = count;
    else if (ReportIsChatty(settings))
        printf("\nret_size: %lu\n", (unsigned long)count);
    return ListBatch(buffer, count, capacity, pass);
}

int ReportRescan(const std::vector<KeptChange>& changes, const ReportSettings& settings)
{
    int listed = 0;
    for (const KeptChange& change : changes) {
        if ((settings.events & EventOf(change.action)) == 0)
            continue;
        Record record = {change.action, reinterpret_cast<const unsigned char*>(change.path.data()),
                         (DWORD)(change.path.size() * sizeof(WCHAR)), true};
        if (settings.format == FORMAT_JSON)
            PrintJsonRecord(ActionWord(change.action), record, NULL, true);
        else
            PrintRecord(ActionWord(change.action), record, settings);
        listed++;
    }
    return listed;
}

void ReportOverflow(const ReportSettings& settings)
{
    if (settings.format == FORMAT_JSON)
        printf("{\"event\":\"overflow\"}\n");
    else if (settings.format == FORMAT_NULL)
        fwrite("buffer overflow", 1, sizeof "buffer overflow", stdout); // with its NUL
    else if (settings.quiet)
        printf("buffer overflow\n");
    else
        printf("\nret_size: 0\nbuffer overflow\n");
}

void ReportBatchEnd(const ReportSettings& settings)
{
    if (settings.format == FORMAT_JSON)
        printf("{\"event\":\"batch end\"}\n");
    else if (settings.format == FORMAT_NULL)
        putchar('\0');
    else
        putchar('\n');
}

void ReportReady(const ReportSettings& settings)
{
    if (settings.format == FORMAT_JSON)
        printf("{\"event\":\"ready\"}\n");
    else if (!ReportIsChatty(settings))
        fprintf(stderr, "treewatch: ready\n");
}

void ReportFailure(const ReportSettings& settings, const char* call, DWORD error)
{
    if (ReportIsChatty(settings))
        printf("%s failed: 0x%08lX\n", call, (unsigned long)error);
    else
        fprintf(stderr, "treewatch: %s failed: 0x%08lX\n", call, (unsigned long)error);
}

void ReportChanges(const void* buffer, DWORD count)
{
    ReportSettings lines = {FORMAT_TEXT, true, EVENTS_ALL, NULL};
    Pass pass = {lines, true, NULL, 0};
    ListBatch(buffer, count, WATCH_BUFFER_SIZE, pass);
}
