// The whole-file-system source's directories in the shared kept tree: the
// map between file handles and the tree's slots, and the walk that lists a
// directory moved in, opened by its handle.
#include <utility>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_source.h"

namespace {

// A directory the walk lists that is kept already keeps only what the walk
// finds in it now.
void ForgetKeptBelow(FanotifySource& source, int slot)
{
    while (source.tree.nodes[slot].firstChild != NO_SLOT)
        ForgetDirectory(source, source.tree.nodes[slot].firstChild);
}

// Lists each entry below a directory moved in as added, and keeps each
// subdirectory by its handle.
struct MovedInWalk final : WalkVisitor {
    MovedInWalk(FanotifySource& source, RecordQueue& out) : source(source), out(out) {}

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        TreeListWalked(source.tree, out, slot, name, NameWanted(source, isDirectory));
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        std::string handle;
        if (!HandleOf(fd, "", &handle) || LeaveOutIfExcluded(source, handle, parent, name))
            return NO_WALK;
        int child = SlotOfHandle(source, handle);
        if (child == NO_SLOT) {
            child = NewSlot(source, parent, name, handle);
        } else {
            // A bind mount of a directory inside itself is walked once.
            if (TreeIsWithin(source.tree, parent, child))
                return NO_WALK;
            TreeMove(source.tree, child, parent, name);
            ForgetKeptBelow(source, child);
        }
        TreeNoteWalkedDirectory(source.tree, child);
        return child;
    }

    FanotifySource& source;
    RecordQueue& out;
};

} // namespace

int SlotOfHandle(const FanotifySource& source, const std::string& handle)
{
    auto found = source.handleSlots.find(handle);
    return found == source.handleSlots.end() ? NO_SLOT : found->second;
}

int NewSlot(FanotifySource& source, int parent, const std::string& name, const std::string& handle)
{
    int slot = TreeAddNode(source.tree, parent, name);
    if ((size_t)slot >= source.handleOfSlot.size())
        source.handleOfSlot.resize((size_t)slot + 1);
    source.handleOfSlot[slot] = handle;
    source.handleSlots[handle] = slot;
    return slot;
}

void ForgetDirectory(FanotifySource& source, int slot)
{
    TreeRemoveSubtree(source.tree, slot, &source.removedSlots);
    for (int removed : source.removedSlots) {
        source.handleSlots.erase(source.handleOfSlot[removed]);
        source.handleOfSlot[removed].clear();
    }
}

void MoveOutside(FanotifySource& source, int slot)
{
    // Copied: the slot's own string is cleared with it.
    std::string handle = source.handleOfSlot[slot];
    ForgetDirectory(source, slot);
    RememberOutside(source, handle);
}

bool InTree(const FanotifySource& source, int slot)
{
    return TreeIsWithin(source.tree, slot, ROOT_SLOT);
}

void Emit(FanotifySource& source, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    TreeAppendRecord(source.tree, out, action, slot, name);
}

bool NameWanted(const FanotifySource& source, bool isDirectory)
{
    return FilterWantsNames(source.filter, isDirectory);
}

// It became part of the tree, and nothing in it was listed before. It is
// opened by its handle: the names kept for it and its parents may be stale
// by now.
void ListMovedIn(FanotifySource& source, int slot, RecordQueue& out)
{
    ForgetKeptBelow(source, slot);
    UniqueFd top = OpenHandle(source, source.handleOfSlot[slot]);
    if (!top.Valid())
        return;
    MovedInWalk walk(source, out);
    TreeNoteWalkedDirectory(source.tree, slot);
    WalkBelow(std::move(top), slot, walk, source.entryBuffer);
}
