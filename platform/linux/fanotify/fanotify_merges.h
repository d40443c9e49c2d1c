// Renames merged away by the kernel: each rename is noted, and once the
// queue is drained a lost one is listed as an overflow.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "fanotify_stream.h"
#include "record_queue.h"

namespace fanotify {

// An object renamed since the kernel's queue was last found empty: the
// places it left (PlaceKey), where its last rename put it, and whether it
// came back to a place it left.
struct MovedObject {
    std::vector<std::string> placesLeft;
    std::string dirHandle, name;
    bool suspect = false;
    // It left a place other than the one its last rename put it in.
    bool strayed = false;
};

struct MovedObjects {
    std::unordered_map<std::string, MovedObject> byHandle;
};

// The rename `event` of an object with a side in the tree, or renamed before.
void NoteRename(MovedObjects& moved, const EventRecords& event);
// The object of a deletion event: it must leave the place its last rename
// put it in.
void NoteDeletion(MovedObjects& moved, const EventRecords& event);
// Once the queue is drained: lists a lost rename as an overflow, and puts
// each kept directory it concerns back where it stands.
void CheckMerges(MovedObjects& moved, KnownDirectories& directories, LeftOutDirectories& leftOut,
                 const FileSystemMarks& marks, RecordQueue& out);

} // namespace fanotify
