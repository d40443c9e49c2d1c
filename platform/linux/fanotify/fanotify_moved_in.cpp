// The walk of a directory moved into the tree, from outside or from a name
// left out, opened by its handle: the names kept for it and its parents may
// be stale by now. It lists what it finds now as added, and keeps each
// subdirectory by its handle.
#include "fanotify_moved_in.h"

#include <utility>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_handles.h"

namespace fanotify {

namespace {

// A directory the walk lists that is kept already keeps only what the walk
// finds in it now.
void ForgetKeptBelow(KnownDirectories& directories, int slot)
{
    while (directories.tree.nodes[slot].firstChild != NO_SLOT)
        ForgetDirectory(directories, directories.tree.nodes[slot].firstChild);
}

struct MovedInWalk final : WalkVisitor {
    MovedInWalk(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                RecordQueue& out)
        : directories(directories), leftOut(leftOut), marks(marks), out(out)
    {
    }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        TreeListWalked(directories.tree, out, slot, name, FilterWantsNames(directories.filter, isDirectory));
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        std::string handle;
        if (!HandleOf(fd, "", &handle) || LeaveOutIfExcluded(leftOut, directories, marks, handle, parent, name))
            return NO_WALK;
        int child = SlotOfHandle(directories, handle);
        if (child == NO_SLOT) {
            child = KeepDirectory(directories, parent, name, handle);
        } else {
            // A bind mount of a directory inside itself is walked once.
            if (TreeIsWithin(directories.tree, parent, child))
                return NO_WALK;
            TreeMove(directories.tree, child, parent, name);
            ForgetKeptBelow(directories, child);
        }
        TreeNoteWalkedDirectory(directories.tree, child);
        return child;
    }

    KnownDirectories& directories;
    LeftOutDirectories& leftOut;
    const FileSystemMarks& marks;
    RecordQueue& out;
};

} // namespace

// It became part of the tree, and nothing in it was listed before.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 RecordQueue& out)
{
    ForgetKeptBelow(directories, slot);
    UniqueFd top = OpenHandle(marks, directories.handleOfSlot[slot]);
    if (!top.Valid())
        return;
    MovedInWalk walk(directories, leftOut, marks, out);
    TreeNoteWalkedDirectory(directories.tree, slot);
    WalkBelow(std::move(top), slot, walk, directories.entryBuffer);
}

} // namespace fanotify
