// The directories inotify watches: the state of the watches (a watch for
// each directory of the kept tree, and the map between watch descriptors
// and the tree's slots), and the walks that add watches below a directory,
// listing what they find when asked to. A directory the program leaves out
// gets no watch and no walk; its name is kept, so that a move of a
// directory above it, which may bring it back into view, can watch it then.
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
#include "inotify_stream.h"
#include "unique_fd.h"

namespace inotify {

// A new directory that could not be opened by its path, which may be stale
// while a rename above it still waits in the kernel's queue.
struct Unopened {
    int parentWd;
    std::string name;
    bool report;
    bool kept; // a kept directory moved there, to walk once found
};

// What is kept of a directory beside its node: its watch, and what it is on
// disk (inotify_identity.h). One record for both, as a second per slot
// would cost memory for every directory.
struct SlotWatch {
    int wd = -1;
    uint32_t flags = 0; // SLOT_* in inotify_identity.h
    uint64_t inode = 0;
};

// The move just paired, while its directory's watches follow it: a move
// back along it next in the queue is the second move of an exchange when
// what it moves is of the other kind, or the new name held a kept
// directory (a move onto one tells of its deletion before a move back).
struct JustPaired {
    bool valid = false;
    uint32_t cookie = 0;
    int fromSlot = NO_SLOT;
    std::string fromName;
    int toSlot = NO_SLOT;
    std::string toName;
    bool isDirectory = false;
    bool displacedKept = false;
};

// A kept directory that a walk found where a move took it, a move the
// events still queued tell only as one out of view: moved there once that
// event gives up its old place.
struct FoundMoved {
    int slot;
    uint64_t serial;
    int parent;
    uint64_t parentSerial;
    std::string name;
};

struct InotifyWatches {
    UniqueFd inotifyFd;
    // The watched directory, borrowed: open for the whole run, or -1 for a
    // root opened again whenever it is needed, as the entry `rootName` of
    // the directory open as `rootAt`, so that no descriptor of ours keeps
    // its mount busy between reads. `rootAt` is also where a thread's
    // working directory goes back to after a walk.
    int rootFd = -1;
    int rootAt = -1;
    std::string rootName = ".";
    // What a root opened again must still be: once its mount went, it is not.
    dev_t rootDevice = 0;
    ino_t rootInode = 0;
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
    // The events of the translation under way: a new directory is looked
    // for where the moves still queued took it.
    EventStream* stream = nullptr;
    JustPaired justPaired;
    // Dropped when the queue is drained.
    std::vector<FoundMoved> foundMoved;
    // While a directory found is moved: events held back until then may
    // still move what its walk finds, so nothing is relinked on sight.
    bool eventsHeldBack = false;
};

// The slot of a watch, NO_SLOT for one not kept.
int SlotOfWd(const InotifyWatches& watches, int wd);
// The watch of a slot.
int WdOfSlot(const InotifyWatches& watches, int slot);

// Opens the watched directory. Invalid, with errno set, when it cannot, or
// when a root opened again is no longer the directory that was watched.
UniqueFd OpenRoot(const InotifyWatches& watches);
// Watches the directory open as `rootFd` as the tree's root. False with
// errno set when inotify refuses.
bool WatchRoot(InotifyWatches& watches);
// Watches everything below the root, at the start or again once a loss of
// events hid part of the tree. False when a limit stopped it.
bool WatchBelowRoot(InotifyWatches& watches, RecordQueue& out);
// A directory appeared as `name` in `parent`: watch it and all below it;
// with `report`, list everything found in it as added. It is opened where
// the moves still queued took it, and not at all when they took it out of
// view or the events still queued delete it: those events list what became
// of it, but for a kept directory whose entries were to be listed, which is
// an overflow.
void WatchNewDirectory(InotifyWatches& watches, int parent, const std::string& name, bool report, RecordQueue& out);
// The same for the directory that the second move of an exchange of two
// directories brought to `name`, whose watch went with the first move, or
// which is already relinked there: false, with nothing done, when a
// directory watched elsewhere stands there instead, moved there by a change
// the events do not tell yet.
bool WatchExchangedDirectory(InotifyWatches& watches, int parent, const std::string& name, RecordQueue& out);
// A kept directory moved from `fromName` in `fromParent` to `toName` in
// `toParent`: relinks it, or watches it anew when it was not kept. What the
// move brought into view below it is watched, what it took out of view is
// dropped.
void MoveWatchedDirectory(InotifyWatches& watches, int fromParent, const std::string& fromName, int toParent,
                          const std::string& toName, RecordQueue& out);
// Two kept directories exchanged their places, as the events queued show
// at the first of the exchange's two moves: both are relinked, with their
// watches, so that the events queued below either still tell of it. False,
// with nothing done, when the kept tree cannot match that exchange.
bool ExchangeWatchedDirectories(InotifyWatches& watches, int firstParent, const std::string& firstName,
                                int secondParent, const std::string& secondName, RecordQueue& out);
// The kept directory `name` in `parent`, of which nothing is listed there
// yet (an exchange or a move brought it, and its old place's lines do not
// follow it): everything in it is listed as added, or, when the events
// still queued take it out of view or delete it, its watches are dropped,
// as those events tell of items never listed: what moves out of it is
// then listed as arriving where it goes.
void WatchUnlistedDirectory(InotifyWatches& watches, int parent, const std::string& name, RecordQueue& out);
// The kept directory `slot` left its place for good: true when a walk found
// it where it went, to which it is now moved, listed as renamed there, and
// walked for what came into it meanwhile; false when its watches are to be
// dropped.
bool MoveFound(InotifyWatches& watches, int slot, RecordQueue& out);
// The kept directory `top` leaves the tree: the directories below it that
// a walk found out of it are moved there first.
void MoveFoundOut(InotifyWatches& watches, int top, RecordQueue& out);
// True when the directory `parent` holds an entry named `name`.
bool EntryExists(InotifyWatches& watches, int parent, const std::string& name);
// True when the entry `name` of the directory `parent` is the kept
// directory `slot`, wherever the tree places it.
bool EntryIsDirectory(InotifyWatches& watches, int parent, const std::string& name, int slot);
// True when the program leaves out the entry `name` of `parent`.
bool NameLeftOut(InotifyWatches& watches, int parent, const std::string& name);
// The directory `name` of `parent` is gone from there: if it was left out,
// its name is no longer kept.
void ForgetLeftOutName(InotifyWatches& watches, int parent, const std::string& name);
// Stops watching `top` and everything below it and frees their slots.
// `top`'s own watch is removed too unless the kernel has already dropped it.
void DropWatches(InotifyWatches& watches, int top, bool removeTopWatch);
// The kernel's queue is drained: what the walks listed, and the
// directories not opened, are settled.
void WatchesDrained(InotifyWatches& watches);

} // namespace inotify
