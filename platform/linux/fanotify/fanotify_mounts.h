// Mounts and unmounts below the watched directory, found by following the
// mount table.
#pragma once

#include <string>
#include <vector>

#include "fanotify_directories.h"
#include "fanotify_exclusion.h"
#include "fanotify_marks.h"
#include "record_queue.h"
#include "unique_fd.h"

namespace fanotify {

// The mount table, followed for the whole run.
// Each open of /proc/self/mountinfo tells once of a change of the table:
// `wake` to the reader's poll of `pollSet`, `check` to the source once the
// queue is drained.
struct MountTable {
    UniqueFd pollSet; // epoll: the fanotify descriptor and `wake`
    UniqueFd wake;
    UniqueFd check;
    // By mark: the handle of the directory mounted, for one mounted below.
    std::vector<std::string> mountedRoots;
};

// Keeps each mount point below the watched directory in the tree, and
// starts following the mount table, once the file systems are marked.
void FollowMounts(MountTable& table, const FileSystemMarks& marks, KnownDirectories& directories);
// The descriptor the reader polls: an epoll set when the table is followed.
int MountsPollDescriptor(const MountTable& table, const FileSystemMarks& marks);
// Once the queue is drained: lists each unmount below the tree since the
// last call, and each mount made there whose file system could be marked;
// when the marks pass over what they cannot place, also each such mount
// made or gone, noted in `marks` for the source that watches it.
void CheckMounts(MountTable& table, FileSystemMarks& marks, KnownDirectories& directories,
                 LeftOutDirectories& leftOut, RecordQueue& out);

} // namespace fanotify
