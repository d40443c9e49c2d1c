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
//
// A directory that lay outside, or was left out, may carry an ignore mark
// until the program reads that it came: the kernel then drops the changes of
// its entries but renames. So a place that events read before the walk
// leave taken may stand empty when walked (a name renamed, then removed),
// or the other way round. The walk read the place after all of those events,
// and no event since changed it: what it found wins, listed right after the
// last of them, so that the lines replay.
#include "fanotify_moved_in.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <algorithm>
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
                const Arrival* arrival, int top)
        : directories(directories), leftOut(leftOut), marks(marks), arrival(arrival), listedDirectories{top}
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
        if (found.empty() || found.back().slot != slot) {
            nextDirectory[slot] = found.size();
            firstFound[slot] = found.size();
        }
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
            if (entry != nullptr) {
                entry->passedOver = true;
                std::string handle;
                if (HandleOf(fd, "", &handle))
                    NotePassedOver(handle);
            }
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
                    NotePassedOver(directories.handleOfSlot[entry.walkedAs]);
                }
            } else {
                TreeListWalked(directories.tree, out, entry.slot, entry.name,
                               FilterWantsNames(directories.filter, entry.isDirectory));
                if (entry.walkedAs != NO_SLOT) {
                    TreeNoteWalkedDirectory(directories.tree, entry.walkedAs);
                    listedDirectories.push_back(entry.walkedAs);
                }
            }
        }
        for (int slot : forgotten)
            ForgetDirectory(directories, slot);
    }

    // Its entries' events from then on were listed where it was placed.
    void NotePassedOver(const std::string& handle)
    {
        if (arrival != nullptr && arrival->corrections != nullptr)
            arrival->corrections->passedOverSince.emplace(handle, since);
    }

    // Notes the corrections of the places of each directory listed.
    void Reconcile()
    {
        if (arrival == nullptr || arrival->corrections == nullptr)
            return;
        for (int slot : listedDirectories) {
            const std::vector<size_t>* changes = PlacesChangedIn(*arrival->stream, directories.handleOfSlot[slot]);
            if (changes != nullptr)
                Reconcile(slot, *changes);
        }
    }

    // How the events leave a place: taken or free, as of the last event
    // read before the walk; none after it.
    struct Left {
        bool before = false; // an event before the walk changed it
        size_t at = 0;
        bool taken = false;
        bool isDirectory = false;
        bool changedLater = false;
    };

    void Reconcile(int slot, const std::vector<size_t>& changes)
    {
        const std::string& handle = directories.handleOfSlot[slot];
        std::unordered_map<std::string, Left> places;
        fanotify_event_metadata event;
        EventRecords records, previous;
        int32_t previousPid = 0;
        previous.from.present = false;
        // The top may have been passed over by an earlier walk: what was
        // listed in it since counts.
        size_t from = slot == listedDirectories[0] ? since : arrival->at;
        for (auto at = std::upper_bound(changes.begin(), changes.end(), from); at != changes.end(); at++) {
            if (!EventAt(*arrival->stream, *at, &event) || !ReadEventAt(*arrival->stream, *at, event, records))
                continue;
            auto note = [&](const HandleRecord& place, bool taken) {
                if (!place.present || !place.hasName || place.handle != handle || !IsEntryName(place.name))
                    return;
                Left& left = places[place.name];
                if (*at >= walkFrom) {
                    left.changedLater = true;
                } else {
                    left.before = true;
                    left.at = *at;
                    left.taken = taken;
                    left.isDirectory = (event.mask & FAN_ONDIR) != 0;
                }
            };
            if (event.mask & FAN_RENAME) {
                // The second half of an exchange leaves both names taken:
                // its old name holds what the first half brought.
                bool secondHalf = previous.from.present && event.pid == previousPid && records.child.present &&
                                  records.child.handle != previous.child.handle &&
                                  SamePlace(records.from, previous.to) && SamePlace(records.to, previous.from);
                if (!secondHalf || *at >= walkFrom)
                    note(records.from, false);
                note(records.to, true);
                previous = records;
                previousPid = event.pid;
                if (secondHalf)
                    previous.from.present = false;
            } else {
                if (event.mask & FAN_CREATE)
                    note(records.where, true);
                if (event.mask & FAN_DELETE)
                    note(records.where, false);
            }
        }
        if (places.empty())
            return;
        std::unordered_map<std::string, const Found*> foundHere;
        auto first = firstFound.find(slot);
        for (size_t at = first == firstFound.end() ? found.size() : first->second;
             at < found.size() && found[at].slot == slot; at++)
            foundHere.emplace(found[at].name, &found[at]);
        for (const auto& place : places) {
            const Left& left = place.second;
            if (left.changedLater || !left.before)
                continue;
            auto there = foundHere.find(place.first);
            bool isThere = there != foundHere.end();
            bool isDirectory = isThere && there->second->isDirectory;
            if (left.taken == isThere && (!isThere || left.isDirectory == isDirectory))
                continue;
            Correction correction{
                left.at, slot, TreeSerial(directories.tree, slot), place.first, left.taken, left.isDirectory,
                isThere, isDirectory};
            if (left.at < arrival->at) {
                // Before it arrived: the walk lists afresh what it found,
                // but not what is gone.
                if (!left.taken || isThere)
                    continue;
                correction.after = arrival->at;
                correction.found = false;
            }
            arrival->corrections->due.push_back(std::move(correction));
        }
    }

    static bool SamePlace(const HandleRecord& a, const HandleRecord& b)
    {
        return a.present && b.present && a.hasName && b.hasName && a.handle == b.handle && a.name == b.name;
    }

    KnownDirectories& directories;
    LeftOutDirectories& leftOut;
    const FileSystemMarks& marks;
    const Arrival* arrival;
    std::vector<Found> found;
    std::unordered_map<int, size_t> nextDirectory;
    std::unordered_map<int, size_t> firstFound; // the first entry found of each directory
    // The end of the stream once it was read before the walk: every event
    // before it happened before the walk read anything.
    size_t walkFrom = 0;
    // Where its window opens: the arrival, or where the window of an
    // earlier walk that passed over the top opened.
    size_t since = 0;
    std::vector<int> listedDirectories;
};

// Lists each place of `due` as the walk found it.
void ListCorrections(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                     EventStream& stream, WalkCorrections& corrections, size_t at, const std::vector<Correction>& due,
                     RecordQueue& out)
{
    DirectoryTree& tree = directories.tree;
    for (const Correction& correction : due) {
        // Removed or moved out since: its own event told of it.
        if (TreeSerial(tree, correction.slot) != correction.serial)
            continue;
        if (correction.listed) {
            TreeForgetListed(tree, correction.slot, correction.name);
            if (FilterWantsNames(directories.filter, correction.listedDirectory))
                TreeAppendRecord(tree, out, FILE_ACTION_REMOVED, correction.slot, correction.name);
            int kept = TreeFindChild(tree, correction.slot, correction.name);
            if (kept != NO_SLOT)
                ForgetDirectory(directories, kept);
        }
        if (!correction.found)
            continue;
        TreeListWalked(tree, out, correction.slot, correction.name,
                       FilterWantsNames(directories.filter, correction.foundDirectory));
        if (!correction.foundDirectory)
            continue;
        // Listed with what it holds, as one moved in.
        UniqueFd parent = OpenHandle(marks, directories.handleOfSlot[correction.slot]);
        if (!parent.Valid())
            continue;
        UniqueFd fd(openat(parent.Get(), correction.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::string handle;
        if (!fd.Valid() || !HandleOf(fd.Get(), "", &handle) || SlotOfHandle(directories, handle) != NO_SLOT ||
            LeaveOutIfExcluded(leftOut, directories, marks, handle, correction.slot, correction.name))
            continue;
        // Not kept: no event of its entries was listed.
        corrections.passedOverSince.erase(handle);
        int child = KeepDirectory(directories, correction.slot, correction.name, handle);
        Arrival arrival{&stream, at, &corrections};
        ListMovedIn(directories, leftOut, marks, child, &arrival, out);
    }
}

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
    MovedInWalk walk(directories, leftOut, marks, arrival, slot);
    walk.ReadQueue();
    if (arrival != nullptr) {
        walk.walkFrom = StreamEnd(*arrival->stream);
        walk.since = arrival->at;
        if (arrival->corrections != nullptr) {
            auto& passedOver = arrival->corrections->passedOverSince;
            auto earlier = passedOver.find(directories.handleOfSlot[slot]);
            if (earlier != passedOver.end()) {
                walk.since = std::min(walk.since, earlier->second);
                passedOver.erase(earlier);
            }
        }
    }
    WalkBelow(std::move(top), slot, walk, directories.entryBuffer);
    for (int read = 0; read < SETTLING_READS && walk.ReadQueue() && walk.PassOverChanged(); read++) {
    }
    walk.ListFound(out);
    walk.Reconcile();
}

void ListCorrectionsDue(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks,
                        EventStream& stream, WalkCorrections& corrections, size_t at, RecordQueue& out)
{
    // A directory found is walked here, and its walk may ask for more.
    std::vector<Correction> due;
    while (true) {
        due.clear();
        for (Correction& correction : corrections.due) {
            if (correction.after == at)
                due.push_back(std::move(correction));
        }
        if (due.empty())
            return;
        corrections.due.erase(std::remove_if(corrections.due.begin(), corrections.due.end(),
                                             [at](const Correction& correction) { return correction.after == at; }),
                              corrections.due.end());
        ListCorrections(directories, leftOut, marks, stream, corrections, at, due, out);
    }
}

} // namespace fanotify
