// The walk of a directory moved into the tree, from outside or from a name
// left out, opened by its handle: the names kept for it and its parents may
// be stale by now. It lists as added what it finds now, and keeps each
// subdirectory by its handle.
//
// What it finds now may have come after the directory arrived: made, moved
// in or moved from one name to another by changes still in the stream. The
// kernel's queue is read into the stream first; a place that a later event
// takes or frees is passed over, as that event lists it in order (and an
// entry that leaves a place the walk passed over is listed as added before
// it leaves). A change too recent for the stream is seen by the walk and
// its event then lists nothing.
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
                const Arrival* arrival, RecordQueue& out)
        : directories(directories), leftOut(leftOut), marks(marks), arrival(arrival), out(out)
    {
    }

    bool ChangedLater(int slot, const std::string& name)
    {
        return arrival != nullptr &&
               PlaceChangesAfter(*arrival->stream, directories.handleOfSlot[slot], name, arrival->at);
    }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        // Left to its event, which an earlier walk's listing must not hide.
        if (ChangedLater(slot, name))
            TreeForgetListed(directories.tree, slot, name);
        else
            TreeListWalked(directories.tree, out, slot, name, FilterWantsNames(directories.filter, isDirectory));
    }

    // Moved or removed since it was listed: what it held was not, and its
    // event lists it again.
    void Vanished(int slot, const std::string& name) override
    {
        TreeForgetListed(directories.tree, slot, name);
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        if (ChangedLater(parent, name))
            return NO_WALK;
        std::string handle;
        if (!HandleOf(fd, "", &handle) || LeaveOutIfExcluded(leftOut, directories, marks, handle, parent, name))
            return NO_WALK;
        // Changes made while the walk goes on are read before each directory
        // is listed, so that few are seen by the walk alone.
        if (arrival != nullptr)
            ReadQueueIntoStream(*arrival->stream, marks.fanotifyFd.Get());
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
    const Arrival* arrival;
    RecordQueue& out;
};

} // namespace

// It became part of the tree, and nothing in it was listed before.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 const Arrival* arrival, RecordQueue& out)
{
    ForgetKeptBelow(directories, slot);
    // Gone by now, it is walked all the same: nothing in it was listed.
    TreeNoteWalkedDirectory(directories.tree, slot);
    UniqueFd top = OpenHandle(marks, directories.handleOfSlot[slot]);
    if (!top.Valid())
        return;
    if (arrival != nullptr)
        ReadQueueIntoStream(*arrival->stream, marks.fanotifyFd.Get());
    MovedInWalk walk(directories, leftOut, marks, arrival, out);
    WalkBelow(std::move(top), slot, walk, directories.entryBuffer);
}

} // namespace fanotify
