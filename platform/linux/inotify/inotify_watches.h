// The directories inotify watches: a watch for each directory of the kept
// tree, the map between watch descriptors and the tree's slots, and the
// walks that add watches below a directory, listing what they find when
// asked to. A directory the program leaves out gets no watch and no walk;
// its name is kept, so that a move of a directory above it, which may bring
// it back into view, can watch it then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_filter.h"
#include "directory_tree.h"
#include "unique_fd.h"

// A new directory that could not be opened by its path, which may be stale
// while a rename above it still waits in the kernel's queue.
struct Unopened {
    int parentWd;
    std::string name;
    bool report;
};

enum class Placement { New, Same, Elsewhere };

// What is kept of a directory beside its node: its watch, and what it is on
// disk. An unmount is told for every directory of the file system, and it
// ends at its top; an exchange of names is told as two moves, and only the
// disk tells it from a move there and back.
//
// A stat per directory would cost the walk a system call each: the inode
// comes from the parent's listing, checked against the directory's own "."
// entry, and the device is kept only for a directory whose device differs
// from its parent's (a mount point) and for the root; the others share their
// parent's.
struct SlotWatch {
    int wd = -1;
    uint32_t flags = 0; // SLOT_* below
    uint64_t inode = 0;
};
// The inode and the device are known.
const uint32_t SLOT_KNOWN = 1;
// The directory's listing gives the inodes a stat gives.
const uint32_t SLOT_LISTING_TRUE = 2;
// Its device is kept in deviceOfTop.
const uint32_t SLOT_DEVICE_TOP = 4;

struct InotifyWatches {
    UniqueFd inotifyFd;
    int rootFd = -1; // borrowed
    bool subtree = false;
    DWORD filter = 0;
    uint32_t mask = 0; // what each watch asks inotify for
    PathExclusion exclusion;

    DirectoryTree tree;
    std::unordered_map<int, int> slotOfWd;
    // By slot. A deque grows without copying: the tree's own vector of
    // nodes grows at the same sizes, and both copies at once would raise
    // the peak of memory.
    std::deque<SlotWatch> slotWatches;
    std::unordered_map<int, dev_t> deviceOfTop;
    // The directories left out, each as its parent's slot and its name.
    std::set<std::pair<int, std::string>> leftOut;
    // Tried again once a directory move is known; dropped when the queue
    // is drained, as every rename is known by then.
    std::vector<Unopened> unopened;
    // Lost events hid part of the tree: walk it all again once drained.
    bool rescanNeeded = false;
    std::vector<unsigned char> entryBuffer;
    std::vector<int> removedSlots;
};

// The slot of a watch, NO_SLOT for one not kept.
int SlotOfWd(const InotifyWatches& watches, int wd);
// The watch of a slot.
int WdOfSlot(const InotifyWatches& watches, int slot);
// True when the filter asks for changes of names of this kind.
bool NameWanted(const InotifyWatches& watches, bool isDirectory);
// Appends a record for the entry `name` of the directory `slot`.
void AppendRecord(InotifyWatches& watches, RecordQueue& out, DWORD action, int slot, const std::string& name);

// Watches the directory open as `rootFd` as the tree's root. False with
// errno set when inotify refuses.
bool WatchRoot(InotifyWatches& watches);
// Watches everything below the root, at the start or again once a loss of
// events hid part of the tree. False when a limit stopped it.
bool WatchBelowRoot(InotifyWatches& watches, RecordQueue& out);
// A directory appeared as `name` in `parent`: watch it and all below it;
// with `report`, list everything found in it as added.
void WatchNewDirectory(InotifyWatches& watches, int parent, const std::string& name, bool report, RecordQueue& out);
// A kept directory moved from `fromName` in `fromParent` to `toName` in
// `toParent`: relinks it, or watches it anew when it was not kept. What the
// move brought into view below it is watched, what it took out of view is
// dropped.
void MoveWatchedDirectory(InotifyWatches& watches, int fromParent, const std::string& fromName, int toParent,
                          const std::string& toName, RecordQueue& out);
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
// True when the directory `parent` holds an entry named `name`.
bool EntryExists(const InotifyWatches& watches, int parent, const std::string& name);
// True when the entry `name` of the directory `parent` is the kept
// directory `slot`, wherever the tree places it.
bool EntryIsDirectory(const InotifyWatches& watches, int parent, const std::string& name, int slot);
// True when the program leaves out the entry `name` of `parent`.
bool NameLeftOut(const InotifyWatches& watches, int parent, const std::string& name);
// The directory `name` of `parent` is gone from there: if it was left out,
// its name is no longer kept.
void ForgetLeftOut(InotifyWatches& watches, int parent, const std::string& name);
// Stops watching `top` and everything below it and frees their slots.
// `top`'s own watch is removed too unless the kernel has already dropped it.
void DropWatches(InotifyWatches& watches, int top, bool removeTopWatch);
// The kernel's queue is drained: what the walks listed, and the
// directories not opened, are settled.
void WatchesDrained(InotifyWatches& watches);
