// The change report: what the watcher prints for each completed read, in
// the format asked for, after the filters.
#pragma once

#include <cstddef>

#include <vector>

#include "exclude.h"
#include "kept_tree.h"
#include "win32.h"

// The bytes of a FILE_NOTIFY_INFORMATION record before its name.
constexpr DWORD RECORD_HEADER_BYTES = offsetof(FILE_NOTIFY_INFORMATION, FileName);

// Longest name a batch can hold, in bytes: one record alone in the watch
// loop's 7,680-byte buffer (WATCH_BUFFER_SIZE). Every name up to it is
// listed whole, so the listing has no limit of its own on a path's length.
constexpr DWORD MAX_NAME_BYTES = 0x1E00 - RECORD_HEADER_BYTES;
// Its UTF-16 units; a name's buffer holds one more, for the terminator.
constexpr size_t MAX_NAME_UNITS = MAX_NAME_BYTES / sizeof(WCHAR);

enum OutputFormat {
    FORMAT_TEXT, // lines, as the program has always printed them
    FORMAT_NULL, // "WORD: PATH" records, each ended by a NUL, names as bytes
    FORMAT_JSON, // JSON Lines, one object per change
};

// Kinds of change that --events names; a rename's two halves are one.
constexpr unsigned EVENT_ADDED = 1;
constexpr unsigned EVENT_REMOVED = 2;
constexpr unsigned EVENT_MODIFIED = 4;
constexpr unsigned EVENT_RENAMED = 8;
constexpr unsigned EVENT_UNKNOWN = 16;
constexpr unsigned EVENTS_ALL = 31;

struct ReportSettings {
    OutputFormat format;
    bool quiet;                  // text: the changes and overflow notes only
    unsigned events;             // kinds listed
    const ExcludeList* excludes; // NULL or empty: nothing left out
};

// The banner, ticks, "ret_size" and "quit" lines: text without --quiet.
bool ReportIsChatty(const ReportSettings& settings);

// Lists one batch: `buffer` of `capacity` bytes as the system filled it and
// `count`, the number of bytes it wrote (above 0). The walk never reads past
// `count` or `capacity` and stops at
// the first link of the chain that does not make sense. Chatty, the batch's
// "ret_size" line comes first; when filters leave nothing of it, nothing at
// all is printed. A rename whose one half is left out is listed as what the
// reader sees: added (moved into view) or removed (moved out). Returns the
// number of changes listed.
int ReportBatch(const void* buffer, DWORD count, const ReportSettings& settings, DWORD capacity);

// ReportBatch for --rescan: the kept tree follows every change. A rename
// whose old name the kept tree lacks is listed as its new name added.
int ReportKeptBatch(const void* buffer, DWORD count, const ReportSettings& settings, DWORD capacity,
                    KeptTree* kept);

// The lines of a rescan, after the filters, as changes of their own; in JSON
// each record carries "rescan":true. Returns the number listed.
int ReportRescan(const std::vector<KeptChange>& changes, const ReportSettings& settings);

// A read that came back empty: the system dropped changes.
void ReportOverflow(const ReportSettings& settings);

// The end of a batch that listed something (--batch-end): an empty line, an
// empty record with -0, a {"event":"batch end"} record in JSON.
void ReportBatchEnd(const ReportSettings& settings);

// Watching has begun. Chatty, the first tick or "ret_size" line says it.
void ReportReady(const ReportSettings& settings);

// A call that failed and ends the watch: on standard output when chatty,
// otherwise on standard error, after the program's name.
void ReportFailure(const ReportSettings& settings, const char* call, DWORD error);

// Lists a batch's records as plain lines, without "ret_size" or filters.
void ReportChanges(const void* buffer, DWORD count);

// The action word of a record, "(unknown)" for any value outside 1 to 5.
const char* ActionWord(DWORD action);
