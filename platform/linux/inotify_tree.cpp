#include "inotify_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const int NO_SLOT = -1;
const int ROOT_SLOT = 0;
// Directory descriptors a walk keeps open at once; deeper ancestors are
// opened again from an open one when the walk climbs back to them.
const size_t WALK_OPEN_LIMIT = 64;
const size_t ENTRY_BUFFER_BYTES = 64 * 1024;
const int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Events that change the names in a directory: each needs its lock.
const uint32_t NAME_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

struct Node {
    int wd = -1;
    int parent = NO_SLOT;
    int firstChild = NO_SLOT;
    int nextSibling = NO_SLOT;
    int prevSibling = NO_SLOT;
    bool live = false;
    std::string name;
};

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

// A new directory that could not be opened by its path, which may be stale
// while a rename above it still waits in inotify's queue.
struct Unopened {
    int parentWd;
    std::string name;
    bool report;
};

enum class Placement { New, Same, Elsewhere };

struct Frame {
    int fd;
    int slot;
    std::vector<std::string> subdirectories;
    size_t next;
};

} // namespace

struct WatchTree {
    int inotifyFd = -1;
    int rootFd = -1;
    bool subtree = false;
    DWORD filter = 0;
    uint32_t mask = 0;
    bool rootGone = false;
    int parentWd = -1; // the watched directory's parent, for its deletion
    bool limitReached = false;
    bool rescanNeeded = false;
    bool workingDirectoryMoved = false;

    std::vector<Node> nodes; // by slot; slot 0 is the watched directory
    std::vector<int> freeSlots;
    std::unordered_map<int, int> slotOfWd;
    size_t liveNodes = 0;

    // In the order of their first halves. The kernel queues the halves of
    // one move back to back, but other events may come between them.
    std::vector<PendingMove> moves;
    size_t movesSettled = 0;
    std::vector<DeferredEvent> deferred;
    bool replayingDeferred = false;
    // The names listed in directories scanned since inotify's queue was
    // last drained, by the scan or by an event, each with whether its own
    // creation event came: one still in the queue must not list it again.
    // An entry that a scan missed may still leave with a move.
    std::unordered_map<std::string, bool> scanned;
    // By watch descriptor: a slot may be freed and taken again meanwhile.
    std::unordered_set<int> scannedWds;
    // Tried again once a directory move is known; dropped when the queue
    // is drained, as every rename is known by then.
    std::vector<Unopened> unopened;

    std::vector<unsigned char> entryBuffer;
    std::vector<const std::string*> components;
};

namespace {

uint32_t MaskFor(DWORD filter)
{
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))
        mask |= IN_MODIFY;
    if (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_LAST_WRITE |
                  FILE_NOTIFY_CHANGE_SECURITY))
        mask |= IN_ATTRIB;
    return mask;
}

// Set on the layer's own threads that have a working directory of their own.
thread_local bool privateWorkingDirectory = false;

// Watches by descriptor, so the path's length and symbolic links in it
// never matter. "." in a working directory of the thread's own costs the
// kernel less than the path through /proc.
int AddWatch(WatchTree& tree, int fd)
{
    if (privateWorkingDirectory && fchdir(fd) == 0) {
        tree.workingDirectoryMoved = true;
        return inotify_add_watch(tree.inotifyFd, ".", tree.mask);
    }
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return inotify_add_watch(tree.inotifyFd, path, tree.mask);
}

// A working directory left inside the tree would keep its file system
// from being unmounted; the watched directory is held open anyway. The
// flag may be left by the thread that walked the tree first: any other
// thread shares the process's working directory and must not move it.
void ReturnToRoot(WatchTree& tree)
{
    if (privateWorkingDirectory && tree.workingDirectoryMoved && fchdir(tree.rootFd) == 0)
        tree.workingDirectoryMoved = false;
}

void Link(WatchTree& tree, int slot, int parent)
{
    Node& node = tree.nodes[slot];
    node.parent = parent;
    node.prevSibling = NO_SLOT;
    node.nextSibling = tree.nodes[parent].firstChild;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = slot;
    tree.nodes[parent].firstChild = slot;
}

void Unlink(WatchTree& tree, int slot)
{
    Node& node = tree.nodes[slot];
    if (node.prevSibling != NO_SLOT)
        tree.nodes[node.prevSibling].nextSibling = node.nextSibling;
    else if (node.parent != NO_SLOT)
        tree.nodes[node.parent].firstChild = node.nextSibling;
    if (node.nextSibling != NO_SLOT)
        tree.nodes[node.nextSibling].prevSibling = node.prevSibling;
    node.parent = node.prevSibling = node.nextSibling = NO_SLOT;
}

int FindChild(const WatchTree& tree, int parent, const std::string& name)
{
    for (int child = tree.nodes[parent].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling) {
        if (tree.nodes[child].name == name)
            return child;
    }
    return NO_SLOT;
}

bool IsWithin(const WatchTree& tree, int slot, int top)
{
    for (int at = slot; at != NO_SLOT; at = tree.nodes[at].parent) {
        if (at == top)
            return true;
    }
    return false;
}

int NewSlot(WatchTree& tree)
{
    if (!tree.freeSlots.empty()) {
        int slot = tree.freeSlots.back();
        tree.freeSlots.pop_back();
        return slot;
    }
    tree.nodes.emplace_back();
    return (int)tree.nodes.size() - 1;
}

void FreeSlot(WatchTree& tree, int slot)
{
    Node& node = tree.nodes[slot];
    auto found = tree.slotOfWd.find(node.wd);
    if (found != tree.slotOfWd.end() && found->second == slot)
        tree.slotOfWd.erase(found);
    node = Node();
    tree.freeSlots.push_back(slot);
    tree.liveNodes--;
}

// Stops watching `top` and everything below it. `top`'s own watch is
// removed too unless the kernel has already dropped it.
void RemoveSubtree(WatchTree& tree, int top, bool removeTopWatch)
{
    Unlink(tree, top);
    std::vector<int> pending{top};
    while (!pending.empty()) {
        int slot = pending.back();
        pending.pop_back();
        for (int child = tree.nodes[slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling)
            pending.push_back(child);
        if (slot != top || removeTopWatch)
            inotify_rm_watch(tree.inotifyFd, tree.nodes[slot].wd);
        FreeSlot(tree, slot);
    }
}

int OpenSlot(WatchTree& tree, int slot);

// True when the directory open as `fd` is still where the node `slot`
// places it.
bool StillInPlace(WatchTree& tree, int slot, int fd)
{
    int parentFd = OpenSlot(tree, tree.nodes[slot].parent);
    if (parentFd < 0)
        return false;
    struct stat there;
    struct stat here;
    bool same = fstatat(parentFd, tree.nodes[slot].name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                fstat(fd, &here) == 0 && there.st_dev == here.st_dev && there.st_ino == here.st_ino;
    close(parentFd);
    return same;
}

// Adds the watch for the directory open as `fd`, the entry `name` of
// `parent`, and the node that stands for it.
int WatchOpenDirectory(WatchTree& tree, int fd, int parent, const std::string& name, Placement* placement)
{
    int wd = AddWatch(tree, fd);
    if (wd < 0)
        return NO_SLOT;
    auto found = tree.slotOfWd.find(wd);
    if (found != tree.slotOfWd.end()) {
        int slot = found->second;
        Node& known = tree.nodes[slot];
        *placement = (known.parent == parent && known.name == name) ? Placement::Same : Placement::Elsewhere;
        // A known directory found where a move took it, before the move
        // is known or when it never will be (it went through a directory
        // not watched yet): it lives here now.
        if (*placement == Placement::Elsewhere && slot != ROOT_SLOT && parent != NO_SLOT &&
            !IsWithin(tree, parent, slot) && !StillInPlace(tree, slot, fd)) {
            Unlink(tree, slot);
            known.name = name;
            Link(tree, slot, parent);
            *placement = Placement::Same;
        }
        // Otherwise the same directory seen again where we know it, or
        // through a bind mount elsewhere: the second would walk it twice,
        // or for ever.
        return slot;
    }
    int slot = NewSlot(tree);
    Node& node = tree.nodes[slot];
    node.wd = wd;
    node.live = true;
    node.name = name;
    tree.slotOfWd.emplace(wd, slot);
    tree.liveNodes++;
    if (parent != NO_SLOT)
        Link(tree, slot, parent);
    *placement = Placement::New;
    return slot;
}

std::string ScannedKey(const WatchTree& tree, int slot, const char* name, size_t length)
{
    int wd = tree.nodes[slot].wd;
    std::string key(reinterpret_cast<const char*>(&wd), sizeof wd);
    key.append(name, length);
    return key;
}

// An entry appeared: true when a scan has listed it already.
bool ListedByScan(WatchTree& tree, int slot, const std::string& name)
{
    if (tree.scannedWds.count(tree.nodes[slot].wd) == 0)
        return false;
    auto inserted = tree.scanned.emplace(ScannedKey(tree, slot, name.data(), name.size()), true);
    if (inserted.second || inserted.first->second)
        return false;
    inserted.first->second = true;
    return true;
}

// An entry left: true when it was listed, as far as is known. In a
// directory scanned lately, an entry that was there when the watch came
// but gone when the scan read it was never listed.
bool ForgetListed(WatchTree& tree, int slot, const std::string& name)
{
    if (tree.scannedWds.count(tree.nodes[slot].wd) == 0)
        return true;
    return tree.scanned.erase(ScannedKey(tree, slot, name.data(), name.size())) > 0;
}

void Emit(WatchTree& tree, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    tree.components.clear();
    tree.components.push_back(&name);
    for (int at = slot; at != ROOT_SLOT && at != NO_SLOT; at = tree.nodes[at].parent)
        tree.components.push_back(&tree.nodes[at].name);
    std::vector<const std::string*>& parts = tree.components;
    for (size_t i = 0, j = parts.size() - 1; i < j; i++, j--)
        std::swap(parts[i], parts[j]);
    RecordQueueAppend(out, action, parts.data(), parts.size());
}

bool NameWanted(const WatchTree& tree, bool isDirectory)
{
    return (tree.filter & (isDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

bool IsDirectoryEntry(int dirFd, const char* name, unsigned char type)
{
    if (type != DT_UNKNOWN)
        return type == DT_DIR;
    struct stat status;
    return fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Reads the entries of the frame's directory: keeps its subdirectories for
// the walk and, when `report`, lists every entry as added.
void ReadEntries(WatchTree& tree, Frame& frame, bool report, RecordQueue& out)
{
    tree.entryBuffer.resize(ENTRY_BUFFER_BYTES);
    if (report)
        tree.scannedWds.insert(tree.nodes[frame.slot].wd);
    for (;;) {
        long got = syscall(SYS_getdents64, frame.fd, tree.entryBuffer.data(), tree.entryBuffer.size());
        if (got <= 0)
            return;
        for (long at = 0; at < got;) {
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry* entry = reinterpret_cast<const Entry*>(tree.entryBuffer.data() + at);
            at += entry->length;
            const char* name = entry->name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            bool isDirectory = IsDirectoryEntry(frame.fd, name, entry->type);
            if (report) {
                std::string entryName(name);
                if (NameWanted(tree, isDirectory))
                    Emit(tree, out, FILE_ACTION_ADDED, frame.slot, entryName);
                tree.scanned.emplace(ScannedKey(tree, frame.slot, entryName.data(), entryName.size()), false);
            }
            if (isDirectory && tree.subtree)
                frame.subdirectories.emplace_back(name);
        }
    }
}

// The frame's descriptor, opened again from the nearest open ancestor if the
// walk had closed it. Keeps the last few of the reopened chain open.
int FrameFd(WatchTree& tree, std::vector<Frame>& frames, size_t index)
{
    if (frames[index].fd >= 0)
        return frames[index].fd;
    size_t open = index;
    while (frames[open].fd < 0)
        open--;
    for (size_t at = open + 1; at <= index; at++) {
        int fd = openat(frames[at - 1].fd, tree.nodes[frames[at].slot].name.c_str(), OPEN_DIRECTORY_FLAGS);
        if (at - 1 > 0 && at - 1 + WALK_OPEN_LIMIT / 2 < index) {
            close(frames[at - 1].fd);
            frames[at - 1].fd = -1;
        }
        if (fd < 0)
            return -1;
        frames[at].fd = fd;
    }
    return frames[index].fd;
}

void CloseFrames(std::vector<Frame>& frames, bool ownsFirst)
{
    for (size_t i = 0; i < frames.size(); i++) {
        if (frames[i].fd >= 0 && (i > 0 || ownsFirst))
            close(frames[i].fd);
    }
    frames.clear();
}

// Watches every directory below the one open as `fd` (node `slot`), depth
// first with an explicit stack, so depth costs neither C stack nor
// descriptors beyond WALK_OPEN_LIMIT. Returns false when inotify's watch
// limit stopped it.
bool WatchBelow(WatchTree& tree, int fd, bool ownsFd, int slot, bool report, RecordQueue& out)
{
    std::vector<Frame> frames;
    frames.push_back(Frame{fd, slot, {}, 0});
    ReadEntries(tree, frames.back(), report, out);
    while (!frames.empty()) {
        size_t top = frames.size() - 1;
        if (frames[top].next == frames[top].subdirectories.size()) {
            if (frames[top].fd >= 0 && (top > 0 || ownsFd))
                close(frames[top].fd);
            frames.pop_back();
            continue;
        }
        std::string name = std::move(frames[top].subdirectories[frames[top].next++]);
        int parentFd = FrameFd(tree, frames, top);
        if (parentFd < 0) {
            frames[top].next = frames[top].subdirectories.size();
            continue;
        }
        int childFd = openat(parentFd, name.c_str(), OPEN_DIRECTORY_FLAGS);
        if (childFd < 0)
            continue; // gone, unreadable or a link: passed over
        Placement placement;
        int child = WatchOpenDirectory(tree, childFd, frames[top].slot, name, &placement);
        if (child == NO_SLOT || placement == Placement::Elsewhere) {
            int error = errno;
            close(childFd);
            if (child == NO_SLOT && error == ENOSPC) {
                tree.limitReached = true;
                CloseFrames(frames, ownsFd);
                return false;
            }
            continue;
        }
        frames.push_back(Frame{childFd, child, {}, 0});
        ReadEntries(tree, frames.back(), report, out);
        if (frames.size() > WALK_OPEN_LIMIT) {
            Frame& far = frames[frames.size() - 1 - WALK_OPEN_LIMIT];
            if (far.fd >= 0 && &far != &frames[0]) {
                close(far.fd);
                far.fd = -1;
            }
        }
    }
    return true;
}

// Opens the directory of a node by walking down from the root, one
// component at a time, never following a symbolic link.
int OpenSlot(WatchTree& tree, int slot)
{
    std::vector<int> chain;
    for (int at = slot; at != ROOT_SLOT; at = tree.nodes[at].parent) {
        if (at == NO_SLOT)
            return -1;
        chain.push_back(at);
    }
    int fd = openat(tree.rootFd, ".", OPEN_DIRECTORY_FLAGS);
    for (size_t i = chain.size(); i-- > 0 && fd >= 0;) {
        int next = openat(fd, tree.nodes[chain[i]].name.c_str(), OPEN_DIRECTORY_FLAGS);
        close(fd);
        fd = next;
    }
    return fd;
}

// A directory appeared as `name` in `parent`: watch it and all below it.
void WatchNewDirectory(WatchTree& tree, int parent, const std::string& name, bool report, RecordQueue& out)
{
    int parentFd = OpenSlot(tree, parent);
    int fd = parentFd < 0 ? -1 : openat(parentFd, name.c_str(), OPEN_DIRECTORY_FLAGS);
    int openError = errno;
    if (parentFd >= 0)
        close(parentFd);
    if (fd < 0) {
        if (openError == ENOENT || openError == ENOTDIR)
            tree.unopened.push_back(Unopened{tree.nodes[parent].wd, name, report});
        return;
    }
    Placement placement;
    int slot = WatchOpenDirectory(tree, fd, parent, name, &placement);
    if (slot == NO_SLOT || placement == Placement::Elsewhere) {
        int error = errno;
        close(fd);
        // Changes in a directory we cannot watch are lost: say so.
        if (slot == NO_SLOT && error == ENOSPC)
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    if (!WatchBelow(tree, fd, true, slot, report, out))
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
}

void RetryUnopened(WatchTree& tree, RecordQueue& out)
{
    std::vector<Unopened> waiting;
    waiting.swap(tree.unopened);
    for (const Unopened& entry : waiting) {
        auto found = tree.slotOfWd.find(entry.parentWd);
        if (found != tree.slotOfWd.end() && FindChild(tree, found->second, entry.name) == NO_SLOT)
            WatchNewDirectory(tree, found->second, entry.name, entry.report, out);
    }
}

void HandleEvent(WatchTree& tree, const inotify_event& event, const std::string& name, RecordQueue& out);

// Handles again, in order, the events held back while a move was half
// known; those still inside a moved directory whose move is half known
// wait again.
void ReplayDeferred(WatchTree& tree, RecordQueue& out)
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
void FlushMove(WatchTree& tree, const PendingMove& move, RecordQueue& out)
{
    // The directory it left is gone since, and its removal listed.
    if (!tree.nodes[move.slot].live || tree.nodes[move.slot].wd != move.fromWd)
        return;
    if (NameWanted(tree, move.isDirectory))
        Emit(tree, out, FILE_ACTION_REMOVED, move.slot, move.name);
    if (move.isDirectory) {
        int child = FindChild(tree, move.slot, move.name);
        if (child != NO_SLOT)
            RemoveSubtree(tree, child, true);
    }
}

// Flushes, in order, the waiting moves that `due` picks.
template <typename Due> void FlushMoves(WatchTree& tree, Due due, RecordQueue& out)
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

void FlushMoves(WatchTree& tree, RecordQueue& out)
{
    FlushMoves(tree, [](const PendingMove&) { return true; }, out);
}

void MoveDirectory(WatchTree& tree, int fromParent, const std::string& fromName, int toParent,
                   const std::string& toName, RecordQueue& out)
{
    int moved = FindChild(tree, fromParent, fromName);
    int replaced = FindChild(tree, toParent, toName);
    if (moved != NO_SLOT) {
        // No directory moves below itself or onto one that holds it: the
        // tree kept here no longer matches the disk, as events were lost.
        // Drop that part, say so, and watch it again where it now is.
        int stale = IsWithin(tree, toParent, moved) ? moved
                    : (replaced != NO_SLOT && replaced != moved && IsWithin(tree, moved, replaced)) ? replaced
                                                                                                   : NO_SLOT;
        if (stale != NO_SLOT) {
            RemoveSubtree(tree, stale, true);
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
            tree.rescanNeeded = true;
            return;
        }
    }
    if (replaced != NO_SLOT && replaced != moved)
        RemoveSubtree(tree, replaced, true);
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
    Unlink(tree, moved);
    tree.nodes[moved].name = toName;
    Link(tree, moved, toParent);
    RetryUnopened(tree, out);
}

void EndWatch(WatchTree& tree, RecordQueue& out)
{
    FlushMoves(tree, out);
    tree.rootGone = true;
    RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
}

// The kernel tells of a directory's own deletion only once the last
// descriptor on it is closed, and we hold one: its parent's removal events
// are what show that the watched directory is gone.
void WatchParent(WatchTree& tree)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fd/%d/..", tree.rootFd);
    int wd = inotify_add_watch(tree.inotifyFd, path, IN_DELETE | IN_ONLYDIR | IN_MASK_ADD);
    // The root of the file system is its own parent.
    if (wd >= 0 && tree.slotOfWd.count(wd) == 0)
        tree.parentWd = wd;
}

bool RootDeleted(const WatchTree& tree)
{
    struct stat status;
    return fstat(tree.rootFd, &status) == 0 && status.st_nlink == 0;
}

// An item appeared as `name` in `slot`, made there or moved in from a
// place not watched. Everything already in a new directory is listed too:
// it became part of the tree, and nothing in it was listed before.
void Added(WatchTree& tree, int slot, const std::string& name, bool isDirectory, RecordQueue& out)
{
    if (ListedByScan(tree, slot, name))
        return;
    if (NameWanted(tree, isDirectory))
        Emit(tree, out, FILE_ACTION_ADDED, slot, name);
    if (isDirectory && tree.subtree)
        WatchNewDirectory(tree, slot, name, true, out);
}

void FirstHalf(WatchTree& tree, int slot, const inotify_event& event, const std::string& name)
{
    PendingMove move;
    move.listed = ForgetListed(tree, slot, name);
    move.slot = slot;
    move.fromWd = tree.nodes[slot].wd;
    move.cookie = event.cookie;
    move.isDirectory = (event.mask & IN_ISDIR) != 0;
    move.name = name;
    move.movedSlot = move.isDirectory ? FindChild(tree, slot, name) : NO_SLOT;
    move.movedWd = move.movedSlot == NO_SLOT ? -1 : tree.nodes[move.movedSlot].wd;
    move.seenAt = std::chrono::steady_clock::now();
    tree.moves.push_back(std::move(move));
}

// Lists a move as the two halves of a rename, together, and moves the kept
// directory with it. Events held back inside it follow.
void SecondHalf(WatchTree& tree, size_t pending, int slot, const std::string& name, bool isDirectory,
                RecordQueue& out)
{
    PendingMove move = std::move(tree.moves[pending]);
    tree.moves.erase(tree.moves.begin() + (ptrdiff_t)pending);
    tree.movesSettled++;
    if (NameWanted(tree, isDirectory)) {
        if (!move.listed)
            Emit(tree, out, FILE_ACTION_ADDED, move.slot, move.name);
        Emit(tree, out, FILE_ACTION_RENAMED_OLD_NAME, move.slot, move.name);
        Emit(tree, out, FILE_ACTION_RENAMED_NEW_NAME, slot, name);
    }
    if (isDirectory && tree.subtree)
        MoveDirectory(tree, move.slot, move.name, slot, name, out);
    ReplayDeferred(tree, out);
}

size_t FindFirstHalf(const WatchTree& tree, uint32_t cookie)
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
bool MustWait(const WatchTree& tree, const inotify_event& event, int slot)
{
    for (const PendingMove& move : tree.moves) {
        if (move.movedSlot != NO_SLOT && tree.nodes[move.movedSlot].wd == move.movedWd &&
            IsWithin(tree, slot, move.movedSlot))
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

void HandleEvent(WatchTree& tree, const inotify_event& event, const std::string& name, RecordQueue& out)
{
    if (tree.rootGone)
        return;
    if (tree.parentWd >= 0 && event.wd == tree.parentWd && !(event.mask & IN_Q_OVERFLOW)) {
        if (event.mask & IN_IGNORED)
            tree.parentWd = -1;
        else if ((event.mask & IN_DELETE) && (event.mask & IN_ISDIR) && RootDeleted(tree))
            EndWatch(tree, out);
        return;
    }
    if (event.mask & IN_Q_OVERFLOW) {
        FlushMoves(tree, out);
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        // Directories made while events were lost may lack their watch.
        tree.rescanNeeded = tree.subtree;
        return;
    }
    auto found = tree.slotOfWd.find(event.wd);
    if (found == tree.slotOfWd.end())
        return;
    int slot = found->second;
    size_t pending = (event.mask & IN_MOVED_TO) ? FindFirstHalf(tree, event.cookie) : tree.moves.size();
    // A rename holds its directories locked until both halves are queued,
    // so a later change of names in the directory a move left shows that
    // its second half is not coming: it left the tree.
    if ((event.mask & NAME_EVENTS) && !tree.moves.empty()) {
        bool pairs = pending < tree.moves.size();
        uint32_t cookie = event.cookie;
        FlushMoves(tree, [=](const PendingMove& move) {
            return move.slot == slot && !(pairs && move.cookie == cookie);
        }, out);
        pending = (event.mask & IN_MOVED_TO) ? FindFirstHalf(tree, event.cookie) : tree.moves.size();
    }
    if (pending == tree.moves.size() && MustWait(tree, event, slot)) {
        tree.deferred.push_back(DeferredEvent{event.wd, event.mask, event.cookie, name});
        return;
    }

    if (event.mask & IN_IGNORED) {
        if (slot == ROOT_SLOT)
            EndWatch(tree, out);
        else
            RemoveSubtree(tree, slot, false);
        return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
        if (slot == ROOT_SLOT)
            EndWatch(tree, out);
        return;
    }
    // inotify names one entry of the watched directory; anything else is
    // malformed and would lead a walk out of that directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return;

    bool isDirectory = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_CREATE) {
        Added(tree, slot, name, isDirectory, out);
    } else if (event.mask & IN_DELETE) {
        ForgetListed(tree, slot, name);
        if (NameWanted(tree, isDirectory))
            Emit(tree, out, FILE_ACTION_REMOVED, slot, name);
    } else if (event.mask & IN_MOVED_FROM) {
        FirstHalf(tree, slot, event, name);
    } else if (event.mask & IN_MOVED_TO) {
        if (pending < tree.moves.size())
            SecondHalf(tree, pending, slot, name, isDirectory, out);
        else
            Added(tree, slot, name, isDirectory, out);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        Emit(tree, out, FILE_ACTION_MODIFIED, slot, name);
    }
}

DWORD InotifyError(int error)
{
    switch (error) {
    case ENOSPC:
    case EMFILE:
        return ERROR_NOT_ENOUGH_QUOTA;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOTDIR:
        return ERROR_INVALID_PARAMETER;
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

void WatchTreeOwnThread()
{
    privateWorkingDirectory = unshare(CLONE_FS) == 0;
}

WatchTree* WatchTreeCreate(int rootFd, BOOL subtree, DWORD filter, DWORD* error)
{
    WatchTree* tree = new WatchTree();
    tree->rootFd = rootFd;
    tree->subtree = subtree != FALSE;
    tree->filter = filter;
    tree->mask = MaskFor(filter);
    tree->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (tree->inotifyFd < 0) {
        *error = InotifyError(errno);
        delete tree;
        return nullptr;
    }
    Placement placement;
    if (WatchOpenDirectory(*tree, rootFd, NO_SLOT, std::string(), &placement) != ROOT_SLOT) {
        *error = InotifyError(errno);
        WatchTreeDestroy(tree);
        return nullptr;
    }
    WatchParent(*tree);
    if (tree->subtree) {
        RecordQueue unused;
        if (!WatchBelow(*tree, rootFd, false, ROOT_SLOT, false, unused)) {
            // Never a partial watch that looks like a whole one.
            *error = ERROR_NOT_ENOUGH_QUOTA;
            WatchTreeDestroy(tree);
            return nullptr;
        }
    }
    return tree;
}

void WatchTreeDestroy(WatchTree* tree)
{
    if (tree == nullptr)
        return;
    if (tree->inotifyFd >= 0)
        close(tree->inotifyFd);
    delete tree;
}

int WatchTreeEventFd(const WatchTree* tree)
{
    return tree->inotifyFd;
}

size_t WatchTreeSize(const WatchTree* tree)
{
    return tree->liveNodes;
}

void WatchTreeTranslate(WatchTree* tree, const void* events, size_t length, RecordQueue& out)
{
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
        HandleEvent(*tree, event, name, out);
    }
    ReturnToRoot(*tree);
}

bool WatchTreeMoveWaiting(const WatchTree* tree)
{
    return !tree->moves.empty();
}

void WatchTreeExpireMoves(WatchTree* tree, std::chrono::steady_clock::time_point seenBefore, RecordQueue& out)
{
    FlushMoves(*tree, [seenBefore](const PendingMove& move) { return move.seenAt < seenBefore; }, out);
    ReturnToRoot(*tree);
}

void WatchTreeQueueDrained(WatchTree* tree, RecordQueue& out)
{
    FlushMoves(*tree, out);
    // Every event older than the scans has been read by now.
    tree->scanned.clear();
    tree->scannedWds.clear();
    tree->unopened.clear();
    if (tree->rescanNeeded && !tree->rootGone) {
        tree->rescanNeeded = false;
        if (!WatchBelow(*tree, tree->rootFd, false, ROOT_SLOT, false, out))
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        ReturnToRoot(*tree);
    }
}
