// The directories watched with inotify, kept as a tree: a node per
// directory holding its watch, its parent and its own name, so that a move
// is one relink and a path is built only when a record needs it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "record_queue.h"
#include "unique_fd.h"

const int NO_SLOT = -1;
const int ROOT_SLOT = 0; // the watched directory

struct TreeNode {
    int wd = -1;
    int parent = NO_SLOT;
    int firstChild = NO_SLOT;
    int nextSibling = NO_SLOT;
    int prevSibling = NO_SLOT;
    bool live = false;
    std::string name;
};

struct KeptTree {
    UniqueFd inotifyFd;
    int rootFd = -1; // borrowed
    bool subtree = false;
    DWORD filter = 0;
    uint32_t mask = 0; // what each watch asks inotify for

    std::vector<TreeNode> nodes; // by slot
    std::vector<int> freeSlots;
    std::unordered_map<int, int> slotOfWd;
    std::vector<const std::string*> components; // reused by TreeAppendRecord
};

void TreeLink(KeptTree& tree, int slot, int parent);
void TreeUnlink(KeptTree& tree, int slot);
int TreeFindChild(const KeptTree& tree, int parent, const std::string& name);
// True when `slot` is `top` or lies below it.
bool TreeIsWithin(const KeptTree& tree, int slot, int top);
// The node of a watch, NO_SLOT for one not kept.
int TreeSlotOfWd(const KeptTree& tree, int wd);
// A new node for watch `wd`, linked below `parent` unless that is NO_SLOT.
int TreeAddNode(KeptTree& tree, int wd, int parent, const std::string& name);
// Stops watching `top` and everything below it. `top`'s own watch is
// removed too unless the kernel has already dropped it.
void TreeRemoveSubtree(KeptTree& tree, int top, bool removeTopWatch);
// True when the filter asks for changes of names of this kind.
bool TreeNameWanted(const KeptTree& tree, bool isDirectory);
// Appends a record for the entry `name` of the directory `slot`.
void TreeAppendRecord(KeptTree& tree, RecordQueue& out, DWORD action, int slot, const std::string& name);
