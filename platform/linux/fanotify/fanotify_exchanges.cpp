// Two names exchanged in one step (renameat2 with RENAME_EXCHANGE). The
// kernel tells of it as two renames, one per object, each moving to the
// other's name, queued one right after the other by the exchanging process
// while it holds both directories: nothing else of that process comes
// between them, and no other process changes either name meanwhile. A move
// there and back is the same object twice.
//
// Here the second half is told from a rename that follows: the translation
// lists the first half as the rename it looks like and the second as its
// new name added, with everything a directory holds, so that the lines
// applied in order give both names their new items, as the inotify source
// lists an exchange. A kept directory that a rename replaced, which is not
// an exchange partner, is forgotten here too.
#include "fanotify_exchanges.h"

#include "fanotify_handles.h"

namespace fanotify {

namespace {

bool SamePlace(const HandleRecord& record, const HandleRecord& place)
{
    return record.present && record.hasName && record.handle == place.handle && record.name == place.name;
}

// True when the event `records` of another process takes or frees either
// name of the first half: a rename that follows is no longer its pair.
bool NamesEitherPlace(const ExchangeFirstHalf& first, uint64_t mask, const EventRecords& records)
{
    if (!(mask & (FAN_CREATE | FAN_DELETE | FAN_RENAME)))
        return false;
    for (const HandleRecord* record : {&records.where, &records.from, &records.to})
        if (SamePlace(*record, first.from) || SamePlace(*record, first.to))
            return true;
    return false;
}

} // namespace

void NotePossibleFirstHalf(ExchangeFirstHalf& first, int32_t pid, const EventRecords& event, bool fromInside)
{
    first.present = true;
    first.pid = pid;
    first.child = event.child.handle;
    first.from = event.from;
    first.to = event.to;
    first.fromInside = fromInside;
}

bool IsSecondHalf(ExchangeFirstHalf& first, const fanotify_event_metadata& event, const EventRecords& records)
{
    if (!first.present)
        return false;
    if (event.pid != first.pid) {
        if (NamesEitherPlace(first, event.mask, records))
            first.present = false;
        return false;
    }
    first.present = false;
    return (event.mask & FAN_RENAME) && records.child.present && records.child.handle != first.child &&
           SamePlace(records.from, first.to) && SamePlace(records.to, first.from);
}

void ForgetFirstHalf(ExchangeFirstHalf& first)
{
    first.present = false;
}

void ForgetReplaced(KnownDirectories& directories, const FileSystemMarks& marks, int parent, const std::string& name,
                    const std::string& child)
{
    int there = TreeFindChild(directories.tree, parent, name);
    // An exchange partner stays: it takes the old name with the second half.
    if (there != NO_SLOT && directories.handleOfSlot[there] != child &&
        ObjectGone(marks, directories.handleOfSlot[there]))
        ForgetDirectory(directories, there);
}

} // namespace fanotify
