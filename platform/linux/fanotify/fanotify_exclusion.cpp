// The directories the program leaves out (--exclude), for the whole-file-
// system source. One is treated like a directory outside the tree: it is
// not kept, the kernel's ignore mark drops its entries' changes, and a
// directory below it is placed no further than it. Each is kept by its
// handle with its place, so that a rename of it, or above it, can bring it
// into view; one renamed into view is listed as moved in from outside, and
// a kept directory renamed is looked over below it for a pattern with '/'.
#include "fanotify_exclusion.h"

#include <utility>
#include <vector>

namespace fanotify {

bool EntryExcluded(const LeftOutDirectories& leftOut, DirectoryTree& tree, int parent, const std::string& name)
{
    // A damaged chain leaves nothing out: the program's own filter still
    // drops what it must.
    std::string path;
    return leftOut.exclusion.excluded != nullptr && TreeEntryPath(tree, parent, name, &path) &&
           PathLeftOut(leftOut.exclusion, path);
}

bool LeaveOutIfExcluded(LeftOutDirectories& leftOut, KnownDirectories& directories, const FileSystemMarks& marks,
                        const std::string& handle, int parent, const std::string& name)
{
    if (!EntryExcluded(leftOut, directories.tree, parent, name))
        return false;
    leftOut.byHandle[handle] =
        LeftOutDirectory{parent, TreeSerial(directories.tree, parent), name, directories.flushes};
    IgnoreOutside(directories, marks, handle);
    // Last: the arguments may be the strings of the slot it frees.
    int slot = SlotOfHandle(directories, handle);
    if (slot != NO_SLOT && slot != ROOT_SLOT)
        ForgetDirectory(directories, slot);
    return true;
}

bool KnownLeftOut(LeftOutDirectories& leftOut, const KnownDirectories& directories, const FileSystemMarks& marks,
                  const std::string& handle)
{
    if (leftOut.byHandle.empty())
        return false;
    auto found = leftOut.byHandle.find(handle);
    if (found == leftOut.byHandle.end())
        return false;
    LeftOutDirectory& entry = found->second;
    // Its parent was removed: where it went is not known.
    if (TreeSerial(directories.tree, entry.parent) != entry.serial) {
        leftOut.byHandle.erase(found);
        return false;
    }
    if (entry.ignoredSince != directories.flushes) {
        entry.ignoredSince = directories.flushes;
        IgnoreOutside(directories, marks, handle);
    }
    return true;
}

void ForgetExcludedDirectory(LeftOutDirectories& leftOut, const std::string& handle)
{
    if (!leftOut.byHandle.empty())
        leftOut.byHandle.erase(handle);
}

void ReviewLeftOutBelow(LeftOutDirectories& leftOut, KnownDirectories& directories, const FileSystemMarks& marks,
                        int moved)
{
    DirectoryTree& tree = directories.tree;
    std::vector<int> outOfView;
    std::vector<ViewedDirectory> inView;
    if (leftOut.exclusion.excluded == nullptr ||
        !TreeReviewMoved(tree, leftOut.exclusion, moved, &outOfView, &inView))
        return;
    std::unordered_map<int, const std::string*> viewed;
    for (const ViewedDirectory& at : inView)
        viewed.emplace(at.slot, &at.path);
    std::vector<std::string> intoView;
    for (const auto& entry : leftOut.byHandle) {
        const LeftOutDirectory& left = entry.second;
        auto parent = viewed.find(left.parent);
        if (parent != viewed.end() && TreeSerial(tree, left.parent) == left.serial &&
            !PathLeftOut(leftOut.exclusion, parent->second->empty() ? left.name : *parent->second + '/' + left.name))
            intoView.push_back(entry.first);
    }
    for (int slot : outOfView) {
        const TreeNode& node = tree.nodes[slot];
        LeaveOutIfExcluded(leftOut, directories, marks, directories.handleOfSlot[slot], node.parent, node.name);
    }
    for (const std::string& handle : intoView) {
        LeftOutDirectory left = std::move(leftOut.byHandle[handle]);
        leftOut.byHandle.erase(handle);
        if (TreeSerial(tree, left.parent) == left.serial)
            KeepDirectory(directories, left.parent, left.name, handle);
    }
    // What lies below those brought into view was placed outside.
    if (!intoView.empty())
        ForgetOutside(directories, marks);
}

} // namespace fanotify
