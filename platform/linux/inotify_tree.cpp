/*
 * Keeps the watched directories as a tree in a slot vector, linked by slot index through parent,
 * first child and both siblings, with a map from watch descriptor to slot and a list of freed
 * slots for reuse. A path is built only when a record is appended, by climbing parents.
 */
#include "inotify_tree.h"
#include "change_filter.h"

#include <sys/inotify.h>

#include <utility>

void TreeLink(KeptTree& tree, int slot, int parent)
{
    TreeNode& node = tree.nodes[slot];
    node.parent = parent;
    node.prevSibling = NO_SLOT;
    // The node is pushed at the head of the list, so children end up in reverse order of linking.
    node.nextSibling = tree.nodes[parent].firstChild;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = slot;
    tree.nodes[parent].firstChild = slot;
}

void TreeUnlink(KeptTree& tree, int slot)
{
    TreeNode& node = tree.nodes[slot];
    // A first child has no previous sibling, so the parent's head moves on instead.
    if (node.prevSibling != NO_SLOT)
        tree.nodes[node.prevSibling].nextSibling = node.nextSibling;
    else if (node.parent != NO_SLOT)
        tree.nodes[node.parent].firstChild = node.nextSibling;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = node.prevSibling;
    node.parent = node.prevSibling = node.nextSibling = NO_SLOT;
}

int TreeFindChild(const KeptTree& tree, int parent, const std::string& name)
{
    for (int child = tree.nodes[parent].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling) {
        if (tree.nodes[child].name == name)
            return child;
    }
    return NO_SLOT;
}

bool TreeIsWithin(const KeptTree& tree, int slot, int top)
{
    for (int at = slot; at != NO_SLOT; at = tree.nodes[at].parent) {
        if (at == top)
            return true;
    }
    return false;
}

int TreeSlotOfWd(const KeptTree& tree, int wd)
{
    auto found = tree.slotOfWd.find(wd);
    return found == tree.slotOfWd.end() ? NO_SLOT : found->second;
}

int TreeAddNode(KeptTree& tree, int wd, int parent, const std::string& name)
{
    int slot;
    if (!tree.freeSlots.empty()) {
        slot = tree.freeSlots.back();
        tree.freeSlots.pop_back();
    } else {
        tree.nodes.emplace_back();
        slot = (int)tree.nodes.size() - 1;
    }
    TreeNode& node = tree.nodes[slot];
    node.wd = wd;
    node.live = true;
    node.name = name;
    // emplace keeps an existing entry, so a wd already mapped still points at its old slot.
    tree.slotOfWd.emplace(wd, slot);
    if (parent != NO_SLOT)
        TreeLink(tree, slot, parent);
    return slot;
}

void TreeRemoveSubtree(KeptTree& tree, int top, bool removeTopWatch)
{
    TreeUnlink(tree, top);
    std::vector<int> pending{top};
    while (!pending.empty()) {
        int slot = pending.back();
        pending.pop_back();
        // Children are collected before this node is reset below, which would lose its links.
        for (int child = tree.nodes[slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling)
            pending.push_back(child);
        TreeNode& node = tree.nodes[slot];
        if (slot != top || removeTopWatch)
            inotify_rm_watch(tree.inotifyFd.Get(), node.wd);
        auto found = tree.slotOfWd.find(node.wd);
        // Only erased when still pointing here, since a reused wd may belong to another slot.
        if (found != tree.slotOfWd.end() && found->second == slot)
            tree.slotOfWd.erase(found);
        node = TreeNode();
        tree.freeSlots.push_back(slot);
    }
}

bool TreeNameWanted(const KeptTree& tree, bool isDirectory)
{
    return FilterWantsNames(tree.filter, isDirectory);
}

void TreeAppendRecord(KeptTree& tree, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    // Holds pointers into node names, valid only until nodes change.
    std::vector<const std::string*>& parts = tree.components;
    parts.clear();
    parts.push_back(&name);
    // For "f" in node "b" under "a", this collects f, b, a; the root's own name is left out.
    for (int at = slot; at != ROOT_SLOT && at != NO_SLOT; at = tree.nodes[at].parent)
        parts.push_back(&tree.nodes[at].name);
    // Reverses in place to a, b, f; name is always pushed, so size-1 never underflows.
    for (size_t i = 0, j = parts.size() - 1; i < j; i++, j--)
        std::swap(parts[i], parts[j]);
    RecordQueueAppend(out, action, parts.data(), parts.size());
}
