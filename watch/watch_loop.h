// The watch loop: keeps one change read outstanding on the directory, ticks
// while idle, and hands every completed read to the change report.
#pragma once

#include "win32.h"

// Names, directory names, attributes, size, last write and creation time.
constexpr DWORD WATCH_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr BOOL WATCH_SUBTREE = TRUE;
constexpr DWORD WATCH_BUFFER_SIZE = 0x1E00;
constexpr DWORD TICK_MS = 500;

// Thread routine. `param` is the NUL-terminated path of the directory.
// Returns -2 when the event cannot be created, -1 when the directory cannot
// be opened, 0 on every other end. Ends as after a failure as soon as its
// output cannot be written (FlushOutput), leaving stdout's error indicator
// set for the caller.
unsigned WINAPI WatchDirectory(void* param);
