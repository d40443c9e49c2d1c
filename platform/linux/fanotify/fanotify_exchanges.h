// Exchanges of two names, which the kernel tells as two renames queued back
// to back by one process.
#pragma once

#include <sys/fanotify.h>

#include <cstdint>
#include <string>

#include "fanotify_directories.h"
#include "fanotify_marks.h"
#include "fanotify_stream.h"

namespace fanotify {

// The last rename with a side in the tree, while the next one of its
// process may be the second half of an exchange.
struct ExchangeFirstHalf {
    bool present = false;
    int32_t pid = 0;
    std::string child;
    HandleRecord from, to;
    // It left a name in view: listed as a rename or a removal, not as an
    // item added.
    bool fromInside = false;
};

// The rename `event` of process `pid`, with a side in the tree, may be the
// first half of an exchange.
void NotePossibleFirstHalf(ExchangeFirstHalf& first, int32_t pid, const EventRecords& event, bool fromInside);
// Called for every event while a first half is noted: true when this one
// is its second half; the first half is let go once an event rules it out.
bool IsSecondHalf(ExchangeFirstHalf& first, const fanotify_event_metadata& event, const EventRecords& records);
// Changes were lost: no rename that follows pairs with one before.
void ForgetFirstHalf(ExchangeFirstHalf& first);
// A directory `child` renamed onto the name `name` of `parent`: a kept
// directory there that the rename replaced is forgotten, as no event tells
// of its end.
void ForgetReplaced(KnownDirectories& directories, const FileSystemMarks& marks, int parent, const std::string& name,
                    const std::string& child);

} // namespace fanotify
