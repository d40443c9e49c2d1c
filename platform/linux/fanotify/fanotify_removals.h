// The removals of directories that the kernel folded into their creation,
// held back while the stream may still hold what happened in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fanotify_directories.h"
#include "fanotify_stream.h"
#include "record_queue.h"

namespace fanotify {

// A directory whose removal is held back: the slot and serial of the
// directory, the end of the records of the last event below it, where its
// removal is listed, and that record, with the path of that moment.
struct HeldRemoval {
    int slot;
    uint64_t serial;
    size_t listedAt;
    RecordQueue record;
};

struct HeldRemovals {
    std::vector<HeldRemoval> inOrder; // as met
    // The same by slot (the index of each), and their slots by place
    // (PlaceKey of the directory that holds it and its name), so that each
    // event looks up the few it concerns. A place may be stale, the
    // directory moved on since: each is checked against the tree.
    std::unordered_map<int, size_t> indexOfSlot;
    std::unordered_multimap<std::string, int> slotsByPlace;
};

// The removal of the kept directory `slot`, folded by the kernel into its
// creation: it happened after what the stream holds below it, and is listed
// once the stream shows it gone (RemovalsBefore) or ends (ListHeldRemovals).
void HoldRemoval(HeldRemovals& held, KnownDirectories& directories, int slot, const RecordQueue& out);
// The kept directory `slot` moved: a held-back removal of it is found at its
// new place too.
void HeldMoved(HeldRemovals& held, const KnownDirectories& directories, int slot);
// Lists the removals held back that must come before the event `records`
// of `mask`: its name taken again, or a directory above it removed.
void RemovalsBefore(HeldRemovals& held, KnownDirectories& directories, uint64_t mask, const EventRecords& records,
                    RecordQueue& out);
// Notes that the records of the event `records` up to now belong before the
// held-back removals of the directories it changed below.
void RemovalsAfter(HeldRemovals& held, KnownDirectories& directories, const EventRecords& records,
                   const RecordQueue& out);
// At the stream's end: lists every removal still held back.
void ListHeldRemovals(HeldRemovals& held, KnownDirectories& directories, RecordQueue& out);
// Drops what is held back unlisted: the watch ended.
void DropHeldRemovals(HeldRemovals& held);

} // namespace fanotify
