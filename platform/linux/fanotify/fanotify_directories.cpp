// The whole-file-system source's directories: the map between file handles
// and the slots of the shared kept tree (each handle dropped with the slots
// a removal frees), and the directories known to lie outside the tree, in a
// bounded cache, each with an ignore mark that has the kernel drop its
// entries' changes, so that a busy directory elsewhere costs nothing more.
// A directory moved out of the tree is forgotten with what was kept below
// it and remembered as outside, so that directories leaving the tree cost
// no memory for good.
#include "fanotify_directories.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include "fanotify_handles.h"

namespace fanotify {

namespace {

// Directories known to lie outside the tree; the cache is emptied when full.
const size_t OUTSIDE_CACHE_LIMIT = 64 * 1024;
// The changes of entries of a directory outside the tree that the kernel is
// asked to drop.
const uint64_t IGNORED_OUTSIDE = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;

} // namespace

int SlotOfHandle(const KnownDirectories& directories, const std::string& handle)
{
    auto found = directories.slotOfHandle.find(handle);
    return found == directories.slotOfHandle.end() ? NO_SLOT : found->second;
}

int KeepDirectory(KnownDirectories& directories, int parent, const std::string& name, const std::string& handle)
{
    int slot = TreeAddNode(directories.tree, parent, name);
    if ((size_t)slot >= directories.handleOfSlot.size())
        directories.handleOfSlot.resize((size_t)slot + 1);
    directories.handleOfSlot[slot] = handle;
    directories.slotOfHandle[handle] = slot;
    return slot;
}

void ForgetDirectory(KnownDirectories& directories, int slot)
{
    TreeRemoveSubtree(directories.tree, slot, &directories.removedSlots);
    for (int removed : directories.removedSlots) {
        directories.slotOfHandle.erase(directories.handleOfSlot[removed]);
        directories.handleOfSlot[removed].clear();
    }
}

bool InTree(const KnownDirectories& directories, int slot)
{
    return TreeIsWithin(directories.tree, slot, ROOT_SLOT);
}

void RememberOutside(KnownDirectories& directories, const FileSystemMarks& marks, const std::string& handle)
{
    if (directories.outside.size() >= OUTSIDE_CACHE_LIMIT)
        ForgetOutside(directories, marks);
    directories.outside.insert(handle);
}

void ForgetOutside(KnownDirectories& directories, const FileSystemMarks& marks)
{
    directories.outside.clear();
    directories.flushes++;
    fanotify_mark(marks.fanotifyFd.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

// Renames still come: one may bring a directory into the tree. The
// directory that holds the watched one keeps its deletions: one of them
// may be the watched directory's.
void IgnoreOutside(const KnownDirectories& directories, const FileSystemMarks& marks, const std::string& handle)
{
    UniqueFd fd = OpenHandle(marks, handle);
    if (!fd.Valid())
        return;
    uint64_t mask = handle == directories.holder ? IGNORED_OUTSIDE & ~FAN_DELETE : IGNORED_OUTSIDE;
    fanotify_mark(marks.fanotifyFd.Get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, mask, fd.Get(), nullptr);
}

// The new holder may carry an ignore mark that drops its deletions.
void HolderChanged(KnownDirectories& directories, const FileSystemMarks& marks, const std::string& holder)
{
    if (holder == directories.holder)
        return;
    directories.holder = holder;
    ForgetOutside(directories, marks);
}

void MoveOutside(KnownDirectories& directories, const FileSystemMarks& marks, int slot)
{
    // Copied: the slot's own string is cleared with it.
    std::string handle = directories.handleOfSlot[slot];
    ForgetDirectory(directories, slot);
    RememberOutside(directories, marks, handle);
}

} // namespace fanotify
