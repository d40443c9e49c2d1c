// What each kept directory is on disk: its inode and its device, kept in
// its SlotWatch and in the watches' deviceOfTop. An unmount is told for
// every directory of the file system, and it ends at its top; an exchange
// of names is told as two moves, and only the disk tells it from a move
// there and back.
//
// A stat per directory would cost the walk a system call each: the inode
// comes from the parent's listing, checked against the directory's own "."
// entry, and the device is kept only for a directory whose device differs
// from its parent's (a mount point) and for the root; the others share their
// parent's.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "inotify_watches.h"

namespace inotify {

// SlotWatch::flags.
// The inode and the device are known.
const uint32_t SLOT_KNOWN = 1;
// The directory's listing gives the inodes a stat gives.
const uint32_t SLOT_LISTING_TRUE = 2;
// Its device is kept in deviceOfTop.
const uint32_t SLOT_DEVICE_TOP = 4;

// The device of the file system that holds `slot`: its own, or that of the
// nearest directory above it whose device is kept.
dev_t DeviceOf(const InotifyWatches& watches, int slot);
// Keeps what a stat of the directory open as `fd`, the node `slot`, says.
void StatSlot(InotifyWatches& watches, int slot, int fd);
// The directory `slot`, open as `fd`, was listed, its "." giving
// `selfInode`: its inode and device are settled, with a stat only where the
// listing cannot be trusted for them.
void SettleIdentity(InotifyWatches& watches, int slot, int fd, uint64_t selfInode);
// The highest kept directory of the file system that holds `slot`, below
// the root unless the root is of that file system too: where it is mounted.
int MountPointOf(const InotifyWatches& watches, int slot);

} // namespace inotify
