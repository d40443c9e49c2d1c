// The watch loop: keeps one change read outstanding on the directory, ticks
// while idle, and hands every completed read to the change report.
#pragma once

#include <atomic>

#include "change_report.h"
#include "win32.h"

// Names, directory names, attributes, size, last write and creation time.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr BOOL WATCH_SUBTREE = TRUE;
constexpr DWORD WATCH_BUFFER_SIZE = 0x1E00;
// The sizes --buffer takes. The smallest holds the longest record twice
// over; the largest is what a read on a network share may ask for on
// Windows, one limit for every directory so that a command line works alike
// everywhere.
constexpr DWORD WATCH_BUFFER_MIN = 1024;
constexpr DWORD WATCH_BUFFER_MAX = 65536;
constexpr DWORD TICK_MS = 500;
static_assert(MAX_NAME_BYTES == WATCH_BUFFER_SIZE - RECORD_HEADER_BYTES, "a name's room follows the buffer");

struct WatchSettings {
    ReportSettings report;
    bool once;        // end after the first batch that lists a change
    DWORD timeoutMs;  // end when nothing was listed for so long; 0: never
    bool batchEnd;    // mark the end of every batch that lists something
    DWORD bufferBytes; // the change buffer's size
    bool rescan;       // after an overflow, list what the disk holds that the listing missed
};

// How the watch ended.
enum WatchEnd {
    WATCH_STOPPED,        // the stop flag was set
    WATCH_FAILED,         // a call failed, and said so
    WATCH_OUTPUT_FAILED,  // standard output could not be written
    WATCH_ONCE_DONE,      // --once: a change was listed
    WATCH_TIMED_OUT,      // --timeout: nothing listed for that long
    WATCH_READER_GONE,    // nobody reads standard output any more
};

// What the thread routine is given. The path comes first, so that the
// request's address also reads as the path, unless it is too long for the
// buffer.
struct WatchRequest {
    char path[MAX_PATH];              // NUL-terminated
    const char* longPath;             // NULL, or the path when `path` cannot hold it
    const WatchSettings* settings;
    const std::atomic<LONG>* stop;    // ends the watch once not 0
    WatchEnd end;                     // set by the routine
};

// The directory a request names, whichever field holds it.
const char* RequestedDirectory(const WatchRequest& request);

// Thread routine; `param` is a WatchRequest. Returns -2 when the event
// cannot be created, -1 when the directory cannot be opened, 0 on every
// other end, and sets the request's `end`. Ends as after a failure as soon as
// its output cannot be written (FlushOutput), leaving stdout's error
// indicator set for the caller, and as soon as the reader of its output is
// gone, whether a write or the system tells.
unsigned WINAPI WatchDirectory(void* param);
