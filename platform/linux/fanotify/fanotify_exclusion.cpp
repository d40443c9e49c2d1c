// The directories the program leaves out (--exclude), for the whole-file-
// system source. One is treated like a directory outside the tree: it is
// not kept, the kernel's ignore mark drops its entries' changes, and a
// directory below it is placed no further than it. Each is kept by its
// handle with its place, so that a rename of it, or above it, can bring it
// into view; one renamed into view is listed as moved in from outside.
#include <utility>
#include <vector>

#include "fanotify_source.h"

bool Excluded(FanotifySource& source, int parent, const std::string& name)
{
    // A damaged chain leaves nothing out: the program's own filter still
    // drops what it must.
    std::string path;
    return source.exclusion.excluded != nullptr && TreeEntryPath(source.tree, parent, name, &path) &&
           PathLeftOut(source.exclusion, path);
}

bool LeaveOutIfExcluded(FanotifySource& source, const std::string& handle, int parent, const std::string& name)
{
    if (!Excluded(source, parent, name))
        return false;
    source.leftOut[handle] = LeftOut{parent, TreeSerial(source.tree, parent), name, source.flushes};
    IgnoreOutside(source, handle);
    // Last: the arguments may be the strings of the slot it frees.
    int slot = SlotOfHandle(source, handle);
    if (slot != NO_SLOT && slot != ROOT_SLOT)
        ForgetDirectory(source, slot);
    return true;
}

bool KnownLeftOut(FanotifySource& source, const std::string& handle)
{
    if (source.leftOut.empty())
        return false;
    auto found = source.leftOut.find(handle);
    if (found == source.leftOut.end())
        return false;
    LeftOut& entry = found->second;
    // Its parent was removed: where it went is not known.
    if (TreeSerial(source.tree, entry.parent) != entry.serial) {
        source.leftOut.erase(found);
        return false;
    }
    if (entry.ignoredSince != source.flushes) {
        entry.ignoredSince = source.flushes;
        IgnoreOutside(source, handle);
    }
    return true;
}

void ForgetLeftOut(FanotifySource& source, const std::string& handle)
{
    if (!source.leftOut.empty())
        source.leftOut.erase(handle);
}

void ReviewMoved(FanotifySource& source, int moved)
{
    DirectoryTree& tree = source.tree;
    std::vector<int> outOfView;
    std::vector<ViewedDirectory> inView;
    if (source.exclusion.excluded == nullptr ||
        !TreeReviewMoved(tree, source.exclusion, moved, &outOfView, &inView))
        return;
    std::unordered_map<int, const std::string*> viewed;
    for (const ViewedDirectory& at : inView)
        viewed.emplace(at.slot, &at.path);
    std::vector<std::string> intoView;
    for (const auto& entry : source.leftOut) {
        const LeftOut& left = entry.second;
        auto parent = viewed.find(left.parent);
        if (parent != viewed.end() && TreeSerial(tree, left.parent) == left.serial &&
            !PathLeftOut(source.exclusion, parent->second->empty() ? left.name : *parent->second + '/' + left.name))
            intoView.push_back(entry.first);
    }
    for (int slot : outOfView) {
        const TreeNode& node = tree.nodes[slot];
        LeaveOutIfExcluded(source, source.handleOfSlot[slot], node.parent, node.name);
    }
    for (const std::string& handle : intoView) {
        LeftOut left = std::move(source.leftOut[handle]);
        source.leftOut.erase(handle);
        if (TreeSerial(tree, left.parent) == left.serial)
            NewSlot(source, left.parent, left.name, handle);
    }
    // What lies below those brought into view was placed outside.
    if (!intoView.empty())
        ForgetOutside(source);
}
