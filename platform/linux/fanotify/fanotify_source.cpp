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
// Refused (so that the inotify tree takes over) without CAP_SYS_ADMIN, on a
// kernel without rename events (before 5.17), and when a file system below
// the watched directory cannot be marked (one without file handles).
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fanotify_kind.h"
#include "fanotify_source.h"

namespace {

const unsigned INIT_FLAGS = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                            FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID;

// The slot of a directory of the tree as of the event at `at`, NO_SLOT for
// one outside it or not known.
int SlotOf(FanotifySource& source, const std::string& handle, size_t at)
{
    int slot = NO_SLOT;
    return Resolve(source, handle, at, &slot) == Placed::INSIDE ? slot : NO_SLOT;
}

bool IsRoot(const FanotifySource& source, const Entry& entry)
{
    return entry.present && entry.handle == source.handleOfSlot[ROOT_SLOT];
}

} // namespace

// A directory entered the tree as `name` in `parent`; one moved in (from
// outside, or from a name left out) is listed with what it holds. One the
// program leaves out stays out of the tree.
void DirectoryArrived(FanotifySource& source, const Entry& child, int parent, const std::string& name, bool movedIn,
                      RecordQueue& out)
{
    if (!child.present)
        return;
    ForgetLeftOut(source, child.handle);
    if (LeaveOutIfExcluded(source, child.handle, parent, name))
        return;
    int slot = SlotOfHandle(source, child.handle);
    if (slot == NO_SLOT) {
        slot = NewSlot(source, parent, name, child.handle);
    } else {
        // No directory moves below itself; a damaged stream may say so.
        if (TreeIsWithin(source.tree, parent, slot))
            return;
        TreeMove(source.tree, slot, parent, name);
        HeldMoved(source, slot);
        if (!movedIn)
            ReviewMoved(source, slot);
    }
    if (movedIn) {
        // What lay below it may be known as outside.
        ForgetOutside(source);
        ListMovedIn(source, slot, out);
    }
}

namespace {

void Renamed(FanotifySource& source, const fanotify_event_metadata& metadata, const EventEntries& event, size_t at,
             bool secondHalf, RecordQueue& out)
{
    bool isDirectory = (metadata.mask & FAN_ONDIR) != 0;
    const Entry& from = event.from;
    const Entry& to = event.to;
    const Entry& child = event.child;
    if (!from.present || !to.present || !IsEntryName(from.name) || !IsEntryName(to.name))
        return;
    if (IsRoot(source, child)) {
        // The watched directory itself moved: it stays the root, in another
        // directory maybe.
        HolderChanged(source, to.handle);
        return;
    }
    int fromSlot = SlotOf(source, from.handle, at);
    int toSlot = SlotOf(source, to.handle, at);
    if (child.present && (fromSlot != NO_SLOT || toSlot != NO_SLOT || source.moved.count(child.handle)))
        NoteRename(source, event);
    if (secondHalf) {
        SecondHalfListed(source, event, fromSlot, toSlot, isDirectory, out);
        return;
    }
    if (child.present && (fromSlot != NO_SLOT || toSlot != NO_SLOT))
        NoteFirstHalf(source, metadata.pid, event, fromSlot != NO_SLOT && !Excluded(source, fromSlot, from.name));
    bool wanted = NameWanted(source, isDirectory);
    // An item that left a directory brought into view before the walk of
    // that directory read it was never listed there.
    bool listed = fromSlot == NO_SLOT || TreeForgetListed(source.tree, fromSlot, from.name);
    if (fromSlot != NO_SLOT && toSlot != NO_SLOT) {
        if (wanted) {
            if (!listed)
                Emit(source, out, FILE_ACTION_ADDED, fromSlot, from.name);
            Emit(source, out, FILE_ACTION_RENAMED_OLD_NAME, fromSlot, from.name);
            Emit(source, out, FILE_ACTION_RENAMED_NEW_NAME, toSlot, to.name);
        }
        if (isDirectory && child.present)
            ForgetReplaced(source, toSlot, to.name, child.handle);
        // One never listed there, or from a name left out, comes with what it holds.
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name, !listed || Excluded(source, fromSlot, from.name), out);
    } else if (fromSlot != NO_SLOT) {
        if (wanted)
            Emit(source, out, FILE_ACTION_REMOVED, fromSlot, from.name);
        if (child.present)
            ForgetLeftOut(source, child.handle);
        int known = child.present ? SlotOfHandle(source, child.handle) : NO_SLOT;
        if (isDirectory && known != NO_SLOT)
            MoveOutside(source, known);
    } else if (toSlot != NO_SLOT) {
        if (!TreeListedByWalk(source.tree, toSlot, to.name) && wanted)
            Emit(source, out, FILE_ACTION_ADDED, toSlot, to.name);
        if (isDirectory && child.present)
            ForgetReplaced(source, toSlot, to.name, child.handle);
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name, true, out);
    }
}

// The watched directory's own entry changed: only its deletion matters,
// which ends the watch.
void RootChanged(FanotifySource& source, uint64_t mask, RecordQueue& out)
{
    struct stat status;
    if ((mask & FAN_DELETE) && fstat(source.rootFd, &status) == 0 && status.st_nlink == 0) {
        source.rootGone = true;
        RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
    }
}

void Changed(FanotifySource& source, uint64_t mask, const EventEntries& event, size_t at, RecordQueue& out)
{
    const Entry& where = event.where;
    const Entry& child = event.child;
    if (!where.present || !where.hasName)
        return;
    bool isDirectory = (mask & FAN_ONDIR) != 0;
    if (IsRoot(source, child)) {
        RootChanged(source, mask, out);
        return;
    }
    int slot = NO_SLOT;
    Placed placed = Resolve(source, where.handle, at, &slot);
    if (placed == Placed::OUTSIDE_NOW)
        IgnoreOutside(source, where.handle);
    if (placed != Placed::INSIDE)
        return;
    const std::string* name = &where.name;
    if (*name == ".") {
        // A change of a directory itself: listed as an entry of its parent.
        // Nothing else is done with it, as its name is read from the kept
        // tree, which must not grow (and move) meanwhile.
        mask &= FAN_MODIFY | FAN_ATTRIB;
        if (slot == ROOT_SLOT || mask == 0)
            return;
        name = &source.tree.nodes[slot].name;
        slot = source.tree.nodes[slot].parent;
        if (slot < 0)
            return;
    }
    if (!IsEntryName(*name))
        return;
    if (!source.subtree && slot != ROOT_SLOT)
        return;
    bool wanted = NameWanted(source, isDirectory);
    if (mask & FAN_CREATE) {
        if (!TreeListedByWalk(source.tree, slot, *name) && wanted)
            Emit(source, out, FILE_ACTION_ADDED, slot, *name);
        if (isDirectory)
            DirectoryArrived(source, child, slot, *name, false, out);
    }
    if (mask & (FAN_MODIFY | FAN_ATTRIB))
        Emit(source, out, FILE_ACTION_MODIFIED, slot, *name);
    if (mask & FAN_DELETE) {
        if (isDirectory && child.present)
            ForgetLeftOut(source, child.handle);
        int known = child.present ? SlotOfHandle(source, child.handle) : NO_SLOT;
        bool kept = isDirectory && known != NO_SLOT && known != ROOT_SLOT;
        if ((mask & FAN_CREATE) && kept) {
            // One process made and removed it before the creation was read:
            // what happened in it meanwhile comes later in the stream.
            RemoveLater(source, known, out);
            return;
        }
        if (!source.moved.empty())
            NoteDeletion(source, event);
        TreeForgetListed(source.tree, slot, *name);
        if (wanted)
            Emit(source, out, FILE_ACTION_REMOVED, slot, *name);
        if (kept)
            ForgetDirectory(source, known);
    }
}

void HandleEvent(FanotifySource& source, const fanotify_event_metadata& event, size_t at, RecordQueue& out)
{
    if (event.mask & FAN_Q_OVERFLOW) {
        source.firstHalf.present = false;
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    // Kept in the source, so their strings are not made afresh per event.
    EventEntries& entries = source.current;
    if (!ReadEvent(InfosAt(source, at, event), event.event_len - event.metadata_len, entries))
        return;
    if (!source.removedLater.empty())
        RemovalsBefore(source, event.mask, entries, out);
    bool secondHalf = source.firstHalf.present && IsSecondHalf(source, event, entries);
    if (event.mask & FAN_RENAME)
        Renamed(source, event, entries, at, secondHalf, out);
    else
        Changed(source, event.mask, entries, at, out);
    if (!source.removedLater.empty())
        RemovalsAfter(source, entries, out);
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

ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error)
{
    FanotifySource* source = new FanotifySource();
    source->rootFd = rootFd;
    source->exclusion = exclusion;
    source->subtree = subtree != FALSE;
    source->filter = filter;
    uint64_t mask = MaskFor(filter);
    std::string rootHandle;
    source->fanotifyFd.Reset(fanotify_init(INIT_FLAGS, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    bool ok = source->fanotifyFd.Valid() && HandleOf(rootFd, "", &rootHandle) &&
              MarkFileSystem(*source, rootFd, mask) && MarkMountsBelow(*source, PathOfFd(rootFd), mask);
    if (!ok) {
        delete source;
        *error = ERROR_SOURCE_TRY_NEXT;
        return nullptr;
    }
    NewSlot(*source, NO_SLOT, std::string(), rootHandle);
    FollowMounts(*source);
    UniqueFd holder(openat(rootFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (holder.Valid())
        HandleOf(holder.Get(), "", &source->holder);
    return static_cast<ChangeSource*>(static_cast<void*>(source));
}

int Descriptor(const ChangeSource* source)
{
    return Of(source).fanotifyFd.Get();
}

int PollDescriptor(const ChangeSource* source)
{
    return MountsPollDescriptor(Of(source));
}

// The events are kept as a stream while they are translated: placing a
// directory may read ahead in it, and read more from the kernel's queue
// into it, which is translated in the same call.
void Translate(ChangeSource* kept, const void* events, size_t length, RecordQueue& out)
{
    FanotifySource& source = Of(kept);
    StreamStart(source, events, length);
    fanotify_event_metadata event;
    size_t at = 0;
    while (!source.rootGone) {
        if (EventAt(source, at, &event)) {
            HandleEvent(source, event, at, out);
            at += event.event_len;
        } else if (StreamEnds(source, out)) {
            break;
        }
    }
    StreamClear(source);
}

void Drained(ChangeSource* source, RecordQueue& out)
{
    // Every creation older than the walks has been read by now.
    TreeForgetWalks(Of(source).tree);
    CheckMerges(Of(source), out);
    CheckMounts(Of(source), out);
}

} // namespace

// A rename comes as one event: nothing waits for a deadline.
const ChangeSourceKind FANOTIFY_SOURCE = {"fanotify", Start,   Stop,    Descriptor, Translate,
                                          nullptr,    nullptr, Drained, nullptr,    PollDescriptor};
