// What turns kernel notifications into change records, behind a handful of
// calls. The reader of a directory handle calls only these and knows no
// kind of source; each kind lives in files of its own.
#pragma once

#include <chrono>
#include <cstddef>

#include "change_filter.h"
#include "record_queue.h"

// Each kind defines a struct of its own and hands it out as this.
struct ChangeSource;

using SourceClock = std::chrono::steady_clock;
// A deadline that never comes: nothing waits.
const SourceClock::time_point NO_DEADLINE = SourceClock::time_point::max();

struct ChangeSourceKind {
    const char* name; // "inotify", "fanotify"
    // Starts watching the directory open as `rootFd` (borrowed, not closed): with `subtree`
    // everything below it, where `exclusion` lets it pass over the directories
    // left out. Null with a Win32 error code in *error when refused.
    ChangeSource* (*start)(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error);
    void (*stop)(ChangeSource* source);
    // The descriptor to read (non-blocking), and to poll unless `pollDescriptor` names another.
    int (*descriptor)(const ChangeSource* source);
    // Translates `length` bytes read from the descriptor into records at the end of `out`.
    void (*translate)(ChangeSource* source, const void* events, size_t length, RecordQueue& out);
    // Null for a kind that never holds anything back for a time. Otherwise
    // the moment by which it wants `deadlinePassed`, even if nothing more
    // is read; NO_DEADLINE when nothing waits.
    SourceClock::time_point (*deadline)(const ChangeSource* source);
    // `now` is at or past the deadline: settle what waited for it.
    void (*deadlinePassed)(ChangeSource* source, SourceClock::time_point now, RecordQueue& out);
    // The kernel's queue is empty and no deadline waits: settle what waited for that.
    void (*drained)(ChangeSource* source, RecordQueue& out);
    // Null when the kind needs nothing of a thread. Otherwise called first
    // on each thread the layer starts to read and translate for it.
    void (*prepareThread)();
    // Null when the descriptor read is the one polled. Otherwise the one to
    // poll: readable whenever the other is, and also when the kind has
    // something of its own to settle once the queue is drained (as an epoll
    // set holding both).
    int (*pollDescriptor)(const ChangeSource* source);
    // Null for a kind with one descriptor, which the reader reads and hands
    // to `translate`. Otherwise the kind reads and translates itself: what
    // one of its descriptors holds, with `buffer` to read into, records at
    // the end of `out`. False when none held anything.
    bool (*readAndTranslate)(ChangeSource* source, unsigned char* buffer, size_t size, RecordQueue& out);
};

// A kind's start refuses with one of these codes when it cannot serve the
// directory here at all: the next kind in the list is tried. Any other code
// is final. The code says why, for a caller that asked for that kind alone.
const DWORD ERROR_SOURCE_NOT_PERMITTED = ERROR_PRIVILEGE_NOT_HELD; // a capability is missing
const DWORD ERROR_SOURCE_OLD_KERNEL = ERROR_OLD_WIN_VERSION;       // the kernel lacks what it needs
const DWORD ERROR_SOURCE_CANNOT_PLACE = ERROR_NOT_SUPPORTED;       // the tree holds what it cannot watch
const DWORD ERROR_SOURCE_NO_GROUP = ERROR_NO_SYSTEM_RESOURCES;     // a limit of the kernel's is reached

// True for a code above: the next kind may serve.
bool ChangeSourceRefused(DWORD error);

// The kinds to try, in order, ended by a null pointer. The reader is handed
// the list (change_sources.cpp holds it), so that it names no kind itself.
using ChangeSourceKinds = const ChangeSourceKind* const*;

// Picks the source for a directory at run time: the first kind of `kinds`
// whose start succeeds (a kind may refuse, and the next is tried). When
// every kind refused, *error says why the last one did.
ChangeSource* StartChangeSource(ChangeSourceKinds kinds, int rootFd, BOOL subtree, DWORD filter,
                                const PathExclusion& exclusion, const ChangeSourceKind** kind, DWORD* error);

// The descriptor that the reader of a running source polls.
int ChangeSourcePollDescriptor(const ChangeSourceKind& kind, const ChangeSource* source);

// The deadline of a running source, NO_DEADLINE for a kind without any.
SourceClock::time_point ChangeSourceDeadline(const ChangeSourceKind& kind, const ChangeSource* source);
