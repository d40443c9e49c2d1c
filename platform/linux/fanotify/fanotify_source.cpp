// The change source for a privileged process: one fanotify mark per file
// system covers the whole tree, whatever its size, so starting costs the
// same for ten directories or a million.
//
// The kernel names each change by the file handle of its directory and an
// entry name. Directories of the tree are kept by handle, each with its
// parent and name, and moved as the events say, so a path is always the one
// the change had when it happened. A directory first met in an event is
// placed as it stood at the moment of that event (fanotify_placement.cpp);
// one found outside the tree is remembered as such in a bounded cache, so
// changes elsewhere on the file system cost one lookup and print nothing.
//
// This file starts and stops the source and translates each event into
// records: a creation, a deletion, a change of contents or attributes, a
// rename (maybe the second half of an exchange), and a directory that came
// into the tree with what it holds.
//
// Refused (so that the inotify tree takes over) without CAP_SYS_ADMIN, on a
// kernel without rename events (before 5.17), and when a file system below
// the watched directory cannot be marked (one without file handles), unless
// started to pass such mounts over for another source to watch.
#include "fanotify_source.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "change_filter.h"
#include "fanotify_handles.h"
#include "fanotify_kind.h"
#include "fanotify_moved_in.h"
#include "fanotify_placement.h"

namespace fanotify {

namespace {

// The slot of a directory of the tree as of the event at `at`, NO_SLOT for
// one outside it or not known.
int SlotAsOfEvent(FanotifySource& source, const std::string& handle, size_t at)
{
    int slot = NO_SLOT;
    DirectoryStanding standing =
        PlaceAsOfEvent(source.stream, source.directories, source.leftOut, source.marks, handle, at, &slot);
    return standing == DirectoryStanding::INSIDE ? slot : NO_SLOT;
}

bool IsRoot(const FanotifySource& source, const HandleRecord& record)
{
    return record.present && record.handle == source.directories.handleOfSlot[ROOT_SLOT];
}

// A directory entered the tree as `name` in `parent` with the event at
// `at`; one moved in (from outside, or from a name left out) is listed with
// what it held then. One the program leaves out stays out of the tree.
void DirectoryArrived(FanotifySource& source, const HandleRecord& child, int parent, const std::string& name,
                      bool movedIn, size_t at, RecordQueue& out)
{
    if (!child.present)
        return;
    KnownDirectories& directories = source.directories;
    ForgetExcludedDirectory(source.leftOut, child.handle);
    if (LeaveOutIfExcluded(source.leftOut, directories, source.marks, child.handle, parent, name))
        return;
    int slot = SlotOfHandle(directories, child.handle);
    if (slot == NO_SLOT) {
        // Not placed since a walk passed it over: no event of its entries was listed.
        source.corrections.passedOverSince.erase(child.handle);
        slot = KeepDirectory(directories, parent, name, child.handle);
    } else {
        // No directory moves below itself; a damaged stream may say so.
        if (TreeIsWithin(directories.tree, parent, slot))
            return;
        TreeMove(directories.tree, slot, parent, name);
        HeldMoved(source.removals, directories, slot);
        if (!movedIn)
            ReviewLeftOutBelow(source.leftOut, directories, source.marks, slot);
    }
    if (movedIn) {
        // What lay below it may be known as outside.
        ForgetOutside(directories, source.marks);
        Arrival arrival{&source.stream, at, &source.corrections};
        ListMovedIn(directories, source.leftOut, source.marks, slot, &arrival, out);
    }
}

// Lists the second half of an exchange, the rename `event` between
// `fromSlot` and `toSlot` (NO_SLOT outside the tree), as its new name added,
// so that the lines replay.
void SecondHalfListed(FanotifySource& source, const EventRecords& event, int fromSlot, int toSlot, bool isDirectory,
                      size_t at, RecordQueue& out)
{
    KnownDirectories& directories = source.directories;
    const ExchangeFirstHalf& first = source.firstHalf;
    int known = event.child.present ? SlotOfHandle(directories, event.child.handle) : NO_SLOT;
    if (toSlot != NO_SLOT) {
        // The first half listed the rename: this item now takes the old name.
        if (FilterWantsNames(directories.filter, isDirectory))
            TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, toSlot, event.to.name);
        if (isDirectory)
            DirectoryArrived(source, event.child, toSlot, event.to.name, true, at, out);
    } else if (isDirectory && known != NO_SLOT) {
        MoveOutside(directories, source.marks, known);
    }
    if (fromSlot == NO_SLOT || first.fromInside)
        return;
    // An item from outside or from a name left out took this name first,
    // listed as added over the one still there: that one leaves, and the
    // newcomer is listed afresh.
    int newcomer = SlotOfHandle(directories, first.child);
    bool newcomerIsDirectory = newcomer != NO_SLOT && InTree(directories, newcomer);
    if (FilterWantsNames(directories.filter, isDirectory))
        TreeAppendRecord(directories.tree, out, FILE_ACTION_REMOVED, fromSlot, event.from.name);
    if (FilterWantsNames(directories.filter, newcomerIsDirectory))
        TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, fromSlot, event.from.name);
    if (newcomerIsDirectory) {
        Arrival arrival{&source.stream, at, &source.corrections};
        ListMovedIn(directories, source.leftOut, source.marks, newcomer, &arrival, out);
    }
}

void EntryRenamed(FanotifySource& source, const fanotify_event_metadata& metadata, const EventRecords& event,
                  size_t at, bool secondHalf, RecordQueue& out)
{
    KnownDirectories& directories = source.directories;
    bool isDirectory = (metadata.mask & FAN_ONDIR) != 0;
    const HandleRecord& from = event.from;
    const HandleRecord& to = event.to;
    const HandleRecord& child = event.child;
    if (!from.present || !to.present || !IsEntryName(from.name) || !IsEntryName(to.name))
        return;
    if (IsRoot(source, child)) {
        // The watched directory itself moved: it stays the root, in another
        // directory maybe.
        HolderChanged(directories, source.marks, to.handle);
        return;
    }
    int fromSlot = SlotAsOfEvent(source, from.handle, at);
    int toSlot = SlotAsOfEvent(source, to.handle, at);
    if (child.present && (fromSlot != NO_SLOT || toSlot != NO_SLOT || source.moved.byHandle.count(child.handle)))
        NoteRename(source.moved, event);
    if (secondHalf) {
        SecondHalfListed(source, event, fromSlot, toSlot, isDirectory, at, out);
        return;
    }
    if (child.present && (fromSlot != NO_SLOT || toSlot != NO_SLOT)) {
        bool fromInside = fromSlot != NO_SLOT && !EntryExcluded(source.leftOut, directories.tree, fromSlot, from.name);
        NotePossibleFirstHalf(source.firstHalf, metadata.pid, event, fromInside);
    }
    bool wanted = FilterWantsNames(directories.filter, isDirectory);
    // An item that left a directory brought into view before the walk of
    // that directory read it was never listed there.
    bool listed = fromSlot == NO_SLOT || TreeForgetListed(directories.tree, fromSlot, from.name);
    if (fromSlot != NO_SLOT && toSlot != NO_SLOT) {
        if (wanted) {
            if (!listed)
                TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, fromSlot, from.name);
            TreeAppendRecord(directories.tree, out, FILE_ACTION_RENAMED_OLD_NAME, fromSlot, from.name);
            TreeAppendRecord(directories.tree, out, FILE_ACTION_RENAMED_NEW_NAME, toSlot, to.name);
        }
        if (isDirectory && child.present)
            ForgetReplaced(directories, source.marks, toSlot, to.name, child.handle);
        // One never listed there, or from a name left out, comes with what it holds.
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name,
                             !listed || EntryExcluded(source.leftOut, directories.tree, fromSlot, from.name), at, out);
    } else if (fromSlot != NO_SLOT) {
        if (wanted)
            TreeAppendRecord(directories.tree, out, FILE_ACTION_REMOVED, fromSlot, from.name);
        if (child.present)
            ForgetExcludedDirectory(source.leftOut, child.handle);
        int known = child.present ? SlotOfHandle(directories, child.handle) : NO_SLOT;
        if (isDirectory && known != NO_SLOT)
            MoveOutside(directories, source.marks, known);
    } else if (toSlot != NO_SLOT) {
        if (!TreeListedByWalk(directories.tree, toSlot, to.name) && wanted)
            TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, toSlot, to.name);
        if (isDirectory && child.present)
            ForgetReplaced(directories, source.marks, toSlot, to.name, child.handle);
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name, true, at, out);
    }
}

// The watched directory's own entry changed: only its deletion matters,
// which ends the watch.
void RootChanged(FanotifySource& source, uint64_t mask, RecordQueue& out)
{
    struct stat status;
    if ((mask & FAN_DELETE) && fstat(source.marks.rootFd, &status) == 0 && status.st_nlink == 0) {
        source.rootGone = true;
        RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
    }
}

void EntryChanged(FanotifySource& source, uint64_t mask, const EventRecords& event, size_t at, RecordQueue& out)
{
    KnownDirectories& directories = source.directories;
    const HandleRecord& where = event.where;
    const HandleRecord& child = event.child;
    if (!where.present || !where.hasName)
        return;
    bool isDirectory = (mask & FAN_ONDIR) != 0;
    if (IsRoot(source, child)) {
        RootChanged(source, mask, out);
        return;
    }
    int slot = NO_SLOT;
    DirectoryStanding standing =
        PlaceAsOfEvent(source.stream, directories, source.leftOut, source.marks, where.handle, at, &slot);
    if (standing == DirectoryStanding::OUTSIDE_NOW)
        IgnoreOutside(directories, source.marks, where.handle);
    if (standing != DirectoryStanding::INSIDE)
        return;
    const std::string* name = &where.name;
    if (*name == ".") {
        // A change of a directory itself: listed as an entry of its parent.
        // Nothing else is done with it, as its name is read from the kept
        // tree, which must not grow (and move) meanwhile.
        mask &= FAN_MODIFY | FAN_ATTRIB;
        if (slot == ROOT_SLOT || mask == 0)
            return;
        name = &directories.tree.nodes[slot].name;
        slot = directories.tree.nodes[slot].parent;
        if (slot < 0)
            return;
    }
    if (!IsEntryName(*name))
        return;
    if (!directories.subtree && slot != ROOT_SLOT)
        return;
    bool wanted = FilterWantsNames(directories.filter, isDirectory);
    if (mask & FAN_CREATE) {
        if (!TreeListedByWalk(directories.tree, slot, *name) && wanted)
            TreeAppendRecord(directories.tree, out, FILE_ACTION_ADDED, slot, *name);
        if (isDirectory)
            DirectoryArrived(source, child, slot, *name, false, at, out);
    }
    if (mask & (FAN_MODIFY | FAN_ATTRIB))
        TreeAppendRecord(directories.tree, out, FILE_ACTION_MODIFIED, slot, *name);
    if (mask & FAN_DELETE) {
        if (isDirectory && child.present)
            ForgetExcludedDirectory(source.leftOut, child.handle);
        int known = child.present ? SlotOfHandle(directories, child.handle) : NO_SLOT;
        bool kept = isDirectory && known != NO_SLOT && known != ROOT_SLOT;
        if ((mask & FAN_CREATE) && kept) {
            // One process made and removed it before the creation was read:
            // what happened in it meanwhile comes later in the stream.
            HoldRemoval(source.removals, directories, known, out);
            return;
        }
        if (!source.moved.byHandle.empty())
            NoteDeletion(source.moved, event);
        TreeForgetListed(directories.tree, slot, *name);
        if (wanted)
            TreeAppendRecord(directories.tree, out, FILE_ACTION_REMOVED, slot, *name);
        if (kept)
            ForgetDirectory(directories, known);
    }
}

void TranslateEvent(FanotifySource& source, const fanotify_event_metadata& event, size_t at, RecordQueue& out)
{
    if (event.mask & FAN_Q_OVERFLOW) {
        ForgetFirstHalf(source.firstHalf);
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    // Kept in the source, so their strings are not made afresh per event.
    EventRecords& records = source.current;
    if (!ReadEventAt(source.stream, at, event, records))
        return;
    if (!source.removals.inOrder.empty())
        RemovalsBefore(source.removals, source.directories, event.mask, records, out);
    bool secondHalf = source.firstHalf.present && IsSecondHalf(source.firstHalf, event, records);
    if (event.mask & FAN_RENAME)
        EntryRenamed(source, event, records, at, secondHalf, out);
    else
        EntryChanged(source, event.mask, records, at, out);
    if (!source.removals.inOrder.empty())
        RemovalsAfter(source.removals, source.directories, records, out);
    if (!source.corrections.due.empty())
        ListCorrectionsDue(source.directories, source.leftOut, source.marks, source.stream, source.corrections, at,
                           out);
}

// At the end of the stream: false when the kernel's queue was read once
// more for a removal held back, so the stream goes on; else lists the
// removals still held back.
bool StreamEnds(FanotifySource& source, RecordQueue& out)
{
    if (source.removals.inOrder.empty())
        return true;
    // The removal came before the events were read, and what happened below
    // the directory before it: all of that is in the kernel's queue by now.
    if (ReadOnceMoreAtEnd(source.stream, source.marks.fanotifyFd.Get()))
        return false;
    ListHeldRemovals(source.removals, source.directories, out);
    return true;
}

FanotifySource& Of(ChangeSource* source)
{
    return *static_cast<FanotifySource*>(static_cast<void*>(source));
}

const FanotifySource& Of(const ChangeSource* source)
{
    return *static_cast<const FanotifySource*>(static_cast<const void*>(source));
}

void Stop(ChangeSource* source)
{
    delete &Of(source);
}

FanotifySource* StartMarks(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, bool passOver,
                           DWORD* error)
{
    FanotifySource* source = new FanotifySource();
    source->leftOut.exclusion = exclusion;
    source->directories.subtree = subtree != FALSE;
    source->directories.filter = filter;
    source->marks.passOver = passOver;
    std::string rootHandle;
    *error = MarkFileSystems(source->marks, rootFd, filter);
    if (*error == ERROR_SUCCESS && !HandleOf(rootFd, "", &rootHandle))
        *error = ERROR_SOURCE_CANNOT_PLACE;
    if (*error != ERROR_SUCCESS) {
        delete source;
        return nullptr;
    }
    KeepDirectory(source->directories, NO_SLOT, std::string(), rootHandle);
    FollowMounts(source->mounts, source->marks, source->directories);
    UniqueFd holder(openat(rootFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (holder.Valid())
        HandleOf(holder.Get(), "", &source->directories.holder);
    return source;
}

ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error)
{
    FanotifySource* source = StartMarks(rootFd, subtree, filter, exclusion, false, error);
    return static_cast<ChangeSource*>(static_cast<void*>(source));
}

int Descriptor(const ChangeSource* source)
{
    return Of(source).marks.fanotifyFd.Get();
}

int PollDescriptor(const ChangeSource* source)
{
    return MountsPollDescriptor(Of(source).mounts, Of(source).marks);
}

// The events are kept as a stream while they are translated: placing a
// directory may read ahead in it, and read more from the kernel's queue
// into it, which is translated in the same call.
void Translate(ChangeSource* kept, const void* events, size_t length, RecordQueue& out)
{
    FanotifySource& source = Of(kept);
    StreamStart(source.stream, events, length);
    fanotify_event_metadata event;
    size_t at = 0;
    while (!source.rootGone) {
        if (EventAt(source.stream, at, &event)) {
            TranslateEvent(source, event, at, out);
            at += event.event_len;
        } else if (StreamEnds(source, out)) {
            break;
        }
    }
    StreamClear(source.stream);
    DropHeldRemovals(source.removals);
    source.corrections.due.clear();
    if (!source.corrections.passedOverSince.empty())
        source.corrections.passedOverSince.clear();
}

void Drained(ChangeSource* kept, RecordQueue& out)
{
    FanotifySource& source = Of(kept);
    // Every creation older than the walks has been read by now.
    TreeForgetWalks(source.directories.tree);
    CheckMerges(source.moved, source.directories, source.leftOut, source.marks, out);
    CheckMounts(source.mounts, source.marks, source.directories, source.leftOut, out);
}

} // namespace

} // namespace fanotify

ChangeSource* StartFanotifyPassingOver(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion,
                                       std::vector<std::string>* passedOver, DWORD* error)
{
    fanotify::FanotifySource* source = fanotify::StartMarks(rootFd, subtree, filter, exclusion, true, error);
    for (size_t index = 0; source != nullptr && index < source->marks.passedOver.size(); index++)
        passedOver->push_back(source->marks.passedOver[index].path);
    return static_cast<ChangeSource*>(static_cast<void*>(source));
}

void TakeMountsPassedOver(ChangeSource* kept, std::vector<std::string>* made, std::vector<std::string>* gone)
{
    fanotify::FileSystemMarks& marks = fanotify::Of(kept).marks;
    made->swap(marks.passedOverMade);
    gone->swap(marks.passedOverGone);
    marks.passedOverMade.clear();
    marks.passedOverGone.clear();
}

// A rename comes as one event: nothing waits for a deadline.
const ChangeSourceKind FANOTIFY_SOURCE = {"fanotify", fanotify::Start, fanotify::Stop, fanotify::Descriptor,
                                          fanotify::Translate, nullptr, nullptr, fanotify::Drained, nullptr,
                                          fanotify::PollDescriptor, nullptr};
