// The inotify change source: start and stop, the watch of the watched
// directory's own end, and the translation of inotify's events into change
// records. An event is classified by its kind, then handled by one short
// function per kind. The watches and the kept tree are in inotify_watches,
// the pairing of moves in inotify_moves, the directories' identity on disk
// in inotify_identity.
#include "inotify_source.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "change_filter.h"
#include "change_source.h"
#include "errno_table.h"
#include "inotify_identity.h"
#include "inotify_kind.h"
#include "open_files.h"
#include "own_working_directory.h"

namespace inotify {

namespace {

// Events that change the names in a directory: each needs its lock.
const uint32_t NAME_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

enum class EventKind {
    Overflowed,    // the kernel's queue overflowed
    OnParent,      // on the watched directory's parent
    RootMoved,     // the watched directory itself moved
    WatchDropped,  // the kernel dropped a watch
    DirectoryGone, // a watched directory itself deleted
    Unmounted,     // the file system of a watched directory left the system
    Malformed,     // an entry's event without a proper entry name
    Created,
    Deleted,
    MovedOut, // a first half
    MovedIn,  // a second half, or a move in from a place not watched
    Changed,  // written or attributes changed
    Other,
};

InotifySource& Of(ChangeSource* source)
{
    return *static_cast<InotifySource*>(static_cast<void*>(source));
}

const InotifySource& Of(const ChangeSource* source)
{
    return *static_cast<const InotifySource*>(static_cast<const void*>(source));
}

// What each watch asks inotify for.
uint32_t WatchMaskFor(DWORD filter)
{
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (FilterWantsWrites(filter))
        mask |= IN_MODIFY;
    if (FilterWantsAttributes(filter))
        mask |= IN_ATTRIB;
    return mask;
}

EventKind Classify(const InotifySource& source, const inotify_event& event, const std::string& name)
{
    uint32_t mask = event.mask;
    if (mask & IN_Q_OVERFLOW)
        return EventKind::Overflowed;
    if (source.parentWd >= 0 && event.wd == source.parentWd)
        return EventKind::OnParent;
    if (mask & IN_IGNORED)
        return EventKind::WatchDropped;
    if (mask & IN_UNMOUNT)
        return EventKind::Unmounted;
    if ((mask & IN_MOVE_SELF) && SlotOfWd(source.watches, event.wd) == ROOT_SLOT)
        return EventKind::RootMoved;
    if (mask & IN_DELETE_SELF)
        return EventKind::DirectoryGone;
    if (!IsEntryName(name))
        return EventKind::Malformed;
    if (mask & IN_CREATE)
        return EventKind::Created;
    if (mask & IN_DELETE)
        return EventKind::Deleted;
    if (mask & IN_MOVED_FROM)
        return EventKind::MovedOut;
    if (mask & IN_MOVED_TO)
        return EventKind::MovedIn;
    if (mask & (IN_MODIFY | IN_ATTRIB))
        return EventKind::Changed;
    return EventKind::Other;
}

void EndWatch(InotifySource& source, RecordQueue& out)
{
    FlushAllMoves(source.pairing, source.watches, out);
    source.rootGone = true;
    RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
}

// The kernel tells of a directory's own deletion only once the last
// descriptor on it is closed, and we hold one: its parent's removal events
// are what show that the watched directory is gone. The watched directory
// may move to another parent first, so its own moves are watched too, and
// the parent's watch follows it.
void WatchParent(InotifySource& source, int rootFd)
{
    InotifyWatches& watches = source.watches;
    int wd = inotify_add_watch(watches.inotifyFd.Get(), ProcPathOf(rootFd, "/..").text,
                               IN_DELETE | IN_ONLYDIR | IN_MASK_ADD);
    // The root of the file system is its own parent.
    if (wd >= 0 && SlotOfWd(watches, wd) == NO_SLOT)
        source.parentWd = wd;
    inotify_add_watch(watches.inotifyFd.Get(), ProcPathOf(rootFd).text, IN_MOVE_SELF | IN_MASK_ADD);
}

// True once the watched directory was deleted. A root opened again is gone
// too once it is no longer the directory watched (its mount went).
bool RootDeleted(const InotifyWatches& watches)
{
    if (watches.rootFd >= 0)
        return OpenDirectoryDeleted(watches.rootFd);
    UniqueFd fd = OpenRoot(watches);
    if (!fd.Valid())
        return errno == ENOENT || errno == ENOTDIR;
    return OpenDirectoryDeleted(fd.Get());
}

// The watched directory moved: its new parent is watched instead of the old
// one. A deletion there before that watch is caught by the look below.
void RootMoved(InotifySource& source, RecordQueue& out)
{
    int oldWd = source.parentWd;
    source.parentWd = -1;
    UniqueFd reopened;
    if (source.watches.rootFd < 0)
        reopened = OpenRoot(source.watches);
    int rootFd = reopened.Valid() ? reopened.Get() : source.watches.rootFd;
    if (rootFd >= 0)
        WatchParent(source, rootFd);
    reopened.Reset();
    if (oldWd >= 0 && oldWd != source.parentWd)
        inotify_rm_watch(source.watches.inotifyFd.Get(), oldWd);
    if (RootDeleted(source.watches))
        EndWatch(source, out);
}

// An event on the watched directory's parent: only its end matters.
void ParentChanged(InotifySource& source, const inotify_event& event, RecordQueue& out)
{
    if (event.mask & IN_IGNORED)
        source.parentWd = -1;
    else if ((event.mask & IN_DELETE) && (event.mask & IN_ISDIR) && RootDeleted(source.watches))
        EndWatch(source, out);
}

void KernelQueueOverflowed(InotifySource& source, RecordQueue& out)
{
    FlushAllMoves(source.pairing, source.watches, out);
    RecordQueueMark(out, RECORD_MARK_OVERFLOW);
    // Directories made while events were lost may lack their watch.
    source.watches.rescanNeeded = source.watches.subtree;
}

// The kernel dropped a watch: its directory was deleted or left the file
// system.
void WatchDropped(InotifySource& source, int slot, RecordQueue& out)
{
    if (slot == ROOT_SLOT) {
        EndWatch(source, out);
        return;
    }
    // A directory moved out of it, found elsewhere by a walk, is listed
    // there before its old place goes.
    FlushMovesWithin(source.pairing, source.watches, slot, out);
    DropWatches(source.watches, slot, false);
}

// The file system of the directory `slot` was unmounted, which uncovers the
// directory it was mounted on. The mount point is listed as replaced, as a
// directory moved over it: removed with all it held, then added with all the
// uncovered directory holds, which is watched from now on. Every directory
// of that file system tells of the unmount; the first one handles it, and
// the others are no longer kept.
void FileSystemUnmounted(InotifySource& source, int slot, RecordQueue& out)
{
    InotifyWatches& watches = source.watches;
    int top = MountPointOf(watches, slot);
    if (top == ROOT_SLOT) {
        EndWatch(source, out);
        return;
    }
    int parent = watches.tree.nodes[top].parent;
    std::string name = watches.tree.nodes[top].name;
    DropWatches(watches, top, true);
    TreeForgetListed(watches.tree, parent, name);
    if (FilterWantsNames(watches.filter, true)) {
        TreeAppendRecord(watches.tree, out, FILE_ACTION_REMOVED, parent, name);
        TreeAppendRecord(watches.tree, out, FILE_ACTION_ADDED, parent, name);
    }
    WatchNewDirectory(watches, parent, name, true, out);
}

// An item appeared as `name` in `slot`, made there or moved in from a
// place not watched. Everything already in a new directory is listed too:
// it became part of the tree, and nothing in it was listed before.
void Added(InotifyWatches& watches, int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    if (TreeListedByWalk(watches.tree, slot, name))
        return;
    if (FilterWantsNames(watches.filter, isDirectory))
        TreeAppendRecord(watches.tree, out, FILE_ACTION_ADDED, slot, name);
    if (isDirectory && watches.subtree)
        WatchNewDirectory(watches, slot, name, true, out);
}

void Removed(InotifyWatches& watches, int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    TreeForgetListed(watches.tree, slot, name);
    if (isDirectory)
        ForgetLeftOutName(watches, slot, name);
    if (FilterWantsNames(watches.filter, isDirectory))
        TreeAppendRecord(watches.tree, out, FILE_ACTION_REMOVED, slot, name);
}

// An event in the kept directory `slot`, once what it waited for is known.
void HandleInDirectory(InotifySource& source, EventKind kind, int slot, size_t pending, const inotify_event& event,
                       const std::string& name, RecordQueue& out)
{
    bool isDirectory = (event.mask & IN_ISDIR) != 0;
    switch (kind) {
    case EventKind::WatchDropped: WatchDropped(source, slot, out); break;
    case EventKind::DirectoryGone:
        // Below the root, the watch's end (IN_IGNORED) follows and drops it.
        if (slot == ROOT_SLOT)
            EndWatch(source, out);
        break;
    case EventKind::Unmounted: FileSystemUnmounted(source, slot, out); break;
    case EventKind::Created: Added(source.watches, slot, name, isDirectory, out); break;
    case EventKind::Deleted: Removed(source.watches, slot, name, isDirectory, out); break;
    case EventKind::MovedOut: HoldFirstHalf(source.pairing, source.watches, slot, event, name); break;
    case EventKind::MovedIn:
        if (pending < source.pairing.moves.size())
            PairSecondHalf(source.pairing, source.watches, pending, slot, name, isDirectory, out);
        else
            HoldArrival(source.pairing, source.watches, slot, event, name, out);
        break;
    case EventKind::Changed: TreeAppendRecord(source.watches.tree, out, FILE_ACTION_MODIFIED, slot, name); break;
    case EventKind::Overflowed:
    case EventKind::OnParent:
    case EventKind::RootMoved:
    case EventKind::Malformed:
    case EventKind::Other: break;
    }
}

void HandleEvent(InotifySource& source, const inotify_event& event, const std::string& name, RecordQueue& out)
{
    if (source.rootGone)
        return;
    EventKind kind = Classify(source, event, name);
    if (kind == EventKind::Overflowed) {
        KernelQueueOverflowed(source, out);
        return;
    }
    if (kind == EventKind::OnParent) {
        ParentChanged(source, event, out);
        return;
    }
    if (kind == EventKind::RootMoved) {
        RootMoved(source, out);
        return;
    }
    MovePairing& pairing = source.pairing;
    NoteEventRead(pairing, event);
    int slot = SlotOfWd(source.watches, event.wd);
    if (pairing.arrival.valid && ExchangedAcrossEdge(pairing, source.watches, slot, event, name, out))
        return;
    if (slot == NO_SLOT)
        return;
    size_t pending = (event.mask & IN_MOVED_TO) ? FindFirstHalf(pairing, event.cookie) : pairing.moves.size();
    bool paired = pending < pairing.moves.size();
    // A later change of names in a directory a move left shows that its
    // second half is not coming: it left the tree.
    // The events held back inside a directory flushed are handled again
    // first, and may hold this move's first half.
    if ((event.mask & NAME_EVENTS) && !pairing.moves.empty()) {
        FlushMovesFrom(pairing, source.watches, slot, paired, event.cookie, out);
        pending = (event.mask & IN_MOVED_TO) ? FindFirstHalf(pairing, event.cookie) : pairing.moves.size();
        paired = pending < pairing.moves.size();
    }
    if (!paired && WaitsForMove(pairing, source.watches.tree, event, slot)) {
        DeferUntilMoveKnown(pairing, event, name);
        return;
    }
    // A second half into a directory moving waits with its first half, so
    // that both come after the moves held back before them.
    if (paired && WaitsForMove(pairing, source.watches.tree, event, slot)) {
        DeferFirstHalf(pairing, source.watches, pending);
        DeferUntilMoveKnown(pairing, event, name);
        return;
    }
    HandleInDirectory(source, kind, slot, pending, event, name, out);
}

// Watches the root and, with the subtree, everything below it, on the
// calling thread.
InotifySource* StartOnThisThread(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion,
                                 DWORD* error)
{
    std::unique_ptr<InotifySource> source(new InotifySource());
    source->pairing.handler = source.get();
    source->pairing.stream = &source->stream;
    InotifyWatches& watches = source->watches;
    watches.rootFd = rootFd;
    watches.rootAt = rootFd;
    watches.subtree = subtree != FALSE;
    watches.filter = filter;
    watches.mask = WatchMaskFor(filter);
    watches.exclusion = exclusion;
    watches.inotifyFd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    source->stream.inotifyFd = watches.inotifyFd.Get();
    watches.stream = &source->stream;
    if (!watches.inotifyFd.Valid() || !WatchRoot(watches)) {
        *error = Win32ErrorOf(errno, ErrnoUse::Watch);
        return nullptr;
    }
    WatchParent(*source, rootFd);
    RecordQueue unused;
    if (watches.subtree && !WatchBelowRoot(watches, unused)) {
        // Never a partial watch that looks like a whole one.
        bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
        *error = outOfDescriptors ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_QUOTA;
        return nullptr;
    }
    return source.release();
}

// The walk runs on a thread of its own, whose working directory it may
// move freely; the caller's is never touched.
ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error)
{
    InotifySource* source = nullptr;
    std::thread walker;
    try {
        walker = std::thread([&] {
            TakeOwnWorkingDirectory();
            source = StartOnThisThread(rootFd, subtree, filter, exclusion, error);
        });
    } catch (const std::system_error&) {
        source = StartOnThisThread(rootFd, subtree, filter, exclusion, error);
    }
    if (walker.joinable())
        walker.join();
    return static_cast<ChangeSource*>(static_cast<void*>(source));
}

void Stop(ChangeSource* source)
{
    delete &Of(source);
}

int Descriptor(const ChangeSource* source)
{
    return Of(source).watches.inotifyFd.Get();
}

// Malformed or stale events are dropped. The events are kept as a stream:
// a move may read ahead in it, and read more from the kernel's queue into
// it, which is translated in the same call.
void Translate(ChangeSource* kept, const void* events, size_t length, RecordQueue& out)
{
    InotifySource& source = Of(kept);
    StreamStart(source.stream, events, length);
    inotify_event event;
    std::string name;
    while (StreamNext(source.stream, &event, &name))
        HandleEvent(source, event, name, out);
    StreamClear(source.stream);
}

SourceClock::time_point Deadline(const ChangeSource* source)
{
    return MovesDeadline(Of(source).pairing);
}

// A first half whose second half did not come in time was a move out of
// the tree.
void DeadlinePassed(ChangeSource* kept, SourceClock::time_point now, RecordQueue& out)
{
    InotifySource& source = Of(kept);
    FlushOverdueMoves(source.pairing, source.watches, now, out);
}

// Names listed by walks are settled; a rescan asked for by lost events is
// made.
void Drained(ChangeSource* kept, RecordQueue& out)
{
    InotifySource& source = Of(kept);
    FlushAllMoves(source.pairing, source.watches, out);
    WatchesDrained(source.watches);
    if (source.watches.rescanNeeded && !source.rootGone) {
        source.watches.rescanNeeded = false;
        if (!WatchBelowRoot(source.watches, out))
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
    }
}

// Walks of new directories run on the reader's threads too, and add their
// watches more cheaply from a working directory of the thread's own.
void PrepareThread()
{
    TakeOwnWorkingDirectory();
}

} // namespace

void InotifySource::HandleAgain(const inotify_event& event, const std::string& name, RecordQueue& out)
{
    HandleEvent(*this, event, name, out);
}

void InotifySource::ListArrival(int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    Added(watches, slot, name, isDirectory, out);
}

} // namespace inotify

// The source starts on the root open as `rootFd`, then lets it go: from
// then on it opens the root again from `parentFd` whenever it needs it.
ChangeSource* StartInotifyReopening(int rootFd, int parentFd, const std::string& name, BOOL subtree, DWORD filter,
                                    const PathExclusion& exclusion, DWORD* error)
{
    struct stat status;
    if (fstat(rootFd, &status) != 0) {
        *error = Win32ErrorOf(errno, ErrnoUse::Watch);
        return nullptr;
    }
    ChangeSource* started = inotify::Start(rootFd, subtree, filter, exclusion, error);
    if (started == nullptr)
        return nullptr;
    inotify::InotifyWatches& watches = inotify::Of(started).watches;
    watches.rootFd = -1;
    watches.rootAt = parentFd;
    watches.rootName = name;
    watches.rootDevice = status.st_dev;
    watches.rootInode = status.st_ino;
    return started;
}

const ChangeSourceKind INOTIFY_SOURCE = {
    "inotify",
    inotify::Start,
    inotify::Stop,
    inotify::Descriptor,
    inotify::Translate,
    inotify::Deadline,
    inotify::DeadlinePassed,
    inotify::Drained,
    inotify::PrepareThread,
    nullptr,
    nullptr,
};
