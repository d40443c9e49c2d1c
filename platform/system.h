// What differs between the systems for the program's own parts, each a
// function with one definition per system: platform/windows/system.cpp and
// platform/linux/system.cpp. The build picks the file; app/ and watch/
// never test which system they run on.
#pragma once

#include <cstdio>

#include "win32.h"

// An argument that asks for the help besides -h and --help ("/?" on Windows).
bool SystemHelpArgument(const char* argument);

// A character that parts the components of a path ('/', and '\' on Windows).
bool SystemIsSeparator(char c);

// Writes to `out` (room for 3) the bytes that stand for an unpaired UTF-16
// surrogate in a name, and returns how many. On Linux such a unit carries a
// byte of a name that is not UTF-8 (U+DC80 to U+DCFF for 0x80 to 0xFF) and
// is written back as that byte; on Windows it is written in UTF-8's
// three-byte form (WTF-8).
size_t SystemLoneSurrogateBytes(WCHAR unit, char* out);

// Writes `stream` byte for byte, with no line-end translation.
void SystemUseBinaryOutput(FILE* stream);

// True when `stream` leads to a pipe or socket that nobody can read any
// more, before anything is written there. Linux tells (poll: POLLERR on a
// pipe without a reader, POLLHUP on a socket closed at the other end);
// Windows cannot tell before a write fails, and always says false.
bool SystemOutputReaderGone(FILE* stream);

// True when a write to standard output that failed with `error` (errno)
// found nobody reading: EPIPE, or on Windows the system's errors of a pipe
// without a reader, which a C runtime need not turn into EPIPE.
bool SystemWriteErrorIsReaderGone(int error);

// Opens the directory to watch as CreateFileA does, given the access, the
// sharing and the flags, and names in `*call` the call whose failure
// GetLastError tells. Linux hands any path to CreateFileA whole. Windows
// does too while the path and its full form stay below MAX_PATH characters;
// a longer one, which the narrow call cannot take, is opened through the
// wide call in its long form ("\\?\" before the full path), so that it is
// opened as named or refused.
HANDLE SystemOpenDirectory(const char* path, DWORD access, DWORD share, DWORD flags, const char** call);

// Says which paths below `directory` the program leaves out, before its
// first change read, so that a change source need not watch them at all.
// `excluded` is called with a path relative to the directory, components
// parted by '/', in the bytes of its names; it may be called on any thread
// of the system's, as long as the directory handle is open. The program
// filters every read's records itself in any case: a system may ignore the
// call (Windows has nothing of the kind).
typedef bool (*ExcludedPathTest)(const void* context, const char* relativePath);
void SystemExcludeFromWatch(HANDLE directory, ExcludedPathTest excluded, const void* context);

// Has every change read use the way of telling of changes named `source`
// (--source: "fanotify" or "inotify"), tried at once on `directory`. False,
// with one line on standard error that says why, where that way cannot
// watch it here: on Linux without CAP_SYS_ADMIN, on a kernel too old, or
// for a tree that one mark per file system cannot cover; on Windows, which
// has one way, always. A directory that cannot be opened is left to the
// watch, which reports it.
bool SystemUseChangeSource(const char* source, const char* directory);
