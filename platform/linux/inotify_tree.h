// A directory tree watched with inotify, one watch per directory, and the
// translation of inotify's events into change records.
#pragma once

#include <chrono>
#include <cstddef>

#include "record_queue.h"

struct WatchTree;

// For a thread of the layer's own that walks trees: gives it a working
// directory of its own, through which watches are cheaper to add.
void WatchTreeOwnThread();

// Starts watching the directory open as `rootFd` (borrowed, not closed), and
// with `subtree` every directory below it. Returns null with a Win32 error
// code in `*error` when inotify or a limit of its refuses.
WatchTree* WatchTreeCreate(int rootFd, BOOL subtree, DWORD filter, DWORD* error);
void WatchTreeDestroy(WatchTree* tree);

// The inotify descriptor to read events from (non-blocking).
int WatchTreeEventFd(const WatchTree* tree);

// Translates `length` bytes of inotify events into records at the end of
// `out`. Malformed or stale events are dropped.
void WatchTreeTranslate(WatchTree* tree, const void* events, size_t length, RecordQueue& out);

// True while the first half of a move waits for its second half.
bool WatchTreeMoveWaiting(const WatchTree* tree);
// The kernel queues the two halves of a move back to back: a first half
// seen before `seenBefore` whose second half a later read did not bring
// was a move out of the tree.
void WatchTreeExpireMoves(WatchTree* tree, std::chrono::steady_clock::time_point seenBefore, RecordQueue& out);
// Called when inotify's queue is empty: a move still waiting for its second
// half left the tree; names reported by scans are settled.
void WatchTreeQueueDrained(WatchTree* tree, RecordQueue& out);

// Number of directories watched.
size_t WatchTreeSize(const WatchTree* tree);
