// Two names exchanged in one step (renameat2 with RENAME_EXCHANGE). The
// kernel tells of it as two renames, one per object, each moving to the
// other's name, queued one right after the other by the exchanging process
// while it holds both directories: nothing else of that process comes
// between them, and no other process changes either name meanwhile. A move
// there and back is the same object twice.
//
// The first half is listed as the rename it looks like; the second is
// listed as its new name added, with everything a directory holds, so that
// the lines applied in order give both names their new items, as the
// inotify source lists an exchange.
#include "fanotify_source.h"

namespace {

bool SamePlace(const Entry& entry, const Entry& place)
{
    return entry.present && entry.hasName && entry.handle == place.handle && entry.name == place.name;
}

// True when the event `entries` of another process takes or frees either
// name of the first half: a rename that follows is no longer its pair.
bool NamesEitherPlace(const FanotifySource::FirstHalf& first, uint64_t mask, const EventEntries& entries)
{
    if (!(mask & (FAN_CREATE | FAN_DELETE | FAN_RENAME)))
        return false;
    for (const Entry* entry : {&entries.where, &entries.from, &entries.to})
        if (SamePlace(*entry, first.from) || SamePlace(*entry, first.to))
            return true;
    return false;
}

} // namespace

void NoteFirstHalf(FanotifySource& source, int32_t pid, const EventEntries& event, bool fromInside)
{
    FanotifySource::FirstHalf& first = source.firstHalf;
    first.present = true;
    first.pid = pid;
    first.child = event.child.handle;
    first.from = event.from;
    first.to = event.to;
    first.fromInside = fromInside;
}

bool IsSecondHalf(FanotifySource& source, const fanotify_event_metadata& event, const EventEntries& entries)
{
    FanotifySource::FirstHalf& first = source.firstHalf;
    if (!first.present)
        return false;
    if (event.pid != first.pid) {
        if (NamesEitherPlace(first, event.mask, entries))
            first.present = false;
        return false;
    }
    first.present = false;
    return (event.mask & FAN_RENAME) && entries.child.present && entries.child.handle != first.child &&
           SamePlace(entries.from, first.to) && SamePlace(entries.to, first.from);
}

void ForgetReplaced(FanotifySource& source, int parent, const std::string& name, const std::string& child)
{
    int there = TreeFindChild(source.tree, parent, name);
    // An exchange partner stays: it takes the old name with the second half.
    if (there != NO_SLOT && source.handleOfSlot[there] != child && Gone(source, source.handleOfSlot[there]))
        ForgetDirectory(source, there);
}

void SecondHalfListed(FanotifySource& source, const EventEntries& event, int fromSlot, int toSlot, bool isDirectory,
                      RecordQueue& out)
{
    const FanotifySource::FirstHalf& first = source.firstHalf;
    int known = event.child.present ? SlotOfHandle(source, event.child.handle) : NO_SLOT;
    if (toSlot != NO_SLOT) {
        // The first half listed the rename: this item now takes the old name.
        if (NameWanted(source, isDirectory))
            Emit(source, out, FILE_ACTION_ADDED, toSlot, event.to.name);
        if (isDirectory)
            DirectoryArrived(source, event.child, toSlot, event.to.name, true, out);
    } else if (isDirectory && known != NO_SLOT) {
        MoveOutside(source, known);
    }
    if (fromSlot == NO_SLOT || first.fromInside)
        return;
    // An item from outside or from a name left out took this name first,
    // listed as added over the one still there: that one leaves, and the
    // newcomer is listed afresh.
    int newcomer = SlotOfHandle(source, first.child);
    bool newcomerIsDirectory = newcomer != NO_SLOT && InTree(source, newcomer);
    if (NameWanted(source, isDirectory))
        Emit(source, out, FILE_ACTION_REMOVED, fromSlot, event.from.name);
    if (NameWanted(source, newcomerIsDirectory))
        Emit(source, out, FILE_ACTION_ADDED, fromSlot, event.from.name);
    if (newcomerIsDirectory)
        ListMovedIn(source, newcomer, out);
}
