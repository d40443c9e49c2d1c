// What turns kernel notifications into change records, behind a few calls.
// The reader of a directory handle calls only these; each kind of source
// lives in files of its own.
#pragma once

#include <chrono>
#include <cstddef>

#include "record_queue.h"

// Each kind defines a struct of its own and hands it out as this.
struct ChangeSource;

struct ChangeSourceKind {
    const char* name; // "inotify", "fanotify"
    // Starts watching the directory open as `rootFd` (borrowed, not closed): with `subtree`
    // everything below it. Null with a Win32 error code in *error when refused.
    ChangeSource* (*start)(int rootFd, BOOL subtree, DWORD filter, DWORD* error);
    void (*stop)(ChangeSource* source);
    // The descriptor to poll and read (non-blocking).
    int (*descriptor)(const ChangeSource* source);
    // Translates `length` bytes read from the descriptor into records at the end of `out`.
    void (*translate)(ChangeSource* source, const void* events, size_t length, RecordQueue& out);
    // True while the first half of a move waits for its second half.
    bool (*moveWaiting)(const ChangeSource* source);
    // First halves seen before `seenBefore` whose second half did not come: moves out of the tree.
    void (*expireMoves)(ChangeSource* source, std::chrono::steady_clock::time_point seenBefore, RecordQueue& out);
    // The kernel's queue is empty: settle what waited for that.
    void (*drained)(ChangeSource* source, RecordQueue& out);
};

// A kind's start refuses with this code when it cannot serve the directory
// here at all (no such interface, not permitted, a file system it cannot
// watch): the next kind in the list is tried. Any other code is final.
const DWORD ERROR_SOURCE_TRY_NEXT = 50; // ERROR_NOT_SUPPORTED

// One fanotify mark per file system: needs CAP_SYS_ADMIN and kernel 5.17.
extern const ChangeSourceKind FANOTIFY_SOURCE;
// One inotify watch per directory: for every process.
extern const ChangeSourceKind INOTIFY_SOURCE;

// Picks the source for a directory at run time: the first kind whose start
// succeeds, fanotify then inotify (a kind may refuse with
// ERROR_SOURCE_TRY_NEXT, and the next is tried).
ChangeSource* StartChangeSource(int rootFd, BOOL subtree, DWORD filter, const ChangeSourceKind** kind, DWORD* error);
