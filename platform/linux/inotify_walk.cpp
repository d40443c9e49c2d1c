#include "inotify_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "own_working_directory.h"

namespace {

// Directory descriptors a walk keeps open at once; deeper ancestors are
// opened again from an open one when the walk climbs back to them.
const size_t WALK_OPEN_LIMIT = 64;
const size_t ENTRY_BUFFER_BYTES = 64 * 1024;
const int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Frame {
    UniqueFd fd;
    int slot;
    std::vector<std::string> subdirectories;
    size_t next = 0;
};

// Watches by descriptor, so the path's length and symbolic links in it
// never matter. "." in a working directory of the thread's own costs the
// kernel less than the path through /proc.
int AddWatch(WalkedTree& tree, int fd)
{
    if (HasOwnWorkingDirectory() && fchdir(fd) == 0) {
        tree.workingDirectoryMoved = true;
        return inotify_add_watch(tree.inotifyFd.Get(), ".", tree.mask);
    }
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return inotify_add_watch(tree.inotifyFd.Get(), path, tree.mask);
}

// Opens the directory of a node by walking down from the root, one
// component at a time, never following a symbolic link.
UniqueFd OpenSlot(const KeptTree& tree, int slot)
{
    std::vector<int> chain;
    for (int at = slot; at != ROOT_SLOT; at = tree.nodes[at].parent) {
        if (at == NO_SLOT)
            return UniqueFd();
        chain.push_back(at);
    }
    UniqueFd fd(openat(tree.rootFd, ".", OPEN_DIRECTORY_FLAGS));
    for (size_t i = chain.size(); i-- > 0 && fd.Valid();)
        fd = UniqueFd(openat(fd.Get(), tree.nodes[chain[i]].name.c_str(), OPEN_DIRECTORY_FLAGS));
    return fd;
}

// True when the directory open as `fd` is still where the node `slot`
// places it.
bool StillInPlace(const KeptTree& tree, int slot, int fd)
{
    UniqueFd parentFd = OpenSlot(tree, tree.nodes[slot].parent);
    if (!parentFd.Valid())
        return false;
    struct stat there;
    struct stat here;
    return fstatat(parentFd.Get(), tree.nodes[slot].name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd, &here) == 0 && there.st_dev == here.st_dev && there.st_ino == here.st_ino;
}

std::string ScannedKey(const WalkedTree& tree, int slot, const char* name, size_t length)
{
    int wd = tree.nodes[slot].wd;
    std::string key(reinterpret_cast<const char*>(&wd), sizeof wd);
    key.append(name, length);
    return key;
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
void ReadEntries(WalkedTree& tree, Frame& frame, bool report, RecordQueue& out)
{
    tree.entryBuffer.resize(ENTRY_BUFFER_BYTES);
    if (report)
        tree.scannedWds.insert(tree.nodes[frame.slot].wd);
    for (;;) {
        long got = syscall(SYS_getdents64, frame.fd.Get(), tree.entryBuffer.data(), tree.entryBuffer.size());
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
            bool isDirectory = IsDirectoryEntry(frame.fd.Get(), name, entry->type);
            if (report) {
                std::string entryName(name);
                if (TreeNameWanted(tree, isDirectory))
                    TreeAppendRecord(tree, out, FILE_ACTION_ADDED, frame.slot, entryName);
                tree.scanned.emplace(ScannedKey(tree, frame.slot, entryName.data(), entryName.size()), false);
            }
            if (isDirectory && tree.subtree)
                frame.subdirectories.emplace_back(name);
        }
    }
}

// The frame's descriptor, opened again from the nearest open ancestor if the
// walk had closed it. Keeps the last few of the reopened chain open.
int FrameFd(const KeptTree& tree, std::vector<Frame>& frames, size_t index)
{
    if (frames[index].fd.Valid())
        return frames[index].fd.Get();
    size_t open = index;
    while (!frames[open].fd.Valid())
        open--;
    for (size_t at = open + 1; at <= index; at++) {
        UniqueFd fd(openat(frames[at - 1].fd.Get(), tree.nodes[frames[at].slot].name.c_str(), OPEN_DIRECTORY_FLAGS));
        if (at - 1 > 0 && at - 1 + WALK_OPEN_LIMIT / 2 < index)
            frames[at - 1].fd.Reset();
        if (!fd.Valid())
            return -1;
        frames[at].fd = std::move(fd);
    }
    return frames[index].fd.Get();
}

// Leaves the walk: every frame's descriptor is closed, the first one's
// only when the walk owns it.
void EndWalk(std::vector<Frame>& frames, bool ownsFirst)
{
    if (!frames.empty() && !ownsFirst)
        frames[0].fd.Release();
    frames.clear();
}

} // namespace

int WatchOpenDirectory(WalkedTree& tree, int fd, int parent, const std::string& name, Placement* placement)
{
    int wd = AddWatch(tree, fd);
    if (wd < 0)
        return NO_SLOT;
    int slot = TreeSlotOfWd(tree, wd);
    if (slot == NO_SLOT) {
        *placement = Placement::New;
        return TreeAddNode(tree, wd, parent, name);
    }
    TreeNode& known = tree.nodes[slot];
    *placement = (known.parent == parent && known.name == name) ? Placement::Same : Placement::Elsewhere;
    // A known directory found where a move took it, before the move is
    // known or when it never will be (it went through a directory not
    // watched yet): it lives here now.
    if (*placement == Placement::Elsewhere && slot != ROOT_SLOT && parent != NO_SLOT &&
        !TreeIsWithin(tree, parent, slot) && !StillInPlace(tree, slot, fd)) {
        TreeUnlink(tree, slot);
        known.name = name;
        TreeLink(tree, slot, parent);
        *placement = Placement::Same;
    }
    // Otherwise the same directory seen again where we know it, or through
    // a bind mount elsewhere: the second would walk it twice, or for ever.
    return slot;
}

// Depth first with an explicit stack, so depth costs neither C stack nor
// descriptors beyond WALK_OPEN_LIMIT.
bool WatchBelow(WalkedTree& tree, int fd, bool ownsFd, int slot, bool report, RecordQueue& out)
{
    std::vector<Frame> frames;
    frames.push_back(Frame{UniqueFd(fd), slot, {}, 0});
    ReadEntries(tree, frames.back(), report, out);
    while (!frames.empty()) {
        size_t top = frames.size() - 1;
        if (frames[top].next == frames[top].subdirectories.size()) {
            if (top == 0)
                break;
            frames.pop_back();
            continue;
        }
        std::string name = std::move(frames[top].subdirectories[frames[top].next++]);
        int parentFd = FrameFd(tree, frames, top);
        if (parentFd < 0) {
            frames[top].next = frames[top].subdirectories.size();
            continue;
        }
        UniqueFd childFd(openat(parentFd, name.c_str(), OPEN_DIRECTORY_FLAGS));
        if (!childFd.Valid())
            continue; // gone, unreadable or a link: passed over
        Placement placement;
        int child = WatchOpenDirectory(tree, childFd.Get(), frames[top].slot, name, &placement);
        if (child == NO_SLOT && errno == ENOSPC) {
            EndWalk(frames, ownsFd);
            return false;
        }
        if (child == NO_SLOT || placement == Placement::Elsewhere)
            continue;
        frames.push_back(Frame{std::move(childFd), child, {}, 0});
        ReadEntries(tree, frames.back(), report, out);
        if (frames.size() > WALK_OPEN_LIMIT) {
            Frame& far = frames[frames.size() - 1 - WALK_OPEN_LIMIT];
            if (&far != &frames[0])
                far.fd.Reset();
        }
    }
    EndWalk(frames, ownsFd);
    return true;
}

bool WatchAllAgain(WalkedTree& tree, RecordQueue& out)
{
    // A descriptor of its own: the first walk left the root's at the end of
    // its entries.
    UniqueFd fd(openat(tree.rootFd, ".", OPEN_DIRECTORY_FLAGS));
    return fd.Valid() && WatchBelow(tree, fd.Release(), true, ROOT_SLOT, false, out);
}

void WatchNewDirectory(WalkedTree& tree, int parent, const std::string& name, bool report, RecordQueue& out)
{
    UniqueFd parentFd = OpenSlot(tree, parent);
    UniqueFd fd(parentFd.Valid() ? openat(parentFd.Get(), name.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    int openError = errno;
    parentFd.Reset();
    if (!fd.Valid()) {
        if (openError == ENOENT || openError == ENOTDIR)
            tree.unopened.push_back(Unopened{tree.nodes[parent].wd, name, report});
        return;
    }
    Placement placement;
    int slot = WatchOpenDirectory(tree, fd.Get(), parent, name, &placement);
    if (slot == NO_SLOT || placement == Placement::Elsewhere) {
        // Changes in a directory we cannot watch are lost: say so.
        if (slot == NO_SLOT && errno == ENOSPC)
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    if (!WatchBelow(tree, fd.Release(), true, slot, report, out))
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
}

void RetryUnopened(WalkedTree& tree, RecordQueue& out)
{
    std::vector<Unopened> waiting;
    waiting.swap(tree.unopened);
    for (const Unopened& entry : waiting) {
        int parent = TreeSlotOfWd(tree, entry.parentWd);
        if (parent != NO_SLOT && TreeFindChild(tree, parent, entry.name) == NO_SLOT)
            WatchNewDirectory(tree, parent, entry.name, entry.report, out);
    }
}

bool ListedByScan(WalkedTree& tree, int slot, const std::string& name)
{
    if (tree.scannedWds.count(tree.nodes[slot].wd) == 0)
        return false;
    auto inserted = tree.scanned.emplace(ScannedKey(tree, slot, name.data(), name.size()), true);
    if (inserted.second || inserted.first->second)
        return false;
    inserted.first->second = true;
    return true;
}

// In a directory scanned lately, an entry that was there when the watch
// came but gone when the scan read it was never listed.
bool ForgetListed(WalkedTree& tree, int slot, const std::string& name)
{
    if (tree.scannedWds.count(tree.nodes[slot].wd) == 0)
        return true;
    return tree.scanned.erase(ScannedKey(tree, slot, name.data(), name.size())) > 0;
}

void ForgetScans(WalkedTree& tree)
{
    tree.scanned.clear();
    tree.scannedWds.clear();
    tree.unopened.clear();
}

// A working directory left inside the tree would keep its file system from
// being unmounted; the watched directory is held open anyway. The flag may
// be left by the thread that walked the tree first: any other thread
// shares the process's working directory and must not move it.
void ReturnToRoot(WalkedTree& tree)
{
    if (HasOwnWorkingDirectory() && tree.workingDirectoryMoved && fchdir(tree.rootFd) == 0)
        tree.workingDirectoryMoved = false;
}
