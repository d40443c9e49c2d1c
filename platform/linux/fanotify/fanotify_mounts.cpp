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
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <unordered_map>

#include "directory_walk.h"
#include "fanotify_source.h"

namespace {

const char MOUNT_TABLE[] = "/proc/self/mountinfo";

// Keeps the directories from the watched one down to the mount point
// `below` in the tree; the handle of the directory mounted there, or "".
// Each is opened on its own: a handle names the file system of the
// descriptor it is made from, and the last one is another's.
std::string KeepMountPoint(FanotifySource& source, const std::string& below)
{
    int slot = ROOT_SLOT;
    std::string handle;
    UniqueFd fd;
    for (size_t start = 0; start <= below.size();) {
        size_t end = below.find('/', start);
        if (end == std::string::npos)
            end = below.size();
        std::string name = below.substr(start, end - start);
        fd.Reset(openat(fd.Valid() ? fd.Get() : source.rootFd, name.c_str(), OPEN_DIRECTORY_FLAGS));
        if (!fd.Valid() || !HandleOf(fd.Get(), "", &handle))
            return std::string();
        int known = SlotOfHandle(source, handle);
        slot = known != NO_SLOT ? known : NewSlot(source, slot, name, handle);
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
void Unmounted(FanotifySource& source, const std::string& root, RecordQueue& out)
{
    int kept = SlotOfHandle(source, root);
    // Gone with a mount above it, or out of the tree with a directory above it.
    if (kept == NO_SLOT)
        return;
    int parent = source.tree.nodes[kept].parent;
    std::string name = source.tree.nodes[kept].name;
    bool listed = parent >= 0 && InTree(source, parent) && (source.subtree || parent == ROOT_SLOT);
    ForgetDirectory(source, kept);
    if (!listed)
        return;
    if (NameWanted(source, true)) {
        Emit(source, out, FILE_ACTION_REMOVED, parent, name);
        Emit(source, out, FILE_ACTION_ADDED, parent, name);
    }
    UniqueFd holder = OpenHandle(source, source.handleOfSlot[parent]);
    std::string handle;
    if (!source.subtree || !holder.Valid() || !HandleOf(holder.Get(), name.c_str(), &handle))
        return;
    // A change in it read before the table's may have placed it already.
    int uncovered = SlotOfHandle(source, handle);
    if (uncovered == NO_SLOT) {
        uncovered = NewSlot(source, parent, name, handle);
    } else {
        if (TreeIsWithin(source.tree, parent, uncovered))
            return;
        TreeMove(source.tree, uncovered, parent, name);
    }
    ListMovedIn(source, uncovered, out);
}

} // namespace

void FollowMounts(FanotifySource& source)
{
    bool any = false;
    for (MarkedFileSystem& marked : source.marked) {
        if (marked.mountId >= 0)
            marked.root = KeepMountPoint(source, marked.below);
        any = any || marked.mountId >= 0;
    }
    // A mount made later is not watched: without one below, no unmount matters.
    if (any && !OpenMountTable(source.mountTable, source.fanotifyFd.Get()))
        source.mountTable = MountTable();
}

int MountsPollDescriptor(const FanotifySource& source)
{
    return source.mountTable.pollSet.Valid() ? source.mountTable.pollSet.Get() : source.fanotifyFd.Get();
}

void CheckMounts(FanotifySource& source, RecordQueue& out)
{
    pollfd table = {source.mountTable.check.Get(), POLLPRI, 0};
    if (!source.mountTable.check.Valid() || poll(&table, 1, 0) <= 0 || !(table.revents & POLLPRI))
        return;
    std::unordered_map<int, dev_t> present;
    if (!MountsBelow(source, &present))
        return;
    // In the order they were mounted: a mount before those mounted on it.
    for (size_t index = 0; index < source.marked.size(); index++) {
        MarkedFileSystem& marked = source.marked[index];
        auto found = present.find(marked.mountId);
        if (marked.mountId < 0 || (found != present.end() && found->second == marked.device))
            continue;
        Unmounted(source, marked.root, out);
        Unmark(source, index);
    }
}
