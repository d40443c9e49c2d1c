// Unmounts below the watched directory. The kernel tells a file system mark
// nothing of an unmount, so the mount table is followed instead, which every
// kernel with the source's events allows (a mount namespace mark would tell
// of it from 6.14 on only, in a group of its own). A change of the table
// wakes the reader (the source's polled descriptor is an epoll set that
// holds an open of /proc/self/mountinfo beside the fanotify descriptor), and
// once the kernel's queue is drained, so that the changes read before it are
// listed first, a marked mount no longer below the tree is listed as its
// mount point replaced, as inotify tells of it: the directory mounted
// removed with all it held, then the same name added with every item of the
// directory the unmount uncovered, which the tree keeps by its own handle.
//
// Each mount point is kept in the tree from the start, by the handle of the
// directory mounted on it, so that renames above it move it along and the
// unmount finds its place however little happened in it.
#include "fanotify_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_handles.h"
#include "fanotify_moved_in.h"

namespace fanotify {

namespace {

const char MOUNT_TABLE[] = "/proc/self/mountinfo";

// Keeps the directories from the watched one down to the mount point
// `below` in the tree; the handle of the directory mounted there, or "".
// Each is opened on its own: a handle names the file system of the
// descriptor it is made from, and the last one is another's.
std::string KeepMountPoint(KnownDirectories& directories, int rootFd, const std::string& below)
{
    int slot = ROOT_SLOT;
    std::string handle;
    UniqueFd fd;
    for (size_t start = 0; start <= below.size();) {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        std::string name = below.substr(start, end - start);
        fd.Reset(openat(fd.Valid() ? fd.Get() : rootFd, name.c_str(), OPEN_DIRECTORY_FLAGS));
        if (!fd.Valid() || !HandleOf(fd.Get(), "", &handle))
            return std::string();
        int known = SlotOfHandle(directories, handle);
        slot = known != NO_SLOT ? known : KeepDirectory(directories, slot, name, handle);
        start = end + 1;
    }
    return handle;
}

bool OpenMountTable(MountTable& table, int fanotifyFd)
{
    table.wake.Reset(open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC));
    table.check.Reset(open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC));
    table.pollSet.Reset(epoll_create1(EPOLL_CLOEXEC));
    epoll_event queue = {};
    queue.events = EPOLLIN;
    queue.data.fd = fanotifyFd;
    // The table is always readable: only its change counts.
    epoll_event changed = {};
    changed.events = EPOLLPRI;
    changed.data.fd = table.wake.Get();
    return table.wake.Valid() && table.check.Valid() && table.pollSet.Valid() &&
           epoll_ctl(table.pollSet.Get(), EPOLL_CTL_ADD, fanotifyFd, &queue) == 0 &&
           epoll_ctl(table.pollSet.Get(), EPOLL_CTL_ADD, table.wake.Get(), &changed) == 0;
}

// The file system whose root is `root` was unmounted: its mount point is
// listed as replaced by the directory it uncovered.
void ListUnmount(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                 const std::string& root, RecordQueue& out)
{
    int kept = SlotOfHandle(directories, root);
    // Gone with a mount above it, or out of the tree with a directory above it.
    if (kept == NO_SLOT)
        return;
    int parent = directories.tree.nodes[kept].parent;
    std::string name = directories.tree.nodes[kept].name;
    bool listed = parent >= 0 && InTree(directories, parent) && (directories.subtree || parent == ROOT_SLOT);
    ForgetDirectory(directories, kept);
    if (!listed)
        return;
    if (FilterWantsNames(directories.filter, true)) {
        TreeAppendRecord(directories.tree, out, FILE_ACTION_REMOVED, parent, name);
        TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, parent, name);
    }
    UniqueFd holder = OpenHandle(marks, directories.handleOfSlot[parent]);
    std::string handle;
    if (!directories.subtree || !holder.Valid() || !HandleOf(holder.Get(), name.c_str(), &handle))
        return;
    // A change in it read before the table's may have placed it already.
    int uncovered = SlotOfHandle(directories, handle);
    if (uncovered == NO_SLOT) {
        uncovered = KeepDirectory(directories, parent, name, handle);
    } else {
        if (TreeIsWithin(directories.tree, parent, uncovered))
            return;
        TreeMove(directories.tree, uncovered, parent, name);
    }
    ListMovedIn(directories, leftOut, marks, uncovered, out);
}

} // namespace

void FollowMounts(MountTable& table, const FileSystemMarks& marks, KnownDirectories& directories)
{
    bool any = false;
    table.mountedRoots.resize(marks.marked.size());
    for (size_t index = 0; index < marks.marked.size(); index++) {
        const MarkedFileSystem& marked = marks.marked[index];
        if (marked.mountId >= 0)
            table.mountedRoots[index] = KeepMountPoint(directories, marks.rootFd, marked.below);
        any = any || marked.mountId >= 0;
    }
    // A mount made later is not watched: without one below, no unmount matters.
    if (any && !OpenMountTable(table, marks.fanotifyFd.Get())) {
        table.pollSet.Reset();
        table.wake.Reset();
        table.check.Reset();
    }
}

int MountsPollDescriptor(const MountTable& table, const FileSystemMarks& marks)
{
    return table.pollSet.Valid() ? table.pollSet.Get() : marks.fanotifyFd.Get();
}

void CheckMounts(MountTable& table, FileSystemMarks& marks, KnownDirectories& directories,
                 LeftOutDirectories& leftOut, RecordQueue& out)
{
    pollfd changed = {table.check.Get(), POLLPRI, 0};
    if (!table.check.Valid() || poll(&changed, 1, 0) <= 0 || !(changed.revents & POLLPRI))
        return;
    std::unordered_map<int, dev_t> present;
    if (!MountsBelow(marks, &present))
        return;
    // In the order they were mounted: a mount before those mounted on it.
    for (size_t index = 0; index < marks.marked.size(); index++) {
        const MarkedFileSystem& marked = marks.marked[index];
        auto found = present.find(marked.mountId);
        if (marked.mountId < 0 || (found != present.end() && found->second == marked.device))
            continue;
        ListUnmount(directories, leftOut, marks, table.mountedRoots[index], out);
        Unmark(marks, index);
    }
}

} // namespace fanotify
