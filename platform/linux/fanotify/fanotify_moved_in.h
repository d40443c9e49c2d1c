// The walk of a directory that came into the tree with what it holds.
#pragma once

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "fanotify_stream.h"
#include "record_queue.h"

namespace fanotify {

// The event that brought a directory in, when the stream holds it: the
// directory is listed as it stood then.
struct Arrival {
    EventStream* stream;
    size_t at;
};

// Lists everything below the kept directory `slot`, which moved in, and
// keeps its subdirectories, but those the program leaves out. With an
// `arrival`, a place that a later event takes or frees is passed over: that
// event lists it.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 const Arrival* arrival, RecordQueue& out);

} // namespace fanotify
