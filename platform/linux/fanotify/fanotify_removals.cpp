// The removals of directories that the kernel folded into their creation.
// The kernel folds an event into one still queued for the same entry,
// object and process: a directory made and removed by one process before
// the read comes as one event at its creation's place, ahead of what
// happened in it. Its removal is held back until an event shows it gone
// (its name taken by another object, a directory above it removed) or the
// stream ends, after one more read of the kernel's queue; it is then listed
// right after the last change below it, at the path of that moment.
//
// Each event looks up the held-back removals it concerns by slot and by
// place, so that a reader far behind a writer that makes and removes
// directories by the thousand does not slow down with each one held.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fanotify_source.h"

namespace {

// True when the event `entries` names the entry of the held-back directory
// `slot` but for another object: the name was free, so it was gone by then.
bool NameTakenAgain(const FanotifySource& source, int slot, const EventEntries& entries)
{
    const TreeNode& held = source.tree.nodes[slot];
    if (held.parent < 0)
        return false;
    const std::string& parentHandle = source.handleOfSlot[held.parent];
    for (const Entry* entry : {&entries.where, &entries.from, &entries.to})
        if (entry->present && entry->hasName && entry->handle == parentHandle && entry->name == held.name)
            return !(entries.child.present && entries.child.handle == source.handleOfSlot[slot]);
    return false;
}

// The removal of a held-back directory as of now, and where it goes.
void NoteRemoval(FanotifySource& source, FanotifySource::HeldRemoval& removal, const RecordQueue& out)
{
    const TreeNode& held = source.tree.nodes[removal.slot];
    removal.listedAt = RecordQueueEnd(out);
    RecordQueueClear(removal.record);
    if (held.parent >= 0 && InTree(source, held.parent) && (source.subtree || held.parent == ROOT_SLOT) &&
        NameWanted(source, true))
        Emit(source, removal.record, FILE_ACTION_REMOVED, held.parent, held.name);
}

// The held-back directory leaves the tree.
void ForgetHeld(FanotifySource& source, const FanotifySource::HeldRemoval& removal)
{
    // A directory above it may have been forgotten with it, in a damaged
    // stream: its slot may hold another directory by now.
    if (TreeSerial(source.tree, removal.slot) == removal.serial) {
        const TreeNode& held = source.tree.nodes[removal.slot];
        if (held.parent >= 0)
            TreeForgetListed(source.tree, held.parent, held.name);
        ForgetDirectory(source, removal.slot);
    }
}

// Lists a held-back removal where its last event's records end, and moves
// the places of the others listed after that on.
void ListRemoval(FanotifySource& source, const FanotifySource::HeldRemoval& removal, RecordQueue& out)
{
    ForgetHeld(source, removal);
    RecordInsertion insertion = {removal.listedAt, &removal.record};
    size_t added = RecordQueueInsert(out, &insertion, 1);
    for (FanotifySource::HeldRemoval& other : source.removedLater)
        if (other.listedAt >= removal.listedAt)
            other.listedAt += added;
}

// Takes the held-back removal at `index` out of the list and its index.
FanotifySource::HeldRemoval TakeHeld(FanotifySource& source, size_t index)
{
    std::vector<FanotifySource::HeldRemoval>& held = source.removedLater;
    FanotifySource::HeldRemoval removal = std::move(held[index]);
    held.erase(held.begin() + (long)index);
    auto found = source.heldBySlot.find(removal.slot);
    if (found != source.heldBySlot.end() && found->second == index)
        source.heldBySlot.erase(found);
    // The ones after it moved up by one.
    if (index < held.size()) {
        source.heldBySlot.clear();
        for (size_t i = 0; i < held.size(); i++)
            source.heldBySlot[held[i].slot] = i;
    }
    return removal;
}

// Lists the held-back removal at `index`, after those of the directories
// below it: they were emptied first.
void ListHeldRemoval(FanotifySource& source, size_t index, RecordQueue& out)
{
    std::vector<FanotifySource::HeldRemoval>& held = source.removedLater;
    for (size_t i = held.size(); i-- > index + 1;) {
        if (TreeIsWithin(source.tree, held[i].slot, held[index].slot))
            ListRemoval(source, TakeHeld(source, i), out);
    }
    ListRemoval(source, TakeHeld(source, index), out);
}

// The index of the held-back removal of the directory in `slot`, -1 when
// none: one whose slot was freed meanwhile waits for the stream's end.
long HeldAt(const FanotifySource& source, int slot)
{
    auto found = source.heldBySlot.find(slot);
    if (found == source.heldBySlot.end())
        return -1;
    return TreeSerial(source.tree, slot) == source.removedLater[found->second].serial ? (long)found->second : -1;
}

// A place as one string: a name never holds '/', so it ends the name.
std::string PlaceOf(const std::string& dirHandle, const std::string& name)
{
    return name + '/' + dirHandle;
}

void IndexHeldPlace(FanotifySource& source, int slot)
{
    const TreeNode& node = source.tree.nodes[slot];
    if (node.parent >= 0)
        source.heldByPlace.emplace(PlaceOf(source.handleOfSlot[node.parent], node.name), slot);
}

} // namespace

void RemoveLater(FanotifySource& source, int slot, const RecordQueue& out)
{
    source.removedLater.push_back({slot, TreeSerial(source.tree, slot), 0, RecordQueue()});
    source.heldBySlot[slot] = source.removedLater.size() - 1;
    IndexHeldPlace(source, slot);
    NoteRemoval(source, source.removedLater.back(), out);
}

void HeldMoved(FanotifySource& source, int slot)
{
    if (!source.removedLater.empty() && HeldAt(source, slot) >= 0)
        IndexHeldPlace(source, slot);
}

void RemovalsBefore(FanotifySource& source, uint64_t mask, const EventEntries& entries, RecordQueue& out)
{
    // The held directories whose name the event takes again, found by their
    // place (one kept there may be stale: each is checked), and those below
    // a directory it removes.
    std::vector<int> due;
    for (const Entry* entry : {&entries.where, &entries.from, &entries.to}) {
        if (!entry->present || !entry->hasName)
            continue;
        auto places = source.heldByPlace.equal_range(PlaceOf(entry->handle, entry->name));
        for (auto place = places.first; place != places.second; ++place)
            if (HeldAt(source, place->second) >= 0 && NameTakenAgain(source, place->second, entries))
                due.push_back(place->second);
    }
    int removed = NO_SLOT;
    if ((mask & FAN_DELETE) && (mask & FAN_ONDIR) && entries.child.present)
        removed = SlotOfHandle(source, entries.child.handle);
    const DirectoryTree& tree = source.tree;
    std::vector<int> pending;
    if (removed != NO_SLOT)
        pending.push_back(removed);
    for (size_t visited = 0; !pending.empty() && visited <= tree.nodes.size(); visited++) {
        int slot = pending.back();
        pending.pop_back();
        if (HeldAt(source, slot) >= 0)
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
            long at = HeldAt(source, due[i]);
            if (at > latestAt) {
                latest = i;
                latestAt = at;
            }
        }
        if (latestAt < 0)
            break; // listed already, below another
        due.erase(due.begin() + (long)latest);
        ListHeldRemoval(source, (size_t)latestAt, out);
    }
}

void RemovalsAfter(FanotifySource& source, const EventEntries& entries, const RecordQueue& out)
{
    const DirectoryTree& tree = source.tree;
    for (const Entry* entry : {&entries.where, &entries.from, &entries.to}) {
        int known = entry->present ? SlotOfHandle(source, entry->handle) : NO_SLOT;
        // The held directories it lies in, itself included. A slot freed
        // meanwhile may hold another directory: its record stays.
        for (size_t steps = 0; known >= 0 && steps <= tree.nodes.size(); steps++) {
            long at = HeldAt(source, known);
            if (at >= 0)
                NoteRemoval(source, source.removedLater[(size_t)at], out);
            known = tree.nodes[known].parent;
        }
    }
}

void ListHeldRemovals(FanotifySource& source, RecordQueue& out)
{
    // All in one pass over the records rather than one insertion each: the
    // last held back goes first, so one below another comes before it where
    // both go at one place.
    std::vector<FanotifySource::HeldRemoval>& held = source.removedLater;
    std::vector<size_t> order;
    for (size_t i = held.size(); i-- > 0;) {
        ForgetHeld(source, held[i]);
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&held](size_t a, size_t b) { return held[a].listedAt < held[b].listedAt; });
    std::vector<RecordInsertion> insertions;
    for (size_t i : order)
        insertions.push_back({held[i].listedAt, &held[i].record});
    RecordQueueInsert(out, insertions.data(), insertions.size());
    held.clear();
    source.heldBySlot.clear();
}
