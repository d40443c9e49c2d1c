// The directories the program leaves out (--exclude), for the whole-file-
// system source: each kept by its handle with its place below a kept
// directory, out of the tree, its entries' changes dropped by the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "change_filter.h"
#include "fanotify_directories.h"
#include "fanotify_marks.h"

namespace fanotify {

// A directory that the program leaves out, the entry `name` of the kept
// directory `parent` (while that slot holds the directory of `serial`).
struct LeftOutDirectory {
    int parent;
    uint64_t serial;
    std::string name;
    uint64_t ignoredSince; // the count of flushes when its ignore mark was added
};

struct LeftOutDirectories {
    PathExclusion exclusion; // the program's test
    std::unordered_map<std::string, LeftOutDirectory> byHandle;
};

// True when the program leaves out the entry `name` of the kept `parent`.
bool EntryExcluded(const LeftOutDirectories& leftOut, DirectoryTree& tree, int parent, const std::string& name);
// True when the program leaves out the directory `handle` as the entry
// `name` of the kept `parent`: it is then out of the tree (what was kept of
// it forgotten), and the kernel drops its entries' changes.
bool LeaveOutIfExcluded(LeftOutDirectories& leftOut, KnownDirectories& directories, const FileSystemMarks& marks,
                        const std::string& handle, int parent, const std::string& name);
// True when the directory `handle` is known to be left out; its ignore mark
// is added again after a flush.
bool KnownLeftOut(LeftOutDirectories& leftOut, const KnownDirectories& directories, const FileSystemMarks& marks,
                  const std::string& handle);
// The directory `handle` left its place, moved or deleted: it is no longer
// known as left out there.
void ForgetExcludedDirectory(LeftOutDirectories& leftOut, const std::string& handle);
// The kept directory `moved` was renamed within view: a pattern with '/'
// may now leave out part of it, or bring a name left out below it into
// view. Nothing is listed: what they hold moved with the directory.
void ReviewLeftOutBelow(LeftOutDirectories& leftOut, KnownDirectories& directories, const FileSystemMarks& marks,
                        int moved);

} // namespace fanotify
