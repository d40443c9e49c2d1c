// The kept tree of directories, shared by every change source: a node per
// directory known below the watched one, holding its parent and its own
// name, so that a move is one relink and a path is built only when a record
// needs it.
//
// The tree knows nothing of how a source names a directory: each source
// keeps its own map from its key (a watch descriptor, a file handle) to a
// slot, and drops its keys for the slots a removal frees.
//
// It also keeps the names a walk listed until the kernel's queue is drained:
// a walk may list an entry whose own creation event is still queued, and
// that event must not list it again.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "change_filter.h"
#include "record_queue.h"

const int NO_SLOT = -1;
const int ROOT_SLOT = 0; // the watched directory: the first node added

struct TreeNode {
    int parent = NO_SLOT; // any negative value: no parent in the tree
    int firstChild = NO_SLOT;
    int nextSibling = NO_SLOT;
    int prevSibling = NO_SLOT;
    // Never the same for two directories, even in one slot freed and taken
    // again; 0 while the slot is free.
    uint64_t serial = 0;
    std::string name;
};

// A child's place: its parent's slot and its name.
struct ChildPlace {
    int parent;
    std::string name;
    bool operator==(const ChildPlace& other) const { return parent == other.parent && name == other.name; }
};

struct ChildPlaceHash {
    size_t operator()(const ChildPlace& place) const
    {
        return std::hash<std::string>()(place.name) * 31 + (size_t)place.parent;
    }
};

struct DirectoryTree {
    std::vector<TreeNode> nodes; // by slot
    // The linked nodes by place, so that a directory of many thousands
    // finds a child at once; the last one linked there comes last.
    std::unordered_map<ChildPlace, std::vector<int>, ChildPlaceHash> children;
    std::vector<int> freeSlots;
    uint64_t lastSerial = 0;
    std::vector<const std::string*> components; // reused by TreeAppendRecord
    // The names listed by walks since the kernel's queue was last drained,
    // by the walk or by an event, each with whether its own creation event
    // came; and the directories those walks listed, by serial, each with the
    // number of its last walk, which the names it listed carry.
    std::unordered_map<std::string, bool> walked;
    std::unordered_map<uint64_t, uint64_t> walkedDirectories;
    uint64_t lastWalk = 0;
};

// A new node named `name`, linked below `parent` unless that is NO_SLOT.
// The first node added is ROOT_SLOT.
int TreeAddNode(DirectoryTree& tree, int parent, const std::string& name);
// Links `slot`, linked nowhere, as a child of `parent`.
void TreeLink(DirectoryTree& tree, int slot, int parent);
// Takes `slot` out of its parent's children; it keeps its own below it.
void TreeUnlink(DirectoryTree& tree, int slot);
// Relinks `slot` as the child `name` of `parent`. The caller has made sure
// that `parent` does not lie below `slot` (TreeIsWithin).
void TreeMove(DirectoryTree& tree, int slot, int parent, const std::string& name);
// The child of `parent` named `name`, NO_SLOT when none is kept.
int TreeFindChild(const DirectoryTree& tree, int parent, const std::string& name);
// The serial of the directory in `slot`, 0 for a free slot: a source that
// remembers a slot for later checks with it that the slot still holds the
// same directory.
uint64_t TreeSerial(const DirectoryTree& tree, int slot);
// True when `slot` is `top` or lies below it. The climb is bounded: a chain
// longer than the tree has nodes is damaged (a loop, which only a fault can
// make), and it answers true, the cautious answer for every caller: no
// directory is moved below itself, and events below a moving directory wait.
bool TreeIsWithin(const DirectoryTree& tree, int slot, int top);
// Frees `top` and every node below it, `top` unlinked first. `removed` gets
// the slots freed, for the source to drop their keys.
void TreeRemoveSubtree(DirectoryTree& tree, int top, std::vector<int>* removed);
// Appends a record for the entry `name` of the directory `slot`, its path
// relative to the watched directory. False, with nothing appended, when the
// chain above `slot` is damaged.
bool TreeAppendRecord(DirectoryTree& tree, RecordQueue& out, DWORD action, int slot, const std::string& name);

// The path of the entry `name` of the directory `slot` relative to the
// watched directory, '/' between components, as the program's exclusion
// test takes it. False when the chain above `slot` is damaged.
bool TreeEntryPath(DirectoryTree& tree, int slot, const std::string& name, std::string* path);

// The path of the kept directory `slot` relative to the watched directory,
// empty for the watched directory itself. False when its chain is damaged.
bool TreeDirectoryPath(DirectoryTree& tree, int slot, std::string* path);

// A kept directory in view, with its path from the watched directory.
struct ViewedDirectory {
    int slot;
    std::string path;
};
// The kept directory `moved` was renamed, and a pattern with '/' may now
// leave out it or one below it, or bring a name left out below it back into
// view. `outOfView` gets the kept directories the exclusion now leaves out
// (nothing below them is looked at), `inView` every other one below `moved`,
// for the source to look over the names it left out there. False, with
// nothing found, when the chain above `moved` is damaged.
bool TreeReviewMoved(DirectoryTree& tree, const PathExclusion& exclusion, int moved, std::vector<int>* outOfView,
                     std::vector<ViewedDirectory>* inView);

// A walk listed the entry `name` of the directory `slot`: listed as added
// when `wanted`, and noted so that its own creation event lists nothing.
void TreeListWalked(DirectoryTree& tree, RecordQueue& out, int slot, const std::string& name, bool wanted);

// A kernel names one entry of a directory; anything else is malformed and
// would lead a path or a walk out of that directory.
bool IsEntryName(const std::string& name);

// A walk lists the entries of the directory `slot`: call before the first
// TreeNoteWalked of that directory.
void TreeNoteWalkedDirectory(DirectoryTree& tree, int slot);
// The same for a walk that lists it afresh: what an earlier walk listed in
// it no longer counts as listed.
void TreeNoteWalkedAfresh(DirectoryTree& tree, int slot);
// A walk listed the entry `name` of `slot`.
void TreeNoteWalked(DirectoryTree& tree, int slot, const std::string& name);
// An event says an entry appeared: true when a walk has listed it already,
// so the event lists nothing. Once only: a second appearance is listed.
bool TreeListedByWalk(DirectoryTree& tree, int slot, const std::string& name);
// A rename listed its new name `name` in `slot`: it counts as listed when
// it leaves again before the walks are forgotten.
void TreeNoteRenamedIn(DirectoryTree& tree, int slot, const std::string& name);
// An event says an entry left: true when it was listed, as far as is known.
// In a directory walked lately, an entry that was there when the directory
// was found but gone when the walk read it was never listed.
bool TreeForgetListed(DirectoryTree& tree, int slot, const std::string& name);
// True when a walk of the directory `slot` did not list its entry `name`,
// which an event names nonetheless: nothing below that entry was listed.
bool TreeWalkPassedOver(const DirectoryTree& tree, int slot, const std::string& name);
// The kernel's queue is drained: every event older than the walks is read.
void TreeForgetWalks(DirectoryTree& tree);
