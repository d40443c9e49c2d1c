// What each kept directory is on disk, without a stat per directory: the
// inode from the listings, the device only where it changes, and the mount
// point above a directory.
#include "inotify_identity.h"

#include <sys/stat.h>

namespace inotify {

namespace {

// File systems number their top directory low (ext4 2, XFS 128, a btrfs
// subvolume 256, with a device of its own, its entry in its parent's listing
// possibly the same): a directory numbered below this is looked at.
const uint64_t LOW_INODES = 1024;

} // namespace

dev_t DeviceOf(const InotifyWatches& watches, int slot)
{
    for (size_t steps = 0; slot >= 0 && steps <= watches.tree.nodes.size(); steps++) {
        if (watches.slotWatches[slot].flags & SLOT_DEVICE_TOP) {
            auto found = watches.deviceOfTop.find(slot);
            return found == watches.deviceOfTop.end() ? 0 : found->second;
        }
        slot = watches.tree.nodes[slot].parent;
    }
    return 0;
}

void StatSlot(InotifyWatches& watches, int slot, int fd)
{
    SlotWatch& kept = watches.slotWatches[slot];
    struct stat status;
    if (fstat(fd, &status) != 0)
        status = {};
    int parent = watches.tree.nodes[slot].parent;
    kept.inode = status.st_ino;
    kept.flags |= SLOT_KNOWN;
    if (parent < 0 || DeviceOf(watches, parent) != status.st_dev) {
        kept.flags |= SLOT_DEVICE_TOP;
        watches.deviceOfTop[slot] = status.st_dev;
    }
}

// A directory whose "." agrees with its entry in a listing that gives true
// inodes is of its parent's file system: a mount point's entry names the
// directory it covers. Any other is looked at.
void SettleIdentity(InotifyWatches& watches, int slot, int fd, uint64_t selfInode)
{
    SlotWatch& kept = watches.slotWatches[slot];
    int parent = watches.tree.nodes[slot].parent;
    if (!(kept.flags & SLOT_KNOWN)) {
        bool sameFileSystem = parent >= 0 && (watches.slotWatches[parent].flags & SLOT_LISTING_TRUE) &&
                              selfInode == kept.inode && selfInode >= LOW_INODES;
        if (sameFileSystem)
            kept.flags |= SLOT_KNOWN;
        else
            StatSlot(watches, slot, fd);
    }
    if (selfInode == kept.inode && selfInode != 0)
        kept.flags |= SLOT_LISTING_TRUE;
}

int MountPointOf(const InotifyWatches& watches, int slot)
{
    const DirectoryTree& tree = watches.tree;
    int top = slot;
    for (size_t steps = 0; top != ROOT_SLOT && steps <= tree.nodes.size(); steps++) {
        int parent = tree.nodes[top].parent;
        if (parent < 0 || (watches.slotWatches[top].flags & SLOT_DEVICE_TOP))
            break;
        top = parent;
    }
    return top;
}

} // namespace inotify
