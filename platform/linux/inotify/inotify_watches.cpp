// The watches: adding one for a directory opened by a walk or by its place
// in the kept tree, the walks below a directory, a kept directory's move,
// the names the program leaves out, and dropping a part of the tree.
#include "inotify_watches.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "change_filter.h"
#include "directory_walk.h"
#include "inotify_identity.h"
#include "open_files.h"
#include "own_working_directory.h"

namespace inotify {

namespace {

// Where the directory just watched is kept: as a new node, already at the
// place it was found, or elsewhere (the same directory seen through another
// path).
enum class KeptWhere { New, Here, Elsewhere };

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
UniqueFd OpenSlot(InotifyWatches& watches, int slot)
{
    std::string path;
    if (!TreeDirectoryPath(watches.tree, slot, &path))
        return UniqueFd();
    UniqueFd fd = OpenRoot(watches);
    // No name holds a '/': each one ends the component before it.
    for (size_t at = 0; at < path.size() && fd.Valid();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        else
            path[end] = '\0';
        fd = UniqueFd(openat(fd.Get(), path.c_str() + at, OPEN_DIRECTORY_FLAGS));
        at = end + 1;
    }
    return fd;
}

// Adds the watch for the directory open as `fd`, the entry `name` of
// `parent`, and the node that stands for it. NO_SLOT with errno set when
// inotify refuses.
int WatchOpenDirectory(InotifyWatches& watches, WorkingDirectoryVisit& visit, int fd, int parent,
                       const std::string& name, uint64_t listedInode, KeptWhere* kept)
{
    int wd = AddWatch(watches, visit, fd);
    if (wd < 0)
        return NO_SLOT;
    int slot = SlotOfWd(watches, wd);
    if (slot == NO_SLOT) {
        *kept = KeptWhere::New;
        return KeepWatch(watches, wd, parent, name, fd, listedInode);
    }
    const TreeNode& known = watches.tree.nodes[slot];
    *kept = (known.parent == parent && known.name == name) ? KeptWhere::Here : KeptWhere::Elsewhere;
    // A known directory found where a move took it, before the move is
    // known or when it never will be (it went through a directory not
    // watched yet): it lives here now.
    if (*kept == KeptWhere::Elsewhere && slot != ROOT_SLOT && parent != NO_SLOT &&
        !TreeIsWithin(watches.tree, parent, slot) && !EntryIsDirectory(watches, known.parent, known.name, slot)) {
        TreeMove(watches.tree, slot, parent, name);
        *kept = KeptWhere::Here;
    }
    // Otherwise the same directory seen again where we know it, or through
    // a bind mount elsewhere: the second would walk it twice, or for ever.
    return slot;
}

// A walk that watches every directory it enters and, with `report`, lists
// every entry it finds as added.
struct WatchingWalk final : WalkVisitor {
    WatchingWalk(InotifyWatches& watches, bool report, RecordQueue& out)
        : watches(watches), visit(watches.rootAt), report(report), out(out)
    {
    }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        if (!report)
            return;
        TreeListWalked(watches.tree, out, slot, name, FilterWantsNames(watches.filter, isDirectory));
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        return EnteredListed(parent, name, fd, 0);
    }

    int EnteredListed(int parent, const std::string& name, int fd, uint64_t listedInode) override
    {
        if (LeaveOut(watches, parent, name))
            return NO_WALK;
        KeptWhere kept;
        int child = WatchOpenDirectory(watches, visit, fd, parent, name, listedInode, &kept);
        if (child == NO_SLOT && errno == ENOSPC)
            return STOP_WALK;
        if (child == NO_SLOT || kept == KeptWhere::Elsewhere)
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
            if (!NameLeftOut(watches, entry->first, entry->second))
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

UniqueFd OpenRoot(const InotifyWatches& watches)
{
    UniqueFd fd(openat(watches.rootAt, watches.rootName.c_str(), OPEN_DIRECTORY_FLAGS));
    if (!fd.Valid() || watches.rootFd >= 0)
        return fd;
    // Only a root opened again pays for the look.
    struct stat status;
    if (fstat(fd.Get(), &status) != 0 || status.st_dev != watches.rootDevice || status.st_ino != watches.rootInode) {
        errno = ENOENT;
        return UniqueFd();
    }
    return fd;
}

int SlotOfWd(const InotifyWatches& watches, int wd)
{
    auto found = watches.slotOfWd.find(wd);
    return found == watches.slotOfWd.end() ? NO_SLOT : found->second;
}

int WdOfSlot(const InotifyWatches& watches, int slot)
{
    return watches.slotWatches[slot].wd;
}

bool WatchRoot(InotifyWatches& watches)
{
    WorkingDirectoryVisit visit(watches.rootAt);
    KeptWhere kept;
    return WatchOpenDirectory(watches, visit, watches.rootFd, NO_SLOT, std::string(), 0, &kept) == ROOT_SLOT;
}

bool WatchBelowRoot(InotifyWatches& watches, RecordQueue& out)
{
    WatchingWalk walk(watches, false, out);
    // A descriptor of its own: a walk reads a directory's entries from the
    // descriptor's position, which the program's must keep.
    UniqueFd fd = OpenRoot(watches);
    return fd.Valid() && WatchBelow(walk, std::move(fd), ROOT_SLOT);
}

void WatchNewDirectory(InotifyWatches& watches, int parent, const std::string& name, bool report, RecordQueue& out)
{
    if (LeaveOut(watches, parent, name))
        return;
    UniqueFd parentFd = OpenSlot(watches, parent);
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
    KeptWhere kept;
    int slot = WatchOpenDirectory(watches, walk.visit, fd.Get(), parent, name, 0, &kept);
    if (slot == NO_SLOT || kept == KeptWhere::Elsewhere) {
        // Changes in a directory we cannot watch are lost: say so.
        if (slot == NO_SLOT && errno == ENOSPC)
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    if (!WatchBelow(walk, std::move(fd), slot))
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
}

bool WatchExchangedDirectory(InotifyWatches& watches, int parent, const std::string& name, RecordQueue& out)
{
    UniqueFd parentFd = OpenSlot(watches, parent);
    UniqueFd fd(parentFd.Valid() ? openat(parentFd.Get(), name.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    parentFd.Reset();
    if (fd.Valid()) {
        // A watch the directory has already names the one kept elsewhere.
        WorkingDirectoryVisit visit(watches.rootAt);
        int wd = AddWatch(watches, visit, fd.Get());
        if (wd >= 0 && SlotOfWd(watches, wd) != NO_SLOT)
            return false;
    }
    WatchNewDirectory(watches, parent, name, true, out);
    return true;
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
        ForgetLeftOutName(watches, fromParent, fromName);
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

bool EntryExists(InotifyWatches& watches, int parent, const std::string& name)
{
    UniqueFd parentFd = OpenSlot(watches, parent);
    struct stat status;
    return parentFd.Valid() && fstatat(parentFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool EntryIsDirectory(InotifyWatches& watches, int parent, const std::string& name, int slot)
{
    UniqueFd parentFd = OpenSlot(watches, parent);
    struct stat status;
    return parentFd.Valid() && fstatat(parentFd.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_ino == watches.slotWatches[slot].inode && status.st_dev == DeviceOf(watches, slot);
}

// A damaged chain leaves nothing out, as the program's own filter still
// drops what it must.
bool NameLeftOut(InotifyWatches& watches, int parent, const std::string& name)
{
    std::string path;
    return watches.exclusion.excluded != nullptr && TreeEntryPath(watches.tree, parent, name, &path) &&
           PathLeftOut(watches.exclusion, path);
}

void ForgetLeftOutName(InotifyWatches& watches, int parent, const std::string& name)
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

} // namespace inotify
