// The whole-file-system source's state, shared by its files: the marks
// (fanotify_marks.cpp), the unmounts below the tree (fanotify_mounts.cpp),
// the handles (fanotify_handles.cpp), the directories of the shared kept
// tree by handle (fanotify_directories.cpp), those the program leaves out
// (fanotify_exclusion.cpp), the placement of directories met late
// (fanotify_placement.cpp), the removals the kernel folded into creations
// (fanotify_removals.cpp), the exchanges of two names
// (fanotify_exchanges.cpp) and the translation (fanotify_source.cpp).
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "change_filter.h"
#include "directory_tree.h"
#include "record_queue.h"
#include "unique_fd.h"

// One entry of an event: a directory's handle and, maybe, a name in it.
struct Entry {
    bool present = false;
    std::string handle;
    std::string name;
    bool hasName = false;
};

// What an event names: the directory and entry changed (`where`), both
// sides of a rename, and the object itself (`child`).
struct EventEntries {
    Entry where, from, to, child;
};

struct MarkedFileSystem {
    UniqueFd fd;
    // Relative to the watched directory, when fd is not kept; found again
    // when a directory above the mount point was renamed.
    mutable std::string below;
    // For one mounted below: its mount in /proc/self/mountinfo (-1 once it
    // left), and the handle of the directory mounted.
    int mountId = -1;
    dev_t device = 0;
    std::string root;
};

// The mount table, followed while a file system mounted below is marked.
// Each open of /proc/self/mountinfo tells once of a change of the table:
// `wake` to the reader's poll of `pollSet`, `check` to the source once the
// queue is drained.
struct MountTable {
    UniqueFd pollSet; // epoll: the fanotify descriptor and `wake`
    UniqueFd wake;
    UniqueFd check;
};

// An object renamed since the kernel's queue was last found empty
// (fanotify_merges.cpp): the places it left, where its last rename put it,
// and whether it came back to a place it left.
struct MovedObject {
    std::vector<std::string> placesLeft;
    std::string dirHandle, name;
    bool suspect = false;
    // It left a place other than the one its last rename put it in.
    bool strayed = false;
};

// A directory that the program leaves out, the entry `name` of the kept
// directory `parent` (while that slot holds the directory of `serial`).
struct LeftOut {
    int parent;
    uint64_t serial;
    std::string name;
    uint64_t ignoredSince; // the count of flushes when its ignore mark was added
};

struct FanotifySource {
    UniqueFd fanotifyFd;
    int rootFd = -1;
    bool subtree = true;
    DWORD filter = 0;
    bool rootGone = false;
    // One per file system marked, to open its handles through: the watched
    // directory's own file system is kept open, as the directory is; one
    // mounted below is kept as its mount point's path from the watched
    // directory and opened only for a while, so that it can be unmounted.
    std::vector<MarkedFileSystem> marked;
    std::unordered_map<std::string, int> mountOfFsid;
    MountTable mountTable;
    // The directory that holds the watched one: the deletion of its entry
    // must never be ignored.
    std::string holder;

    // The kept directories; the watched one is ROOT_SLOT. Each by its
    // handle, and the handle of each slot (empty while the slot is free).
    DirectoryTree tree;
    std::unordered_map<std::string, int> handleSlots;
    std::vector<std::string> handleOfSlot;
    std::vector<int> removedSlots; // reused by ForgetDirectory
    std::vector<unsigned char> entryBuffer; // reused by ListMovedIn
    // Directories outside the tree since an event already translated, and
    // still outside: their entries' changes print nothing.
    std::unordered_set<std::string> outside;
    // Ignore marks are flushed together (ForgetOutside): counted, so that
    // each left-out directory is marked again once.
    uint64_t flushes = 1;
    // The program's exclusion test, and the directories it leaves out below
    // kept ones, by handle: like those outside, their entries' changes print
    // nothing, and they are not kept in the tree.
    PathExclusion exclusion;
    std::unordered_map<std::string, LeftOut> leftOut;

    // The events of one translation: the bytes read by the reader, then
    // those that placing a directory read ahead from the kernel's queue.
    // Offsets run on from the first into the second; emptied once all are
    // translated.
    const unsigned char* given = nullptr;
    size_t givenLength = 0;
    std::vector<unsigned char> readAhead;
    // Offsets in the stream of the renames and deletions of each object, by
    // its handle; filled only when a placement asks, up to `indexedUpTo`.
    std::unordered_map<std::string, std::vector<size_t>> leftAt;
    size_t indexedUpTo = 0;
    // Directories whose removal the kernel folded into their creation,
    // still queued when the same process removed them, in the order met:
    // kept until the stream shows them gone. Each with the end of the
    // records of the last event below it, where its removal is listed, and
    // that record, with the path of that moment.
    struct HeldRemoval {
        int slot;
        uint64_t serial; // of the directory held in `slot`
        size_t listedAt;
        RecordQueue record;
    };
    std::vector<HeldRemoval> removedLater;
    // The same by slot (the index of each), and their slots by place (name,
    // '/', handle of the directory that holds it), so that each event looks
    // up the few it concerns. A place may be stale, the directory moved on
    // since: each is checked against the tree.
    std::unordered_map<int, size_t> heldBySlot;
    std::unordered_multimap<std::string, int> heldByPlace;
    bool drainedAtEnd = false;
    EventEntries current; // of the event being translated, kept for its strings
    std::unordered_map<std::string, MovedObject> moved; // by handle
    // The last rename with a side in the tree, while the next one of its
    // process may be the second half of an exchange (fanotify_exchanges.cpp).
    struct FirstHalf {
        bool present = false;
        int32_t pid = 0;
        std::string child;
        Entry from, to;
        // It left a name in view: listed as a rename or a removal, not as
        // an item added.
        bool fromInside = false;
    };
    FirstHalf firstHalf;
};

// Handles (fanotify_handles.cpp).
std::string FsidKey(const void* fsid);
bool HandleOf(int dirFd, const char* path, std::string* key);
UniqueFd OpenHandle(const FanotifySource& source, const std::string& handle,
                    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC);
// A descriptor on the marked file system of `fsid`, to open its handles
// through: borrowed (*fd) or opened for the caller (owned).
bool ReachFileSystem(const FanotifySource& source, const std::string& fsid, int* fd, UniqueFd* owned);
// One step up from the directory open as `fd`: the parent open, its handle,
// and the directory's own status (for NameIn). An invalid descriptor at the
// top of the file system (*top) or on failure.
UniqueFd ClimbOne(int fd, std::string* parentHandle, struct stat* here, bool* top);
bool NameIn(int parentFd, const struct stat& child, std::string* name);
std::string PathOfFd(int fd);

// Marks (fanotify_marks.cpp).
uint64_t MaskFor(DWORD filter);
bool MarkFileSystem(FanotifySource& source, int fd, uint64_t mask);
bool MarkMountsBelow(FanotifySource& source, const std::string& root, uint64_t mask);
void ForgetOutside(FanotifySource& source);
void RememberOutside(FanotifySource& source, const std::string& handle);
void IgnoreOutside(FanotifySource& source, const std::string& handle);
void HolderChanged(FanotifySource& source, const std::string& holder);
// The ids of the mounts below the watched directory, and the device of each;
// false when the table cannot be read.
bool MountsBelow(const FanotifySource& source, std::unordered_map<int, dev_t>* mounts);
// The file system marked[index] left the tree: its handles are opened no
// more, and its mark goes, through a mount of it elsewhere if there is one.
void Unmark(FanotifySource& source, size_t index);

// Unmounts below the tree (fanotify_mounts.cpp).
// Starts following the mount table, once the file systems are marked.
void FollowMounts(FanotifySource& source);
// The descriptor the reader polls: an epoll set when the table is followed.
int MountsPollDescriptor(const FanotifySource& source);
// Once the queue is drained: lists each unmount below the tree since the
// last call.
void CheckMounts(FanotifySource& source, RecordQueue& out);

// The kept directories by handle (fanotify_directories.cpp).
// The slot of the directory `handle`, NO_SLOT when it is not kept.
int SlotOfHandle(const FanotifySource& source, const std::string& handle);
// Keeps the directory `handle` as the entry `name` of `parent` (NO_SLOT for
// the watched directory).
int NewSlot(FanotifySource& source, int parent, const std::string& name, const std::string& handle);
// Frees `slot` and every directory kept below it, and drops their handles.
void ForgetDirectory(FanotifySource& source, int slot);
// The kept directory `slot` moved out of the tree: it and what was kept
// below it are forgotten (what it holds is walked again if it comes back),
// and it is remembered as outside.
void MoveOutside(FanotifySource& source, int slot);
// True when `slot` is the watched directory or below it. A damaged chain
// answers true, and its records' paths append nothing.
bool InTree(const FanotifySource& source, int slot);
void Emit(FanotifySource& source, RecordQueue& out, DWORD action, int slot, const std::string& name);
bool NameWanted(const FanotifySource& source, bool isDirectory);
// Lists everything below the directory `slot`, which moved in, and keeps
// its subdirectories.
void ListMovedIn(FanotifySource& source, int slot, RecordQueue& out);

// The directories the program leaves out (fanotify_exclusion.cpp).
// True when the program leaves out the directory `handle` as the entry
// `name` of the kept `parent`: it is then out of the tree (what was kept of
// it forgotten), and the kernel drops its entries' changes.
bool LeaveOutIfExcluded(FanotifySource& source, const std::string& handle, int parent, const std::string& name);
// True when the entry `name` of the kept `parent` is left out.
bool Excluded(FanotifySource& source, int parent, const std::string& name);
// True when the directory `handle` is known to be left out; its ignore mark
// is added again after a flush.
bool KnownLeftOut(FanotifySource& source, const std::string& handle);
void ForgetLeftOut(FanotifySource& source, const std::string& handle);
// The kept directory `moved` was renamed within view: a pattern with '/'
// may now leave out part of it, or bring a name left out below it into
// view. Nothing is listed: what they hold moved with the directory.
void ReviewMoved(FanotifySource& source, int moved);

// The stream and the placement (fanotify_placement.cpp).
void StreamStart(FanotifySource& source, const void* events, size_t length);
// The metadata of the event at `at` in the stream; false at its end or when damaged.
bool EventAt(const FanotifySource& source, size_t at, fanotify_event_metadata* event);
// The information records of that event.
const unsigned char* InfosAt(const FanotifySource& source, size_t at, const fanotify_event_metadata& event);
bool ReadEvent(const unsigned char* infos, size_t length, EventEntries& entries);
void StreamClear(FanotifySource& source);
// At the end of the stream: false when the kernel's queue was read once
// more for a removal held back (RemoveLater), so the stream may go on; else
// lists the removals still held back.
bool StreamEnds(FanotifySource& source, RecordQueue& out);
// Where a directory stood at the moment of the event at offset `at` in the
// stream: in the tree (at *slot), outside it and still there (so its
// entries' changes may be ignored from now on), outside it then, or not
// known at all (gone, with no event to say where it was).
enum class Placed { INSIDE, OUTSIDE_NOW, OUTSIDE_THEN, UNKNOWN };
Placed Resolve(FanotifySource& source, const std::string& handle, size_t at, int* slot);

// The removals folded by the kernel into creations (fanotify_removals.cpp).
// The removal of a kept directory, folded by the kernel into its creation:
// it happened after what the stream holds below it, and is listed once the
// stream shows it gone (RemovalsBefore) or ends.
void RemoveLater(FanotifySource& source, int slot, const RecordQueue& out);
// The kept directory `slot` moved: a held-back removal of it is found at its
// new place too.
void HeldMoved(FanotifySource& source, int slot);
// At the stream's end: lists every removal still held back.
void ListHeldRemovals(FanotifySource& source, RecordQueue& out);
// Lists the removals held back that must come before the event `entries`
// of `mask`: its name taken again, or a directory above it removed.
void RemovalsBefore(FanotifySource& source, uint64_t mask, const EventEntries& entries, RecordQueue& out);
// Notes that the records of the event `entries` up to now belong before the
// held-back removals of the directories it changed below.
void RemovalsAfter(FanotifySource& source, const EventEntries& entries, const RecordQueue& out);

// Renames merged by the kernel (fanotify_merges.cpp): each rename is noted,
// and once the queue is drained a lost one is marked as an overflow.
void NoteRename(FanotifySource& source, const EventEntries& event);
// The object of a deletion event: it must leave the place its last rename
// put it in.
void NoteDeletion(FanotifySource& source, const EventEntries& event);
void CheckMerges(FanotifySource& source, RecordQueue& out);
// True when the object `handle` is gone: no name leads to it any more.
bool Gone(const FanotifySource& source, const std::string& handle);

// The translation (fanotify_source.cpp): a directory entered the tree as
// `name` in `parent`; one `movedIn` is listed with what it holds.
void DirectoryArrived(FanotifySource& source, const Entry& child, int parent, const std::string& name, bool movedIn,
                      RecordQueue& out);

// Exchanges of two names (fanotify_exchanges.cpp). A rename with a side in
// the tree may be the first half of an exchange.
void NoteFirstHalf(FanotifySource& source, int32_t pid, const EventEntries& event, bool fromInside);
// Called for every event while a first half is noted: true when this one
// is its second half; the first half is let go once an event rules it out.
bool IsSecondHalf(FanotifySource& source, const fanotify_event_metadata& event, const EventEntries& entries);
// A directory renamed onto the name `name` of `parent`: a kept directory
// there that the rename replaced is forgotten, as no event tells of its end.
void ForgetReplaced(FanotifySource& source, int parent, const std::string& name, const std::string& child);
// Lists the second half, the rename `event` between `fromSlot` and `toSlot`
// (NO_SLOT outside the tree), as its new name added.
void SecondHalfListed(FanotifySource& source, const EventEntries& event, int fromSlot, int toSlot, bool isDirectory,
                      RecordQueue& out);
