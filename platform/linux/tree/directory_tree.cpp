/*
 * Keeps directories as slots in one vector, each linked to its parent and siblings, with a hash
 * index from (parent, name) to slots and a free list for reuse. Serials tell a reused slot's new
 * directory apart from the old one. A path is built by climbing parents into a reused vector of
 * name pointers, and the climb is bounded so that a loop fails rather than spins. Alongside the
 * tree, it tracks which entries walks listed, keyed by directory serial, walk number and name. A
 * queued creation event for an entry already listed then adds no second record until
 * TreeForgetWalks clears the record.
 */
#include "directory_tree.h"

#include <algorithm>
#include <utility>

namespace {

// A name of a directory walked again is another key than the same name
// listed by the walk before.
std::string WalkedKey(const DirectoryTree& tree, int slot, const std::string& name)
{
    // The key prefix is the directory's serial and its last walk number, or 0 when it was not
    // walked: serial 7 walked as the fourth walk gives {7,4}, so names noted under {7,3} no longer
    // match.
    uint64_t serial[2] = {tree.nodes[slot].serial, 0};
    auto walk = tree.walkedDirectories.find(serial[0]);
    if (walk != tree.walkedDirectories.end())
        serial[1] = walk->second;
    // The raw bytes of both numbers make a fixed 16-byte prefix, so a name can never run into the
    // numbers.
    std::string key(reinterpret_cast<const char*>(serial), sizeof serial);
    key += name;
    return key;
}

bool Walked(const DirectoryTree& tree, int slot)
{
    return tree.walkedDirectories.count(tree.nodes[slot].serial) != 0;
}

// The names from the top down to the entry `name` of `slot`, into
// tree.components; false when the chain above `slot` is damaged.
bool Components(DirectoryTree& tree, int slot, const std::string& name)
{
    std::vector<const std::string*>& parts = tree.components;
    parts.clear();
    parts.push_back(&name);
    // The climb stops at ROOT_SLOT or at a negative parent, so the watched directory's own name is
    // never part of a path.
    for (int at = slot; at > ROOT_SLOT; at = tree.nodes[at].parent) {
        // More parts than there are nodes means the chain repeats a slot.
        if (parts.size() > tree.nodes.size())
            return false;
        parts.push_back(&tree.nodes[at].name);
    }
    // Parts were gathered from the bottom up; reversing them turns name, b, a into a, b, name.
    for (size_t i = 0, j = parts.size() - 1; i < j; i++, j--)
        std::swap(parts[i], parts[j]);
    return true;
}

// Takes `slot` out of the index of places, where it is linked.
void ForgetPlace(DirectoryTree& tree, int slot)
{
    const TreeNode& node = tree.nodes[slot];
    if (node.parent < 0)
        return;
    auto found = tree.children.find(ChildPlace{node.parent, node.name});
    if (found == tree.children.end())
        return;
    std::vector<int>& slots = found->second;
    // Several slots may share one place; only this one leaves, and a place left empty is dropped
    // from the map.
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
    if (slots.empty())
        tree.children.erase(found);
}

} // namespace

int TreeAddNode(DirectoryTree& tree, int parent, const std::string& name)
{
    int slot;
    // A freed slot comes back with a new serial, so a source holding its old number fails its
    // TreeSerial check.
    if (!tree.freeSlots.empty()) {
        slot = tree.freeSlots.back();
        tree.freeSlots.pop_back();
    } else {
        tree.nodes.emplace_back();
        slot = (int)tree.nodes.size() - 1;
    }
    TreeNode& node = tree.nodes[slot];
    // Serials start at 1, which leaves 0 to mark a free slot.
    node.serial = ++tree.lastSerial;
    node.name = name;
    if (parent != NO_SLOT)
        TreeLink(tree, slot, parent);
    return slot;
}

void TreeLink(DirectoryTree& tree, int slot, int parent)
{
    TreeNode& node = tree.nodes[slot];
    // The slot is pushed last, so TreeFindChild, which takes the last, finds the newest of
    // duplicates.
    tree.children[ChildPlace{parent, node.name}].push_back(slot);
    node.parent = parent;
    node.prevSibling = NO_SLOT;
    // The node is prepended to the sibling list, so the newest child comes first.
    node.nextSibling = tree.nodes[parent].firstChild;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = slot;
    tree.nodes[parent].firstChild = slot;
}

void TreeUnlink(DirectoryTree& tree, int slot)
{
    TreeNode& node = tree.nodes[slot];
    ForgetPlace(tree, slot);
    // The first child has no previous sibling, so the parent's firstChild moves on to the next
    // one.
    if (node.prevSibling != NO_SLOT)
        tree.nodes[node.prevSibling].nextSibling = node.nextSibling;
    else if (node.parent >= 0)
        tree.nodes[node.parent].firstChild = node.nextSibling;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = node.prevSibling;
    // The node's own firstChild stays, which keeps its subtree whole for a later TreeLink or
    // TreeRemoveSubtree.
    node.parent = node.prevSibling = node.nextSibling = NO_SLOT;
}

void TreeMove(DirectoryTree& tree, int slot, int parent, const std::string& name)
{
    TreeUnlink(tree, slot);
    // The name changes between unlink and link because both key the index by the current name.
    tree.nodes[slot].name = name;
    TreeLink(tree, slot, parent);
}

int TreeFindChild(const DirectoryTree& tree, int parent, const std::string& name)
{
    auto found = tree.children.find(ChildPlace{parent, name});
    return found != tree.children.end() ? found->second.back() : NO_SLOT;
}

uint64_t TreeSerial(const DirectoryTree& tree, int slot)
{
    return tree.nodes[slot].serial;
}

bool TreeIsWithin(const DirectoryTree& tree, int slot, int top)
{
    // A negative parent reached before `top` means `slot` lies outside; running out of steps means
    // a loop.
    for (size_t steps = 0; steps <= tree.nodes.size(); steps++) {
        if (slot == top)
            return true;
        if (slot < 0)
            return false;
        slot = tree.nodes[slot].parent;
    }
    return true;
}

void TreeRemoveSubtree(DirectoryTree& tree, int top, std::vector<int>* removed)
{
    // Unlinking first takes `top` out of its parent's sibling list while its fields are still
    // intact.
    TreeUnlink(tree, top);
    removed->clear();
    removed->push_back(top);
    // Children are linked below their parent only, so each node is met once.
    for (size_t at = 0; at < removed->size(); at++) {
        // `removed` grows as the loop runs, so every depth is reached breadth-first.
        for (int child = tree.nodes[(*removed)[at]].firstChild; child != NO_SLOT;
             child = tree.nodes[child].nextSibling)
            removed->push_back(child);
    }
    for (int slot : *removed) {
        // ForgetPlace reads the node's parent and name, so it runs before the reset; for `top` it
        // finds nothing, since TreeUnlink already cleared its parent.
        ForgetPlace(tree, slot);
        // The reset sets the serial to 0, which marks the slot as free.
        tree.nodes[slot] = TreeNode();
        tree.freeSlots.push_back(slot);
    }
}

bool TreeAppendRecord(DirectoryTree& tree, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    if (!Components(tree, slot, name))
        return false;
    RecordQueueAppend(out, action, tree.components.data(), tree.components.size());
    return true;
}

bool TreeEntryPath(DirectoryTree& tree, int slot, const std::string& name, std::string* path)
{
    if (!Components(tree, slot, name))
        return false;
    path->clear();
    // Components are joined with '/' and no leading separator: a, b, x give "a/b/x".
    for (const std::string* part : tree.components) {
        if (!path->empty())
            path->push_back('/');
        path->append(*part);
    }
    return true;
}

bool TreeDirectoryPath(DirectoryTree& tree, int slot, std::string* path)
{
    if (slot == ROOT_SLOT) {
        path->clear();
        return true;
    }
    const TreeNode& node = tree.nodes[slot];
    // A directory's path is its entry path within its parent; a node with a negative parent yields
    // false.
    return node.parent >= 0 && TreeEntryPath(tree, node.parent, node.name, path);
}

bool TreeReviewMoved(DirectoryTree& tree, const PathExclusion& exclusion, int moved, std::vector<int>* outOfView,
                     std::vector<ViewedDirectory>* inView)
{
    outOfView->clear();
    inView->clear();
    std::string top;
    if (!TreeDirectoryPath(tree, moved, &top))
        return false;
    // This is a depth-first walk with an explicit stack, and each child's path is built from its
    // parent's path, so no node needs a climb of its own.
    std::vector<ViewedDirectory> pending{{moved, top}};
    // Bounded, as a damaged tree may hold a loop.
    for (size_t visited = 0; !pending.empty() && visited <= tree.nodes.size(); visited++) {
        ViewedDirectory at = std::move(pending.back());
        pending.pop_back();
        // An excluded directory goes out of view together with everything below it, so its
        // children are never pushed.
        if (PathLeftOut(exclusion, at.path)) {
            outOfView->push_back(at.slot);
            continue;
        }
        for (int child = tree.nodes[at.slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling)
            pending.push_back({child, at.path.empty() ? tree.nodes[child].name : at.path + '/' + tree.nodes[child].name});
        inView->push_back(std::move(at));
    }
    return true;
}

void TreeListWalked(DirectoryTree& tree, RecordQueue& out, int slot, const std::string& name, bool wanted)
{
    if (wanted)
        TreeAppendRecord(tree, out, FILE_ACTION_ADDED, slot, name);
    // The entry is noted even when it is not wanted, so its later creation event stays silent
    // either way.
    TreeNoteWalked(tree, slot, name);
}

bool IsEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void TreeNoteWalkedDirectory(DirectoryTree& tree, int slot)
{
    // Only the first walk since the walks were forgotten takes a number; later calls keep that
    // number, so names already noted still match.
    if (!Walked(tree, slot))
        TreeNoteWalkedAfresh(tree, slot);
}

void TreeNoteWalkedAfresh(DirectoryTree& tree, int slot)
{
    // A new number changes the key prefix, so names noted under the old number stop matching
    // without being erased.
    tree.walkedDirectories[tree.nodes[slot].serial] = ++tree.lastWalk;
}

void TreeNoteWalked(DirectoryTree& tree, int slot, const std::string& name)
{
    // emplace leaves an existing entry alone, so a name already flagged true by its event stays
    // true.
    tree.walked.emplace(WalkedKey(tree, slot, name), false);
}

bool TreeListedByWalk(DirectoryTree& tree, int slot, const std::string& name)
{
    if (!Walked(tree, slot))
        return false;
    // A name no walk listed is inserted as true and returns false. An entry that is already true
    // also returns false. Only an entry that is false flips to true and returns true, so a second
    // appearance is listed.
    auto inserted = tree.walked.emplace(WalkedKey(tree, slot, name), true);
    if (inserted.second || inserted.first->second)
        return false;
    inserted.first->second = true;
    return true;
}

void TreeNoteRenamedIn(DirectoryTree& tree, int slot, const std::string& name)
{
    // The name is marked as listed with its event come, so a later leave finds it in
    // TreeForgetListed.
    if (Walked(tree, slot))
        tree.walked[WalkedKey(tree, slot, name)] = true;
}

bool TreeForgetListed(DirectoryTree& tree, int slot, const std::string& name)
{
    // Outside directories walked lately, every entry counts as listed.
    if (!Walked(tree, slot))
        return true;
    // Erasing the entry lets a name that comes back be judged afresh.
    return tree.walked.erase(WalkedKey(tree, slot, name)) > 0;
}

bool TreeWalkPassedOver(const DirectoryTree& tree, int slot, const std::string& name)
{
    return Walked(tree, slot) && tree.walked.count(WalkedKey(tree, slot, name)) == 0;
}

void TreeForgetWalks(DirectoryTree& tree)
{
    // Both maps are emptied, but lastWalk and lastSerial keep counting, so old keys never come
    // back.
    tree.walked.clear();
    tree.walkedDirectories.clear();
}
