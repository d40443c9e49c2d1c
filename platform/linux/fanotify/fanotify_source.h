// The whole-file-system source as the translation sees it: the owner of its
// parts, each kept by the file that changes it.
#pragma once

#include "fanotify_directories.h"
#include "fanotify_exchanges.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "fanotify_merges.h"
#include "fanotify_mounts.h"
#include "fanotify_moved_in.h"
#include "fanotify_removals.h"
#include "fanotify_stream.h"

namespace fanotify {

struct FanotifySource {
    FileSystemMarks marks;          // the group and its marks (fanotify_marks.cpp)
    MountTable mounts;              // unmounts below the tree (fanotify_mounts.cpp)
    KnownDirectories directories;   // kept by handle, or outside (fanotify_directories.cpp)
    LeftOutDirectories leftOut;     // those the program leaves out (fanotify_exclusion.cpp)
    EventStream stream;             // the events of one translation (fanotify_stream.cpp)
    HeldRemovals removals;          // removals folded into creations (fanotify_removals.cpp)
    MovedObjects moved;             // renames the kernel may merge (fanotify_merges.cpp)
    ExchangeFirstHalf firstHalf;    // a rename that may start an exchange (fanotify_exchanges.cpp)
    EventRecords current;           // of the event being translated, kept for its strings
    // Places that walks found otherwise than the events leave them, each
    // listed after its event (fanotify_moved_in.cpp).
    WalkCorrections corrections;
    bool rootGone = false;
};

} // namespace fanotify
