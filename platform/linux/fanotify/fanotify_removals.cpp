// The removals of directories that the kernel folded into their creation.
// The kernel folds an event into one still queued for the same entry,
// object and process: a directory made and removed by one process before
// the read comes as one event at its creation's place, ahead of what
// happened in it. Its removal is held back until an event shows it gone
// (its name taken by another object, a directory above it removed), then
// listed mid-stream, or until the stream ends, after one more read of the
// kernel's queue. Either way it is listed right after the last change
// below it, at the path of that moment.
//
// Each event looks up the held-back removals it concerns by slot and by
// place, so that a reader far behind a writer that makes and removes
// directories by the thousand does not slow down with each one held.
#include "fanotify_removals.h"

#include <algorithm>
#include <utility>

#include "change_filter.h"

namespace fanotify {

namespace {

// True when the event `records` names the entry of the held-back directory
// `slot` but for another object: the name was free, so it was gone by then.
bool NameTakenAgain(const KnownDirectories& directories, int slot, const EventRecords& records)
{
    const TreeNode& held = directories.tree.nodes[slot];
    if (held.parent < 0)
        return false;
    const std::string& parentHandle = directories.handleOfSlot[held.parent];
    for (const HandleRecord* record : {&records.where, &records.from, &records.to})
        if (record->present && record->hasName && record->handle == parentHandle && record->name == held.name)
            return !(records.child.present && records.child.handle == directories.handleOfSlot[slot]);
    return false;
}

// The removal of a held-back directory as of now, and where it goes.
void NoteRemoval(KnownDirectories& directories, HeldRemoval& removal, const RecordQueue& out)
{
    const TreeNode& held = directories.tree.nodes[removal.slot];
    removal.listedAt = RecordQueueEnd(out);
    RecordQueueClear(removal.record);
    if (held.parent >= 0 && InTree(directories, held.parent) &&
        (directories.subtree || held.parent == ROOT_SLOT) && FilterWantsNames(directories.filter, true))
        TreeAppendRecord(directories.tree, removal.record, FILE_ACTION_REMOVED, held.parent, held.name);
}

// The held-back directory leaves the tree.
void ForgetHeld(KnownDirectories& directories, const HeldRemoval& removal)
{
    // A directory above it may have been forgotten with it, in a damaged
    // stream: its slot may hold another directory by now.
    if (TreeSerial(directories.tree, removal.slot) == removal.serial) {
        const TreeNode& held = directories.tree.nodes[removal.slot];
        if (held.parent >= 0)
            TreeForgetListed(directories.tree, held.parent, held.name);
        ForgetDirectory(directories, removal.slot);
    }
}

// Lists a held-back removal where its last event's records end, and moves
// the places of the others listed after that on.
void ListRemoval(HeldRemovals& removals, KnownDirectories& directories, const HeldRemoval& removal,
                 RecordQueue& out)
{
    ForgetHeld(directories, removal);
    RecordInsertion insertion = {removal.listedAt, &removal.record};
    size_t added = RecordQueueInsert(out, &insertion, 1);
    for (HeldRemoval& other : removals.inOrder)
        if (other.listedAt >= removal.listedAt)
            other.listedAt += added;
}

// Takes the held-back removal at `index` out of the list and its index.
HeldRemoval TakeHeld(HeldRemovals& removals, size_t index)
{
    std::vector<HeldRemoval>& held = removals.inOrder;
    HeldRemoval removal = std::move(held[index]);
    held.erase(held.begin() + (long)index);
    auto found = removals.indexOfSlot.find(removal.slot);
    if (found != removals.indexOfSlot.end() && found->second == index)
        removals.indexOfSlot.erase(found);
    // The ones after it moved up by one.
    if (index < held.size()) {
        removals.indexOfSlot.clear();
        for (size_t i = 0; i < held.size(); i++)
            removals.indexOfSlot[held[i].slot] = i;
    }
    return removal;
}

// Lists the held-back removal at `index`, after those of the directories
// below it: they were emptied first.
void ListHeldRemoval(HeldRemovals& removals, KnownDirectories& directories, size_t index, RecordQueue& out)
{
    std::vector<HeldRemoval>& held = removals.inOrder;
    for (size_t i = held.size(); i-- > index + 1;) {
        if (TreeIsWithin(directories.tree, held[i].slot, held[index].slot))
            ListRemoval(removals, directories, TakeHeld(removals, i), out);
    }
    ListRemoval(removals, directories, TakeHeld(removals, index), out);
}

// The index of the held-back removal of the directory in `slot`, -1 when
// none: one whose slot was freed meanwhile waits for the stream's end.
long HeldAt(const HeldRemovals& removals, const KnownDirectories& directories, int slot)
{
    auto found = removals.indexOfSlot.find(slot);
    if (found == removals.indexOfSlot.end())
        return -1;
    return TreeSerial(directories.tree, slot) == removals.inOrder[found->second].serial ? (long)found->second : -1;
}

void IndexHeldPlace(HeldRemovals& removals, const KnownDirectories& directories, int slot)
{
    const TreeNode& node = directories.tree.nodes[slot];
    if (node.parent >= 0)
        removals.slotsByPlace.emplace(PlaceKey(directories.handleOfSlot[node.parent], node.name), slot);
}

} // namespace

void HoldRemoval(HeldRemovals& removals, KnownDirectories& directories, int slot, const RecordQueue& out)
{
    removals.inOrder.push_back({slot, TreeSerial(directories.tree, slot), 0, RecordQueue()});
    removals.indexOfSlot[slot] = removals.inOrder.size() - 1;
    IndexHeldPlace(removals, directories, slot);
    NoteRemoval(directories, removals.inOrder.back(), out);
}

void HeldMoved(HeldRemovals& removals, const KnownDirectories& directories, int slot)
{
    if (!removals.inOrder.empty() && HeldAt(removals, directories, slot) >= 0)
        IndexHeldPlace(removals, directories, slot);
}

void RemovalsBefore(HeldRemovals& removals, KnownDirectories& directories, uint64_t mask, const EventRecords& records,
                    RecordQueue& out)
{
    // The held directories whose name the event takes again, found by their
    // place (one kept there may be stale: each is checked), and those below
    // a directory it removes.
    std::vector<int> due;
    for (const HandleRecord* record : {&records.where, &records.from, &records.to}) {
        if (!record->present || !record->hasName)
            continue;
        auto places = removals.slotsByPlace.equal_range(PlaceKey(record->handle, record->name));
        for (auto place = places.first; place != places.second; ++place)
            if (HeldAt(removals, directories, place->second) >= 0 &&
                NameTakenAgain(directories, place->second, records))
                due.push_back(place->second);
    }
    int removed = NO_SLOT;
    if ((mask & FAN_DELETE) && (mask & FAN_ONDIR) && records.child.present)
        removed = SlotOfHandle(directories, records.child.handle);
    const DirectoryTree& tree = directories.tree;
    std::vector<int> pending;
    if (removed != NO_SLOT)
        pending.push_back(removed);
    for (size_t visited = 0; !pending.empty() && visited <= tree.nodes.size(); visited++) {
        int slot = pending.back();
        pending.pop_back();
        if (HeldAt(removals, directories, slot) >= 0)
            due.push_back(slot);
        for (int child = tree.nodes[slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling)
            pending.push_back(child);
    }
    // Listing one lists those after it below it: the later ones go first,
    // and the ones before stay put.
    while (!due.empty()) {
        size_t latest = 0;
        long latestAt = -1;
        for (size_t i = 0; i < due.size(); i++) {
            long at = HeldAt(removals, directories, due[i]);
            if (at > latestAt) {
                latest = i;
                latestAt = at;
            }
        }
        if (latestAt < 0)
            break; // listed already, below another
        due.erase(due.begin() + (long)latest);
        ListHeldRemoval(removals, directories, (size_t)latestAt, out);
    }
}

void RemovalsAfter(HeldRemovals& removals, KnownDirectories& directories, const EventRecords& records,
                   const RecordQueue& out)
{
    const DirectoryTree& tree = directories.tree;
    for (const HandleRecord* record : {&records.where, &records.from, &records.to}) {
        int known = record->present ? SlotOfHandle(directories, record->handle) : NO_SLOT;
        // The held directories it lies in, itself included. A slot freed
        // meanwhile may hold another directory: its record stays.
        for (size_t steps = 0; known >= 0 && steps <= tree.nodes.size(); steps++) {
            long at = HeldAt(removals, directories, known);
            if (at >= 0)
                NoteRemoval(directories, removals.inOrder[(size_t)at], out);
            known = tree.nodes[known].parent;
        }
    }
}

void ListHeldRemovals(HeldRemovals& removals, KnownDirectories& directories, RecordQueue& out)
{
    // All in one pass over the records rather than one insertion each: the
    // last held back goes first, so one below another comes before it where
    // both go at one place.
    std::vector<HeldRemoval>& held = removals.inOrder;
    std::vector<size_t> order;
    for (size_t i = held.size(); i-- > 0;) {
        ForgetHeld(directories, held[i]);
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&held](size_t a, size_t b) { return held[a].listedAt < held[b].listedAt; });
    std::vector<RecordInsertion> insertions;
    for (size_t i : order)
        insertions.push_back({held[i].listedAt, &held[i].record});
    RecordQueueInsert(out, insertions.data(), insertions.size());
    DropHeldRemovals(removals);
}

void DropHeldRemovals(HeldRemovals& removals)
{
    removals.inOrder.clear();
    removals.indexOfSlot.clear();
    removals.slotsByPlace.clear();
}

} // namespace fanotify
