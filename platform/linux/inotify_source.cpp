// The inotify change source: one watch per directory, the kept tree and the
// walk below it, and the translation of inotify's events into change
// records, one short function per kind of event.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "change_filter.h"
#include "change_source.h"
#include "errno_table.h"
#include "inotify_walk.h"
#include "own_working_directory.h"

namespace {

// Events that change the names in a directory: each needs its lock.
const uint32_t NAME_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The first half of a move, waiting for the second half with its cookie.
struct PendingMove {
    int slot = NO_SLOT; // the directory it left
    int fromWd = -1;
    uint32_t cookie = 0;
    bool isDirectory = false;
    int movedSlot = NO_SLOT; // the moved directory's own node, if kept
    int movedWd = -1;
    bool listed = true; // the item was listed under its old name
    std::string name;
    std::chrono::steady_clock::time_point seenAt;
};

// An event inside a directory whose move is still half known: handled once
// the move is, so that its path is the one it had when it happened.
struct DeferredEvent {
    int wd;
    uint32_t mask;
    uint32_t cookie;
    std::string name;
};

struct InotifySource : WalkedTree {
    bool rootGone = false;
    int parentWd = -1; // the watched directory's parent, for its deletion
    bool rescanNeeded = false;
    // In the order of their first halves. The kernel queues the halves of
    // one move back to back, but other events may come between them.
    std::vector<PendingMove> moves;
    size_t movesSettled = 0;
    std::vector<DeferredEvent> deferred;
    bool replayingDeferred = false;
};

InotifySource& Of(ChangeSource* source)
{
    return *static_cast<InotifySource*>(static_cast<void*>(source));
}

const InotifySource& Of(const ChangeSource* source)
{
    return *static_cast<const InotifySource*>(static_cast<const void*>(source));
}

uint32_t MaskFor(DWORD filter)
{
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (FilterWantsWrites(filter))
        mask |= IN_MODIFY;
    if (FilterWantsAttributes(filter))
        mask |= IN_ATTRIB;
    return mask;
}

void HandleEvent(InotifySource& tree, const inotify_event& event, const std::string& name, RecordQueue& out);

// Handles again, in order, the events held back while a move was half
// known; those still inside a moved directory whose move is half known
// wait again.
void ReplayDeferred(InotifySource& tree, RecordQueue& out)
{
    if (tree.replayingDeferred)
        return;
    tree.replayingDeferred = true;
    std::vector<DeferredEvent> held;
    bool progress = true;
    while (!tree.deferred.empty() && progress) {
        held.clear();
        held.swap(tree.deferred);
        size_t settled = tree.movesSettled;
        for (const DeferredEvent& entry : held) {
            inotify_event event{};
            event.wd = entry.wd;
            event.mask = entry.mask;
            event.cookie = entry.cookie;
            HandleEvent(tree, event, entry.name, out);
        }
        progress = tree.deferred.size() < held.size() || tree.movesSettled != settled;
    }
    tree.replayingDeferred = false;
}

// The second half of the move never came: the item left the tree.
void FlushMove(InotifySource& tree, const PendingMove& move, RecordQueue& out)
{
    // The directory it left is gone since, and its removal listed.
    if (!tree.nodes[move.slot].live || tree.nodes[move.slot].wd != move.fromWd)
        return;
    if (TreeNameWanted(tree, move.isDirectory))
        TreeAppendRecord(tree, out, FILE_ACTION_REMOVED, move.slot, move.name);
    if (move.isDirectory) {
        int child = TreeFindChild(tree, move.slot, move.name);
        if (child != NO_SLOT)
            TreeRemoveSubtree(tree, child, true);
    }
}

// Flushes, in order, the waiting moves that `due` picks.
template <typename Due> void FlushMoves(InotifySource& tree, Due due, RecordQueue& out)
{
    std::vector<PendingMove> flushed;
    for (auto it = tree.moves.begin(); it != tree.moves.end();) {
        if (due(*it)) {
            flushed.push_back(std::move(*it));
            it = tree.moves.erase(it);
        } else {
            ++it;
        }
    }
    if (flushed.empty())
        return;
    for (const PendingMove& move : flushed)
        FlushMove(tree, move, out);
    tree.movesSettled += flushed.size();
    ReplayDeferred(tree, out);
}

void FlushMoves(InotifySource& tree, RecordQueue& out)
{
    FlushMoves(tree, [](const PendingMove&) { return true; }, out);
}

void MoveDirectory(InotifySource& tree, int fromParent, const std::string& fromName, int toParent,
                   const std::string& toName, RecordQueue& out)
{
    int moved = TreeFindChild(tree, fromParent, fromName);
    int replaced = TreeFindChild(tree, toParent, toName);
    if (moved != NO_SLOT) {
        // No directory moves below itself or onto one that holds it: the
        // tree kept here no longer matches the disk, as events were lost.
        // Drop that part, say so, and watch it again where it now is.
        int stale = TreeIsWithin(tree, toParent, moved) ? moved
                    : (replaced != NO_SLOT && replaced != moved && TreeIsWithin(tree, moved, replaced)) ? replaced
                                                                                                       : NO_SLOT;
        if (stale != NO_SLOT) {
            TreeRemoveSubtree(tree, stale, true);
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
            tree.rescanNeeded = true;
            return;
        }
    }
    if (replaced != NO_SLOT && replaced != moved)
        TreeRemoveSubtree(tree, replaced, true);
    if (moved == NO_SLOT) {
        // Moved before it could be opened: nothing in it was listed yet.
        int fromWd = tree.nodes[fromParent].wd;
        tree.unopened.erase(std::remove_if(tree.unopened.begin(), tree.unopened.end(),
                                           [&](const Unopened& entry) {
                                               return entry.parentWd == fromWd && entry.name == fromName;
                                           }),
                            tree.unopened.end());
        if (tree.subtree)
            WatchNewDirectory(tree, toParent, toName, true, out);
        return;
    }
    TreeUnlink(tree, moved);
    tree.nodes[moved].name = toName;
    TreeLink(tree, moved, toParent);
    RetryUnopened(tree, out);
}

void EndWatch(InotifySource& tree, RecordQueue& out)
{
    FlushMoves(tree, out);
    tree.rootGone = true;
    RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
}

// The kernel tells of a directory's own deletion only once the last
// descriptor on it is closed, and we hold one: its parent's removal events
// are what show that the watched directory is gone.
void WatchParent(InotifySource& tree)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%d/..", tree.rootFd);
    int wd = inotify_add_watch(tree.inotifyFd.Get(), path, IN_DELETE | IN_ONLYDIR | IN_MASK_ADD);
    // The root of the file system is its own parent.
    if (wd >= 0 && tree.slotOfWd.count(wd) == 0)
        tree.parentWd = wd;
}

bool RootDeleted(const InotifySource& tree)
{
    struct stat status;
    return fstat(tree.rootFd, &status) == 0 && status.st_nlink == 0;
}

// An event on the watched directory's parent: only its end matters.
void ParentChanged(InotifySource& tree, const inotify_event& event, RecordQueue& out)
{
    if (event.mask & IN_IGNORED)
        tree.parentWd = -1;
    else if ((event.mask & IN_DELETE) && (event.mask & IN_ISDIR) && RootDeleted(tree))
        EndWatch(tree, out);
}

void KernelQueueOverflowed(InotifySource& tree, RecordQueue& out)
{
    FlushMoves(tree, out);
    RecordQueueMark(out, RECORD_MARK_OVERFLOW);
    // Directories made while events were lost may lack their watch.
    tree.rescanNeeded = tree.subtree;
}

// The kernel dropped a watch: its directory was deleted or left the file
// system.
void WatchDropped(InotifySource& tree, int slot, RecordQueue& out)
{
    if (slot == ROOT_SLOT)
        EndWatch(tree, out);
    else
        TreeRemoveSubtree(tree, slot, false);
}

// A watched directory itself was deleted or unmounted: below the root its
// watch's end (IN_IGNORED) follows and drops it.
void DirectoryGone(InotifySource& tree, int slot, RecordQueue& out)
{
    if (slot == ROOT_SLOT)
        EndWatch(tree, out);
}

// An item appeared as `name` in `slot`, made there or moved in from a
// place not watched. Everything already in a new directory is listed too:
// it became part of the tree, and nothing in it was listed before.
void Added(InotifySource& tree, int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    if (ListedByScan(tree, slot, name))
        return;
    if (TreeNameWanted(tree, isDirectory))
        TreeAppendRecord(tree, out, FILE_ACTION_ADDED, slot, name);
    if (isDirectory && tree.subtree)
        WatchNewDirectory(tree, slot, name, true, out);
}

void Removed(InotifySource& tree, int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    ForgetListed(tree, slot, name);
    if (TreeNameWanted(tree, isDirectory))
        TreeAppendRecord(tree, out, FILE_ACTION_REMOVED, slot, name);
}

void FirstHalf(InotifySource& tree, int slot, const inotify_event& event, const std::string& name)
{
    PendingMove move;
    move.listed = ForgetListed(tree, slot, name);
    move.slot = slot;
    move.fromWd = tree.nodes[slot].wd;
    move.cookie = event.cookie;
    move.isDirectory = (event.mask & IN_ISDIR) != 0;
    move.name = name;
    move.movedSlot = move.isDirectory ? TreeFindChild(tree, slot, name) : NO_SLOT;
    move.movedWd = move.movedSlot == NO_SLOT ? -1 : tree.nodes[move.movedSlot].wd;
    move.seenAt = std::chrono::steady_clock::now();
    tree.moves.push_back(std::move(move));
}

// Lists a move as the two halves of a rename, together, and moves the kept
// directory with it. Events held back inside it follow.
void SecondHalf(InotifySource& tree, size_t pending, int slot, const std::string& name, bool isDirectory,
                RecordQueue& out)
{
    PendingMove move = std::move(tree.moves[pending]);
    tree.moves.erase(tree.moves.begin() + (ptrdiff_t)pending);
    tree.movesSettled++;
    if (TreeNameWanted(tree, isDirectory)) {
        if (!move.listed)
            TreeAppendRecord(tree, out, FILE_ACTION_ADDED, move.slot, move.name);
        TreeAppendRecord(tree, out, FILE_ACTION_RENAMED_OLD_NAME, move.slot, move.name);
        TreeAppendRecord(tree, out, FILE_ACTION_RENAMED_NEW_NAME, slot, name);
    }
    if (isDirectory && tree.subtree)
        MoveDirectory(tree, move.slot, move.name, slot, name, out);
    ReplayDeferred(tree, out);
}

size_t FindFirstHalf(const InotifySource& tree, uint32_t cookie)
{
    for (size_t i = 0; i < tree.moves.size(); i++) {
        if (tree.moves[i].cookie == cookie)
            return i;
    }
    return tree.moves.size();
}

// An event inside a directory whose move is half known happened after
// the move, so it waits until the move is known: listed under the new
// path, or dropped when the directory left the tree. So does the second
// half of a move whose first half waits.
bool MustWait(const InotifySource& tree, const inotify_event& event, int slot)
{
    for (const PendingMove& move : tree.moves) {
        if (move.movedSlot != NO_SLOT && tree.nodes[move.movedSlot].wd == move.movedWd &&
            TreeIsWithin(tree, slot, move.movedSlot))
            return true;
    }
    if (event.cookie != 0) {
        for (const DeferredEvent& held : tree.deferred) {
            if (held.cookie == event.cookie)
                return true;
        }
    }
    return false;
}

// inotify names one entry of the watched directory; anything else is
// malformed and would lead a walk out of that directory.
bool IsEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void HandleEvent(InotifySource& tree, const inotify_event& event, const std::string& name, RecordQueue& out)
{
    if (tree.rootGone)
        return;
    bool overflow = (event.mask & IN_Q_OVERFLOW) != 0;
    if (tree.parentWd >= 0 && event.wd == tree.parentWd && !overflow) {
        ParentChanged(tree, event, out);
        return;
    }
    if (overflow) {
        KernelQueueOverflowed(tree, out);
        return;
    }
    int slot = TreeSlotOfWd(tree, event.wd);
    if (slot == NO_SLOT)
        return;
    size_t pending = (event.mask & IN_MOVED_TO) ? FindFirstHalf(tree, event.cookie) : tree.moves.size();
    bool paired = pending < tree.moves.size();
    // A rename holds its directories locked until both halves are queued,
    // so a later change of names in a directory a move left shows that
    // its second half is not coming: it left the tree.
    if ((event.mask & NAME_EVENTS) && !tree.moves.empty()) {
        uint32_t cookie = event.cookie;
        FlushMoves(tree, [=](const PendingMove& move) {
            return move.slot == slot && !(paired && move.cookie == cookie);
        }, out);
        pending = paired ? FindFirstHalf(tree, cookie) : tree.moves.size();
    }
    if (!paired && MustWait(tree, event, slot)) {
        tree.deferred.push_back(DeferredEvent{event.wd, event.mask, event.cookie, name});
        return;
    }

    bool isDirectory = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_IGNORED)
        WatchDropped(tree, slot, out);
    else if (event.mask & (IN_DELETE_SELF | IN_UNMOUNT))
        DirectoryGone(tree, slot, out);
    else if (!IsEntryName(name))
        return;
    else if (event.mask & IN_CREATE)
        Added(tree, slot, name, isDirectory, out);
    else if (event.mask & IN_DELETE)
        Removed(tree, slot, name, isDirectory, out);
    else if (event.mask & IN_MOVED_FROM)
        FirstHalf(tree, slot, event, name);
    else if ((event.mask & IN_MOVED_TO) && paired)
        SecondHalf(tree, pending, slot, name, isDirectory, out);
    else if (event.mask & IN_MOVED_TO)
        Added(tree, slot, name, isDirectory, out);
    else if (event.mask & (IN_MODIFY | IN_ATTRIB))
        TreeAppendRecord(tree, out, FILE_ACTION_MODIFIED, slot, name);
}

// Watches the root and, with the subtree, everything below it, on the
// calling thread.
InotifySource* StartOnThisThread(int rootFd, BOOL subtree, DWORD filter, DWORD* error)
{
    std::unique_ptr<InotifySource> tree(new InotifySource());
    tree->rootFd = rootFd;
    tree->subtree = subtree != FALSE;
    tree->filter = filter;
    tree->mask = MaskFor(filter);
    tree->inotifyFd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    Placement placement;
    if (!tree->inotifyFd.Valid() ||
        WatchOpenDirectory(*tree, rootFd, NO_SLOT, std::string(), &placement) != ROOT_SLOT) {
        *error = Win32ErrorOf(errno, ErrnoUse::Watch);
        return nullptr;
    }
    WatchParent(*tree);
    RecordQueue unused;
    if (tree->subtree && !WatchBelow(*tree, rootFd, false, ROOT_SLOT, false, unused)) {
        // Never a partial watch that looks like a whole one.
        *error = ERROR_NOT_ENOUGH_QUOTA;
        return nullptr;
    }
    return tree.release();
}

// The walk runs on a thread of its own, whose working directory it may
// move freely; the caller's is never touched.
ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, DWORD* error)
{
    InotifySource* tree = nullptr;
    std::thread walker;
    try {
        walker = std::thread([&] {
            TakeOwnWorkingDirectory();
            tree = StartOnThisThread(rootFd, subtree, filter, error);
        });
    } catch (const std::system_error&) {
        tree = StartOnThisThread(rootFd, subtree, filter, error);
    }
    if (walker.joinable())
        walker.join();
    return static_cast<ChangeSource*>(static_cast<void*>(tree));
}

void Stop(ChangeSource* source)
{
    delete &Of(source);
}

int Descriptor(const ChangeSource* source)
{
    return Of(source).inotifyFd.Get();
}

// Malformed or stale events are dropped.
void Translate(ChangeSource* source, const void* events, size_t length, RecordQueue& out)
{
    InotifySource& tree = Of(source);
    const unsigned char* bytes = static_cast<const unsigned char*>(events);
    size_t at = 0;
    std::string name;
    while (length - at >= sizeof(inotify_event)) {
        inotify_event event;
        memcpy(&event, bytes + at, sizeof event);
        size_t left = length - at - sizeof event;
        if (event.len > left)
            break;
        const char* text = reinterpret_cast<const char*>(bytes + at + sizeof event);
        name.assign(text, strnlen(text, event.len));
        at += sizeof event + event.len;
        HandleEvent(tree, event, name, out);
    }
    ReturnToRoot(tree);
}

bool MoveWaiting(const ChangeSource* source)
{
    return !Of(source).moves.empty();
}

// The kernel queues the two halves of a move back to back: a first half
// seen before `seenBefore` whose second half a later read did not bring
// was a move out of the tree.
void ExpireMoves(ChangeSource* source, std::chrono::steady_clock::time_point seenBefore, RecordQueue& out)
{
    InotifySource& tree = Of(source);
    FlushMoves(tree, [seenBefore](const PendingMove& move) { return move.seenAt < seenBefore; }, out);
    ReturnToRoot(tree);
}

// A move still waiting for its second half left the tree; names listed by
// scans are settled; a rescan asked for by lost events is made.
void Drained(ChangeSource* source, RecordQueue& out)
{
    InotifySource& tree = Of(source);
    FlushMoves(tree, out);
    ForgetScans(tree);
    if (tree.rescanNeeded && !tree.rootGone) {
        tree.rescanNeeded = false;
        if (!WatchAllAgain(tree, out))
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        ReturnToRoot(tree);
    }
}

} // namespace

const ChangeSourceKind INOTIFY_SOURCE = {
    "inotify", Start, Stop, Descriptor, Translate, MoveWaiting, ExpireMoves, Drained,
};
