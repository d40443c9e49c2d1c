// The walk of a directory that came into the tree with what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "fanotify_stream.h"
#include "record_queue.h"

namespace fanotify {

// A place of a directory walked after it came in where the events read
// before the walk leave a name that the walk does not find, or leave none
// where it finds one: the kernel dropped what came between. Once the event
// at `after` is listed, the place is listed as the walk found it.
struct Correction {
    size_t after;
    int slot;
    uint64_t serial; // of the directory in `slot`
    std::string name;
    bool listed, listedDirectory; // as the events leave it
    bool found, foundDirectory;   // as the walk found it
};

// The corrections of one translation's walks.
struct WalkCorrections {
    std::vector<Correction> due;
    // Directories that a walk found and passed over, by handle, each with
    // the event that walk's window opens after: the events of their entries
    // from then on were listed where they were placed, and count when one
    // of them is walked afresh.
    std::unordered_map<std::string, size_t> passedOverSince;
};

// The event that brought a directory in, when the stream holds it: the
// directory is listed as it stood then. `corrections` gets the places that
// the events before the walk leave otherwise than the walk found them.
struct Arrival {
    EventStream* stream;
    size_t at;
    WalkCorrections* corrections;
};

// Lists everything below the kept directory `slot`, which moved in, and
// keeps its subdirectories, but those the program leaves out. With an
// `arrival`, a place that a later event takes or frees is passed over: that
// event lists it.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 const Arrival* arrival, RecordQueue& out);
// The event at `at` of the stream was listed: lists the corrections due
// after it.
void ListCorrectionsDue(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                        EventStream& stream, WalkCorrections& corrections, size_t at, RecordQueue& out);

} // namespace fanotify
