// Mounts and unmounts below the watched directory. The kernel tells a file
// system mark nothing of either, so the mount table is followed instead, which every
// kernel with the source's events allows (a mount namespace mark would tell
// of it from 6.14 on only, in a group of its own). A change of the table
// wakes the reader (the source's polled descriptor is an epoll set that
// holds an open of /proc/self/mountinfo beside the fanotify descriptor), and
// once the kernel's queue is drained, so that the changes read before it are
// listed first, a marked mount no longer below the tree is listed as its
// mount point replaced, as inotify tells of it: the directory mounted
// removed with all it held, then the same name added with every item of the
// directory the unmount uncovered, which the tree keeps by its own handle.
// A mount made below the tree is listed the same way, with what the
// directory mounted holds, once its file system is marked, as the start
// would have marked it: first of all, so that the walks of that check reach
// it. One the start would have refused (a bind of a directory, a file
// system marked already) is left as it is, not listed, unless the source
// passes such mounts over: then it is listed as its mount point replaced,
// without what it holds, and handed to the source that watches it; one
// passed over that went is listed as its mount point replaced by what it
// uncovered.
//
// Each mount point is kept in the tree from the start, by the handle of the
// directory mounted on it, so that renames above it move it along and the
// unmount finds its place however little happened in it.
#include "fanotify_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_handles.h"
#include "fanotify_moved_in.h"

namespace fanotify {

namespace {

const char MOUNT_TABLE[] = "/proc/self/mountinfo";

// Keeps the directories from the watched one down to `below` in the tree;
// the handle of the last, or "". Each is opened on its own: a handle names
// the file system of the descriptor it is made from, and the last one may
// be another's (a mount point). *slot gets the last one's slot.
std::string KeepPath(KnownDirectories& directories, int rootFd, const std::string& below, int* slot)
{
    *slot = ROOT_SLOT;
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
        *slot = known != NO_SLOT ? known : KeepDirectory(directories, *slot, name, handle);
        start = end + 1;
    }
    return handle;
}

// The handle of the directory `name` in the kept directory `holder`, opened
// on its own: it may be the root of a file system mounted there.
bool HandleBelow(const FileSystemMarks& marks, const std::string& holder, const std::string& name,
                 std::string* handle)
{
    UniqueFd parent = OpenHandle(marks, holder);
    UniqueFd fd(parent.Valid() ? openat(parent.Get(), name.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    return fd.Valid() && HandleOf(fd.Get(), "", handle);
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

// The entry `name` of the kept `parent` is now the directory `handle` (""
// when it cannot be looked up): listed as replaced, as a directory moved
// over it would be, then everything the directory holds, which is kept.
void ListReplaced(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                  int parent, const std::string& name, const std::string& handle, RecordQueue& out)
{
    if (FilterWantsNames(directories.filter, true)) {
        TreeAppendRecord(directories.tree, out, FILE_ACTION_REMOVED, parent, name);
        TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, parent, name);
    }
    if (!directories.subtree || handle.empty())
        return;
    // A change in it read before the table's may have placed it already.
    int slot = SlotOfHandle(directories, handle);
    if (slot == NO_SLOT) {
        slot = KeepDirectory(directories, parent, name, handle);
    } else {
        if (TreeIsWithin(directories.tree, parent, slot))
            return;
        TreeMove(directories.tree, slot, parent, name);
    }
    ListMovedIn(directories, leftOut, marks, slot, nullptr, out);
}

// The file system whose root is `root` was unmounted: its mount point is
// listed as replaced by the directory it uncovered, which is kept unless
// another source watches it (not `keep`).
void ListUnmount(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                 const std::string& root, bool keep, RecordQueue& out)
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
    std::string handle;
    if (keep)
        HandleBelow(marks, directories.handleOfSlot[parent], name, &handle);
    ListReplaced(directories, leftOut, marks, parent, name, handle, out);
}

// A file system mounted on `below` since the last check, and marked: its
// mount point is listed as replaced by the directory mounted, as a
// directory moved over it would be, and that directory is kept from now
// on (with `keep`; else another source watches it and lists what it holds).
// The handle of the directory mounted, or "".
std::string ListMount(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                      const std::string& below, bool keep, RecordQueue& out)
{
    size_t slash = below.rfind('/');
    std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
    int parent = ROOT_SLOT;
    if (slash != std::string::npos && KeepPath(directories, marks.rootFd, below.substr(0, slash), &parent).empty())
        return std::string();
    std::string handle;
    if (!HandleBelow(marks, directories.handleOfSlot[parent], name, &handle) && keep)
        return std::string();
    if (!keep)
        handle.clear();
    // An unmount listed just now may have uncovered it already.
    int covered = TreeFindChild(directories.tree, parent, name);
    if (keep && covered != NO_SLOT && SlotOfHandle(directories, handle) == covered)
        return handle;
    if (!InTree(directories, parent) || (!directories.subtree && parent != ROOT_SLOT))
        return handle;
    if (covered != NO_SLOT)
        ForgetDirectory(directories, covered);
    ListReplaced(directories, leftOut, marks, parent, name, handle, out);
    return handle;
}

} // namespace

void FollowMounts(MountTable& table, const FileSystemMarks& marks, KnownDirectories& directories)
{
    table.mountedRoots.resize(marks.marked.size());
    int slot = NO_SLOT;
    for (size_t index = 0; index < marks.marked.size(); index++) {
        const MarkedFileSystem& marked = marks.marked[index];
        if (marked.mountId >= 0)
            table.mountedRoots[index] = KeepPath(directories, marks.rootFd, marked.below, &slot);
    }
    if (!OpenMountTable(table, marks.fanotifyFd.Get())) {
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
    std::vector<MountLine> present;
    if (!MountsBelow(marks, &present))
        return;
    // Those made since: marked first, so that the walks below, the one of
    // an unmount's uncovered directory included, reach their file systems.
    size_t known = marks.marked.size();
    std::unordered_map<int, dev_t> markedIds;
    for (const MarkedFileSystem& marked : marks.marked)
        markedIds[marked.mountId] = marked.device;
    std::unordered_map<int, dev_t> presentIds;
    std::unordered_map<std::string, int> presentPaths;
    for (const MountLine& mount : present) {
        presentIds[mount.id] = mount.device;
        presentPaths[mount.path] = mount.id;
    }
    // Those passed over that went: unmounted, or covered by another.
    std::vector<std::string> passedGone;
    for (size_t index = 0; index < marks.passedOver.size();) {
        const MountLine& passed = marks.passedOver[index];
        auto found = presentIds.find(passed.id);
        if (found != presentIds.end() && found->second == passed.device) {
            index++;
            continue;
        }
        marks.passedOverGone.push_back(passed.path);
        if (!presentPaths.count(passed.path))
            passedGone.push_back(passed.path);
        marks.passedOver.erase(marks.passedOver.begin() + (ptrdiff_t)index);
    }
    std::vector<std::string> passedMade;
    std::vector<std::string> listedMade;
    for (const MountLine& mount : present) {
        auto marked = markedIds.find(mount.id);
        bool made = marked == markedIds.end() || marked->second != mount.device;
        if (!made || PathOrAboveLeftOut(leftOut.exclusion, mount.path) || MarkMountMade(marks, mount) ||
            !marks.passOver || PassedOver(marks, mount.path))
            continue;
        marks.passedOver.push_back(mount);
        passedMade.push_back(mount.path);
    }
    table.mountedRoots.resize(marks.marked.size());
    // In the order they were mounted: a mount before those mounted on it.
    for (size_t index = 0; index < known; index++) {
        const MarkedFileSystem& marked = marks.marked[index];
        auto found = presentIds.find(marked.mountId);
        if (marked.mountId < 0 || (found != presentIds.end() && found->second == marked.device))
            continue;
        // It uncovered a mount passed over, which another source lists.
        bool uncovered = std::find(passedMade.begin(), passedMade.end(), marked.below) != passedMade.end();
        if (uncovered)
            listedMade.push_back(marked.below);
        ListUnmount(directories, leftOut, marks, table.mountedRoots[index], !uncovered, out);
        Unmark(marks, index);
    }
    for (const std::string& below : passedGone)
        ListMount(directories, leftOut, marks, below, true, out);
    for (size_t index = known; index < marks.marked.size(); index++)
        table.mountedRoots[index] = ListMount(directories, leftOut, marks, marks.marked[index].below, true, out);
    for (const std::string& below : passedMade) {
        if (std::find(listedMade.begin(), listedMade.end(), below) == listedMade.end())
            ListMount(directories, leftOut, marks, below, false, out);
        marks.passedOverMade.push_back(below);
    }
}

} // namespace fanotify
