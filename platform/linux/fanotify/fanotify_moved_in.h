// The walk of a directory that came into the tree with what it holds.
#pragma once

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "record_queue.h"

namespace fanotify {

// Lists everything below the kept directory `slot`, which moved in, and
// keeps its subdirectories, but those the program leaves out.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 RecordQueue& out);

} // namespace fanotify
