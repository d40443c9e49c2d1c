// The fanotify group and its marks: one per file system below the watched
// directory, each kept so that the handles of that file system can be
// opened through it, and the mount table read to find them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fanotify_mountinfo.h"
#include "unique_fd.h"
#include "win32_layer.h"

namespace fanotify {

struct MarkedFileSystem {
    UniqueFd fd;
    // Relative to the watched directory, when fd is not kept; found again
    // when a directory above the mount point was renamed.
    mutable std::string below;
    // For one mounted below: its mount in /proc/self/mountinfo (-1 once it
    // left), and its device.
    int mountId = -1;
    dev_t device = 0;
};

struct FileSystemMarks {
    UniqueFd fanotifyFd;
    int rootFd = -1;   // the watched directory, borrowed
    uint64_t mask = 0; // the events each mark asks for
    // One per file system marked, to open its handles through: the watched
    // directory's own file system is kept open, as the directory is; one
    // mounted below is kept as its mount point's path from the watched
    // directory and opened only for a while, so that it can be unmounted.
    std::vector<MarkedFileSystem> marked;
    std::unordered_map<std::string, int> markOfFsid;
    // With `passOver`, the mounts below that no mark can place, each path
    // relative to the watched directory: another source watches them and
    // what is mounted below them, which gets no mark. Without it the start
    // refuses. Those made and gone since the other source last took them.
    bool passOver = false;
    std::vector<MountLine> passedOver;
    std::vector<std::string> passedOverMade;
    std::vector<std::string> passedOverGone;
};

// A file system's id as the key that starts each of its handles.
std::string FsidKey(const void* fsid);

// Opens the fanotify group for the events `filter` asks for, and marks the
// file system of the watched directory `rootFd` and each one mounted below
// it. A bind of a directory, a file system met twice and one that cannot
// be marked below it are refused, or passed over with `marks.passOver`.
// ERROR_SUCCESS, or the refusal of change_source.h that says why not.
DWORD MarkFileSystems(FileSystemMarks& marks, int rootFd, DWORD filter);
// True when `below` (relative to the watched directory) is a mount passed
// over, or lies below one.
bool PassedOver(const FileSystemMarks& marks, const std::string& below);
// A descriptor on the marked file system of `fsid`, to open its handles
// through: borrowed (*fd) or opened for the caller (owned).
bool ReachFileSystem(const FileSystemMarks& marks, const std::string& fsid, int* fd, UniqueFd* owned);
// The visible mounts below the watched directory, each path relative to it;
// false when the table cannot be read.
bool MountsBelow(const FileSystemMarks& marks, std::vector<MountLine>* mounts);
// Marks the file system of a mount made below the watched directory since
// the start (its path relative to it), last in `marked`. False where the
// start would have refused it: a bind of a directory, a file system marked
// already, one that cannot be marked; and for one at or below a mount
// passed over.
bool MarkMountMade(FileSystemMarks& marks, const MountLine& mount);
// The file system marked[index] left the tree: its handles are opened no
// more, and its mark goes, through a mount of it elsewhere if there is one.
void Unmark(FileSystemMarks& marks, size_t index);

} // namespace fanotify
