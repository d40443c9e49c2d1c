#include "inotify_watches.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "change_filter.h"
#include "directory_walk.h"
#include "open_files.h"
#include "own_working_directory.h"

namespace {

// Watches by descriptor, so the path's length and symbolic links in it
// never matter. "." in a working directory of the thread's own costs the
// kernel less than the path through /proc.
int AddWatch(InotifyWatches& watches, WorkingDirectoryVisit& visit, int fd)
{
    if (visit.Enter(fd))
        return inotify_add_watch(watches.inotifyFd.Get(), ".", watches.mask);
    return inotify_add_watch(watches.inotifyFd.Get(), ProcPathOf(fd).text, watches.mask);
}

// `listedInode` is what the parent's listing gave, 0 when the directory was
// not met in a listing: then it is looked at now.
int KeepWatch(InotifyWatches& watches, int wd, int parent, const std::string& name, int fd, uint64_t listedInode)
{
    int slot = TreeAddNode(watches.tree, parent, name);
    if ((size_t)slot >= watches.slotWatches.size())
        watches.slotWatches.resize((size_t)slot + 1);
    watches.slotWatches[slot] = SlotWatch{wd, 0, listedInode};
    watches.slotOfWd.emplace(wd, slot);
    if (listedInode == 0)
        StatSlot(watches, slot, fd);
    return slot;
}

// The nodes from `slot` up to the root, the root left out. False when the
// chain is damaged.
bool ChainToRoot(const DirectoryTree& tree, int slot, std::vector<int>* chain)
{
    chain->clear();
    for (int at = slot; at != ROOT_SLOT; at = tree.nodes[at].parent) {
        if (at < 0 || chain->size() > tree.nodes.size())
            return false;
        chain->push_back(at);
    }
    return true;
}

// The path of a node relative to the root, as the exclusion test takes it.
bool RelativePath(const DirectoryTree& tree, int slot, std::string* path)
{
    std::vector<int> chain;
    if (!ChainToRoot(tree, slot, &chain))
        return false;
    path->clear();
    for (size_t i = chain.size(); i-- > 0;) {
        path->append(tree.nodes[chain[i]].name);
        if (i > 0)
            path->push_back('/');
    }
    return true;
}

std::string ChildPath(const std::string& parentPath, const std::string& name)
{
    return parentPath.empty() ? name : parentPath + '/' + name;
}

// True when the program leaves out the directory `name` of `parent`: it gets
// no watch, and its name is kept.
bool LeaveOut(InotifyWatches& watches, int parent, const std::string& name)
{
    if (!NameLeftOut(watches, parent, name))
        return false;
    watches.leftOut.emplace(parent, name);
    return true;
}

// Opens the directory of a node by walking down from the root, one
// component at a time, never following a symbolic link.
UniqueFd OpenSlot(const DirectoryTree& tree, int rootFd, int slot)
{
    std::vector<int> chain;
    if (!ChainToRoot(tree, slot, &chain))
        return UniqueFd();
    UniqueFd fd(openat(rootFd, ".", OPEN_DIRECTORY_FLAGS));
    for (size_t i = chain.size(); i-- > 0 && fd.Valid();)
        fd = UniqueFd(openat(fd.Get(), tree.nodes[chain[i]].name.c_str(), OPEN_DIRECTORY_FLAGS));
    return fd;
}

// Adds the watch for the directory open as `fd`, the entry `name` of
// `parent`, and the node that stands for it. NO_SLOT with errno set when
// inotify refuses.
int WatchOpenDirectory(InotifyWatches& watches, WorkingDirectoryVisit& visit, int fd, int parent,
                       const std::string& name, uint64_t listedInode, Placement* placement)
{
    int wd = AddWatch(watches, visit, fd);
    if (wd < 0)
        return NO_SLOT;
    int slot = SlotOfWd(watches, wd);
    if (slot == NO_SLOT) {
        *placement = Placement::New;
        return KeepWatch(watches, wd, parent, name, fd, listedInode);
    }
    const TreeNode& known = watches.tree.nodes[slot];
    *placement = (known.parent == parent && known.name == name) ? Placement::Same : Placement::Elsewhere;
    // A known directory found where a move took it, before the move is
    // known or when it never will be (it went through a directory not
    // watched yet): it lives here now.
    if (*placement == Placement::Elsewhere && slot != ROOT_SLOT && parent != NO_SLOT &&
        !TreeIsWithin(watches.tree, parent, slot) && !EntryIsDirectory(watches, known.parent, known.name, slot)) {
        TreeMove(watches.tree, slot, parent, name);
        *placement = Placement::Same;
    }
    // Otherwise the same directory seen again where we know it, or through
    // a bind mount elsewhere: the second would walk it twice, or for ever.
    return slot;
}

// A walk that watches every directory it enters and, with `report`, lists
// every entry it finds as added.
struct WatchingWalk final : WalkVisitor {
    WatchingWalk(InotifyWatches& watches, bool report, RecordQueue& out)
        : watches(watches), visit(watches.rootFd), report(report), out(out)
    {
    }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        if (!report)
            return;
        TreeListWalked(watches.tree, out, slot, name, NameWanted(watches, isDirectory));
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        return EnteredListed(parent, name, fd, 0);
    }

    int EnteredListed(int parent, const std::string& name, int fd, uint64_t listedInode) override
    {
        if (LeaveOut(watches, parent, name))
            return NO_WALK;
        Placement placement;
        int child = WatchOpenDirectory(watches, visit, fd, parent, name, listedInode, &placement);
        if (child == NO_SLOT && errno == ENOSPC)
            return STOP_WALK;
        if (child == NO_SLOT || placement == Placement::Elsewhere)
            return NO_WALK;
        Walking(child);
        return child;
    }

    void ListingRead(int slot, int fd, uint64_t selfInode) override
    {
        SettleIdentity(watches, slot, fd, selfInode);
    }

    void Walking(int slot)
    {
        if (report)
            TreeNoteWalkedDirectory(watches.tree, slot);
    }

    InotifyWatches& watches;
    WorkingDirectoryVisit visit;
    bool report;
    RecordQueue& out;
};

// Watches every directory below the one open as `fd` (node `slot`). False
// when inotify's watch limit stopped it.
bool WatchBelow(WatchingWalk& walk, UniqueFd fd, int slot)
{
    walk.Walking(slot);
    return WalkBelow(std::move(fd), slot, walk, walk.watches.entryBuffer);
}

// Watches the new directories that could not be opened, now that a move
// may have made their paths good.
void RetryUnopened(InotifyWatches& watches, RecordQueue& out)
{
    std::vector<Unopened> waiting;
    waiting.swap(watches.unopened);
    for (const Unopened& entry : waiting) {
        int parent = SlotOfWd(watches, entry.parentWd);
        if (parent != NO_SLOT && TreeFindChild(watches.tree, parent, entry.name) == NO_SLOT)
            WatchNewDirectory(watches, parent, entry.name, entry.report, out);
    }
}

// Where a kept directory moved to, the patterns may leave out it or a
// directory below it (a pattern with '/' names a path from the top), or no
// longer leave out one below it: the first lose their watches, the second
// are watched. Nothing is listed: what they hold moved with the directory.
void ReviewMovedDirectory(InotifyWatches& watches, int moved, RecordQueue& out)
{
    std::vector<int> outOfView;
    std::vector<ViewedDirectory> inView;
    if (watches.exclusion.excluded == nullptr ||
        !TreeReviewMoved(watches.tree, watches.exclusion, moved, &outOfView, &inView))
        return;
    std::vector<std::pair<int, std::string>> intoView;
    for (const ViewedDirectory& at : inView) {
        auto entry = watches.leftOut.lower_bound({at.slot, std::string()});
        for (; entry != watches.leftOut.end() && entry->first == at.slot; ++entry) {
            if (!PathLeftOut(watches.exclusion, ChildPath(at.path, entry->second)))
                intoView.push_back(*entry);
        }
    }
    const DirectoryTree& tree = watches.tree;
    for (int slot : outOfView) {
        watches.leftOut.emplace(tree.nodes[slot].parent, tree.nodes[slot].name);
        DropWatches(watches, slot, true);
    }
    for (const std::pair<int, std::string>& entry : intoView) {
        watches.leftOut.erase(entry);
        WatchNewDirectory(watches, entry.first, entry.second, false, out);
    }
}

} // namespace

int SlotOfWd(const InotifyWatches& watches, int wd)
{
    auto found = watches.slotOfWd.find(wd);
    return found == watches.slotOfWd.end() ? NO_SLOT : found->second;
}

int WdOfSlot(const InotifyWatches& watches, int slot)
{
    return watches.slotWatches[slot].wd;
}

bool NameWanted(const InotifyWatches& watches, bool isDirectory)
{
    return FilterWantsNames(watches.filter, isDirectory);
}

void AppendRecord(InotifyWatches& watches, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    TreeAppendRecord(watches.tree, out, action, slot, name);
}

bool WatchRoot(InotifyWatches& watches)
{
    WorkingDirectoryVisit visit(watches.rootFd);
    Placement placement;
    return WatchOpenDirectory(watches, visit, watches.rootFd, NO_SLOT, std::string(), 0, &placement) == ROOT_SLOT;
}

bool WatchBelowRoot(InotifyWatches& watches, RecordQueue& out)
{
    WatchingWalk walk(watches, false, out);
    // A descriptor of its own: a walk reads a directory's entries from the
    // descriptor's position, which the program's must keep.
    UniqueFd fd(openat(watches.rootFd, ".", OPEN_DIRECTORY_FLAGS));
    return fd.Valid() && WatchBelow(walk, std::move(fd), ROOT_SLOT);
}

void WatchNewDirectory(InotifyWatches& watches, int parent, const std::string& name, bool report, RecordQueue& out)
{
    if (LeaveOut(watches, parent, name))
        return;
    UniqueFd parentFd = OpenSlot(watches.tree, watches.rootFd, parent);
    UniqueFd fd(parentFd.Valid() ? openat(parentFd.Get(), name.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    int openError = errno;
    parentFd.Reset();
    if (!fd.Valid()) {
        if (openError == ENOENT || openError == ENOTDIR)
            watches.unopened.push_back(Unopened{WdOfSlot(watches, parent), name, report});
        // No descriptor left: changes in it would be lost without a word.
        if (openError == EMFILE || openError == ENFILE || openError == ENOMEM)
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    WatchingWalk walk(watches, report, out);
    Placement placement;
    int slot = WatchOpenDirectory(watches, walk.visit, fd.Get(), parent, name, 0, &placement);
    if (slot == NO_SLOT || placement == Placement::Elsewhere) {
        // Changes in a directory we cannot watch are lost: say so.
        if (slot == NO_SLOT && errno == ENOSPC)
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    if (!WatchBelow(walk, std::move(fd), slot))
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
}

void MoveWatchedDirectory(InotifyWatches& watches, int fromParent, const std::string& fromName, int toParent,
                          const std::string& toName, RecordQueue& out)
{
    DirectoryTree& tree = watches.tree;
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
            DropWatches(watches, stale, true);
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
            watches.rescanNeeded = true;
            return;
        }
    }
    if (replaced != NO_SLOT && replaced != moved)
        DropWatches(watches, replaced, true);
    if (moved == NO_SLOT) {
        // Moved before it could be opened, or left out where it was:
        // nothing in it was listed yet.
        ForgetLeftOut(watches, fromParent, fromName);
        int fromWd = WdOfSlot(watches, fromParent);
        watches.unopened.erase(std::remove_if(watches.unopened.begin(), watches.unopened.end(),
                                              [&](const Unopened& entry) {
                                                  return entry.parentWd == fromWd && entry.name == fromName;
                                              }),
                               watches.unopened.end());
        if (watches.subtree)
            WatchNewDirectory(watches, toParent, toName, true, out);
        return;
    }
    TreeMove(tree, moved, toParent, toName);
    ReviewMovedDirectory(watches, moved, out);
    RetryUnopened(watches, out);
}

bool EntryExists(const InotifyWatches& watches, int parent, const std::string& name)
{
    UniqueFd parentFd = OpenSlot(watches.tree, watches.rootFd, parent);
    struct stat status;
    return parentFd.Valid() && fstatat(parentFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool EntryIsDirectory(const InotifyWatches& watches, int parent, const std::string& name, int slot)
{
    UniqueFd parentFd = OpenSlot(watches.tree, watches.rootFd, parent);
    struct stat status;
    return parentFd.Valid() && fstatat(parentFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_ino == watches.slotWatches[slot].inode && status.st_dev == DeviceOf(watches, slot);
}

// A damaged chain leaves nothing out, as the program's own filter still
// drops what it must.
bool NameLeftOut(const InotifyWatches& watches, int parent, const std::string& name)
{
    std::string path;
    return watches.exclusion.excluded != nullptr && RelativePath(watches.tree, parent, &path) &&
           PathLeftOut(watches.exclusion, ChildPath(path, name));
}

void ForgetLeftOut(InotifyWatches& watches, int parent, const std::string& name)
{
    watches.leftOut.erase({parent, name});
}

void DropWatches(InotifyWatches& watches, int top, bool removeTopWatch)
{
    TreeRemoveSubtree(watches.tree, top, &watches.removedSlots);
    for (int slot : watches.removedSlots) {
        watches.leftOut.erase(watches.leftOut.lower_bound({slot, std::string()}),
                              watches.leftOut.lower_bound({slot + 1, std::string()}));
        int wd = watches.slotWatches[slot].wd;
        watches.slotWatches[slot] = SlotWatch();
        watches.deviceOfTop.erase(slot);
        if (slot != top || removeTopWatch)
            inotify_rm_watch(watches.inotifyFd.Get(), wd);
        auto found = watches.slotOfWd.find(wd);
        if (found != watches.slotOfWd.end() && found->second == slot)
            watches.slotOfWd.erase(found);
    }
}

void WatchesDrained(InotifyWatches& watches)
{
    TreeForgetWalks(watches.tree);
    watches.unopened.clear();
}
