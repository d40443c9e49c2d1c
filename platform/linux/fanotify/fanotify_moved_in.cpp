// The walk of a directory moved into the tree, from outside or from a name
// left out, opened by its handle: the names kept for it and its parents may
// be stale by now. It lists as added what it finds now, and keeps each
// subdirectory by its handle.
//
// What it finds now may have come after the directory arrived: made, moved
// in or moved from one name to another by changes still in the stream. A
// place that a later event takes or frees is passed over, as that event
// lists it in order (and an entry that leaves a place the walk passed over
// is listed as added before it leaves). The kernel queues the event of a
// change in a directory before a listing of that directory can show it, but
// the walk takes a while: what it finds is held, and the queue read again
// once it ends; a place that an event read by then takes or frees is passed
// over too. Each place listed was then found as it stood when the directory
// arrived, or changed after the walk read it, which its event lists.
#include "fanotify_moved_in.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_handles.h"

namespace fanotify {

namespace {

// Reads of the kernel's queue once the walk ends. The first holds every
// change its listings showed; the next, while each passes over more, the
// event of one that a directory opened by its name showed a moment before
// the kernel queued it. Bounded, so that a busy directory does not hold the
// reader.
const int SETTLING_READS = 4;

// A directory the walk lists that is kept already keeps only what the walk
// finds in it now.
void ForgetKeptBelow(KnownDirectories& directories, int slot)
{
    while (directories.tree.nodes[slot].firstChild != NO_SLOT)
        ForgetDirectory(directories, directories.tree.nodes[slot].firstChild);
}

// An entry the walk found, and the slot it walked it as.
struct Found {
    int slot;
    std::string name;
    bool isDirectory;
    bool passedOver;
    int walkedAs;
};

struct MovedInWalk final : WalkVisitor {
    MovedInWalk(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                const Arrival* arrival)
        : directories(directories), leftOut(leftOut), marks(marks), arrival(arrival)
    {
    }

    bool ChangedLater(int slot, const std::string& name)
    {
        return arrival != nullptr &&
               PlaceChangesAfter(*arrival->stream, directories.handleOfSlot[slot], name, arrival->at);
    }

    bool ReadQueue()
    {
        return arrival != nullptr && ReadQueueIntoStream(*arrival->stream, marks.fanotifyFd.Get());
    }

    // The subdirectories of a directory are entered in the order it listed
    // them, so each is looked for after the one before it.
    Found* FoundAt(int slot, const std::string& name)
    {
        auto next = nextDirectory.find(slot);
        if (next == nextDirectory.end())
            return nullptr;
        for (size_t at = next->second; at < found.size() && found[at].slot == slot; at++) {
            if (found[at].isDirectory && found[at].name == name) {
                next->second = at + 1;
                return &found[at];
            }
        }
        return nullptr;
    }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        if (found.empty() || found.back().slot != slot)
            nextDirectory[slot] = found.size();
        found.push_back(Found{slot, name, isDirectory, ChangedLater(slot, name), NO_SLOT});
    }

    // Moved or removed since it was listed: its event lists it.
    void Vanished(int slot, const std::string& name) override
    {
        if (Found* entry = FoundAt(slot, name))
            entry->passedOver = true;
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        Found* entry = FoundAt(parent, name);
        // Changes made while the walk goes on are read before each directory
        // is entered, so that little it finds is passed over afterwards.
        ReadQueue();
        if (entry == nullptr || entry->passedOver || ChangedLater(parent, name)) {
            if (entry != nullptr)
                entry->passedOver = true;
            return NO_WALK;
        }
        std::string handle;
        if (!HandleOf(fd, "", &handle) || LeaveOutIfExcluded(leftOut, directories, marks, handle, parent, name))
            return NO_WALK;
        int child = SlotOfHandle(directories, handle);
        if (child != NO_SLOT) {
            // A bind mount of a directory inside itself is walked once; any
            // other directory kept already moved here after this one arrived,
            // and its event lists it.
            if (!TreeIsWithin(directories.tree, parent, child))
                entry->passedOver = true;
            return NO_WALK;
        }
        child = KeepDirectory(directories, parent, name, handle);
        entry->walkedAs = child;
        return child;
    }

    // Passes over what a later event read since then changes.
    bool PassOverChanged()
    {
        bool passed = false;
        for (Found& entry : found) {
            if (!entry.passedOver && ChangedLater(entry.slot, entry.name)) {
                entry.passedOver = true;
                passed = true;
            }
        }
        return passed;
    }

    // Lists what was found, in the order found, but what was passed over
    // and all below it. A directory passed over is no longer kept: as
    // though the walk had not entered it, a later event places it.
    void ListFound(RecordQueue& out)
    {
        std::unordered_set<int> passedOverSlots;
        std::vector<int> forgotten;
        for (const Found& entry : found) {
            if (passedOverSlots.count(entry.slot)) {
                if (entry.walkedAs != NO_SLOT)
                    passedOverSlots.insert(entry.walkedAs);
            } else if (entry.passedOver) {
                // Left to its event, which an earlier walk's listing must not hide.
                TreeForgetListed(directories.tree, entry.slot, entry.name);
                if (entry.walkedAs != NO_SLOT) {
                    passedOverSlots.insert(entry.walkedAs);
                    forgotten.push_back(entry.walkedAs);
                }
            } else {
                TreeListWalked(directories.tree, out, entry.slot, entry.name,
                               FilterWantsNames(directories.filter, entry.isDirectory));
                if (entry.walkedAs != NO_SLOT)
                    TreeNoteWalkedDirectory(directories.tree, entry.walkedAs);
            }
        }
        for (int slot : forgotten)
            ForgetDirectory(directories, slot);
    }

    KnownDirectories& directories;
    LeftOutDirectories& leftOut;
    const FileSystemMarks& marks;
    const Arrival* arrival;
    std::vector<Found> found;
    std::unordered_map<int, size_t> nextDirectory;
};

} // namespace

// It became part of the tree, and nothing in it was listed before.
void ListMovedIn(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot,
                 const Arrival* arrival, RecordQueue& out)
{
    ForgetKeptBelow(directories, slot);
    // Gone by now, it is walked all the same: nothing in it was listed, or
    // what was listed in it before it left is no more.
    TreeNoteWalkedAfresh(directories.tree, slot);
    UniqueFd top = OpenHandle(marks, directories.handleOfSlot[slot]);
    if (!top.Valid())
        return;
    MovedInWalk walk(directories, leftOut, marks, arrival);
    walk.ReadQueue();
    WalkBelow(std::move(top), slot, walk, directories.entryBuffer);
    for (int read = 0; read < SETTLING_READS && walk.ReadQueue() && walk.PassOverChanged(); read++) {
    }
    walk.ListFound(out);
}

} // namespace fanotify
