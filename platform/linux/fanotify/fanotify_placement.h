// The place of a directory first met in an event, as it was at the moment
// of that event.
#pragma once

#include <cstddef>
#include <string>

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "fanotify_stream.h"

namespace fanotify {

// Where a directory stood at the moment of an event: in the tree, outside
// it and still there (so its entries' changes may be ignored from now on),
// outside it then, or not known at all (gone, with no event to say where it
// was).
enum class DirectoryStanding { INSIDE, OUTSIDE_NOW, OUTSIDE_THEN, UNKNOWN };

// Where the directory `handle` stood at the moment of the event at offset
// `at` in the stream; one found in the tree is kept there, at *slot.
DirectoryStanding PlaceAsOfEvent(EventStream& stream, KnownDirectories& directories, LeftOutDirectories& leftOut,
                                 const FileSystemMarks& marks, const std::string& handle, size_t at, int* slot);

} // namespace fanotify
