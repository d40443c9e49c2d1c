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
#include <map>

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

// Opens the directory at `path` below the root, one component at a time,
// never following a symbolic link.
UniqueFd OpenPath(InotifyWatches& watches, std::string path)
{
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

// Opens the directory of a node by its place in the kept tree.
UniqueFd OpenSlot(InotifyWatches& watches, int slot)
{
    std::string path;
    if (!TreeDirectoryPath(watches.tree, slot, &path))
        return UniqueFd();
    return OpenPath(watches, std::move(path));
}

// The kernel draws cookies from one counter for the whole system: a later
// move has a later cookie.
bool CookieAfter(uint32_t cookie, uint32_t earlier)
{
    return (int32_t)(cookie - earlier) > 0;
}

// The places of the kept directories, and of one directory followed, as the
// moves and deletions still queued leave them: the kept tree shows them as
// the events translated so far left them.
struct QueuedPlaces {
    // The directory followed, when no kept node stands for it.
    static const int FOLLOWED = -2;
    // An item neither kept nor followed: a place holding it is taken.
    static const int OTHER = -3;

    explicit QueuedPlaces(const InotifyWatches& watches) : watches(watches) {}

    // What holds the place now: a kept directory, FOLLOWED, OTHER, or
    // NO_SLOT when it is free or nothing is known of it.
    int Holder(int parent, const std::string& name) const
    {
        auto found = at.find({parent, name});
        if (found != at.end())
            return found->second;
        int child = TreeFindChild(watches.tree, parent, name);
        return placeOf.count(child) == 0 ? child : NO_SLOT;
    }

    void Vacate(int parent, const std::string& name, int item)
    {
        if (Holder(parent, name) == item)
            at[{parent, name}] = NO_SLOT;
    }

    void Move(int item, int fromParent, const std::string& fromName, int toParent, const std::string& toName)
    {
        if (fromParent != NO_SLOT)
            Vacate(fromParent, fromName, item);
        if (item == NO_SLOT)
            item = OTHER;
        at[{toParent, toName}] = item;
        if (item >= 0 || item == FOLLOWED)
            placeOf[item] = {toParent, toName};
    }

    void Gone(int item, int parent, const std::string& name)
    {
        Vacate(parent, name, item);
        if (item >= 0 || item == FOLLOWED)
            gone.insert(item);
    }

    // The place of `item` now; false once it is gone.
    bool PlaceOf(int item, std::pair<int, std::string>* place) const
    {
        if (gone.count(item) != 0)
            return false;
        auto moved = placeOf.find(item);
        if (moved != placeOf.end())
            *place = moved->second;
        else
            *place = {watches.tree.nodes[item].parent, watches.tree.nodes[item].name};
        return true;
    }

    // The path of the kept directory `slot` now; false once it or one above
    // it is gone.
    bool PathOf(int slot, std::string* path) const
    {
        path->clear();
        // Bounded, as a damaged tree may hold a loop.
        for (size_t depth = 0; slot != ROOT_SLOT; depth++) {
            std::pair<int, std::string> place;
            if (slot < 0 || depth > watches.tree.nodes.size() || !PlaceOf(slot, &place))
                return false;
            *path = path->empty() ? place.second : place.second + '/' + *path;
            slot = place.first;
        }
        return true;
    }

    const InotifyWatches& watches;
    std::map<int, std::pair<int, std::string>> placeOf;
    std::map<std::pair<int, std::string>, int> at;
    std::set<int> gone;
};

// A directory is followed through this many queued moves and deletions at
// most: each new directory is followed, and a long queue would cost each
// of them a long scan. Beyond, its path is taken as they leave it.
const size_t FOLLOWED_EVENTS = 4096;

// One queued event that moves or deletes an entry, with its place.
struct QueuedEvent {
    struct {
        int wd;
        uint32_t mask;
        uint32_t cookie;
    } event;
    std::string name;
    size_t end;
    int slot;
};

bool QueuedEventAt(const InotifyWatches& watches, size_t offset, QueuedEvent* queued)
{
    inotify_event event;
    if (!StreamEventAt(*watches.stream, offset, &event, &queued->name, &queued->end))
        return false;
    queued->event = {event.wd, event.mask, event.cookie};
    queued->slot = SlotOfWd(watches, queued->event.wd);
    return true;
}

// True when the queued events can be followed: `*steps` of them, from
// `*first` in QueuedPlaceEvents' list, are looked at. Nothing is followed
// without a translation under way, and nothing need be when no move or
// deletion is queued: entries made alone leave every place as it stands.
bool QueueFollowable(const InotifyWatches& watches, size_t* first, size_t* steps)
{
    if (watches.stream == nullptr)
        return false;
    size_t queued = QueuedPlaceEvents(*watches.stream, first).size() - *first;
    *steps = MovesQueued(*watches.stream) ? std::min(queued, FOLLOWED_EVENTS) : 0;
    return MayFollow(*watches.stream, *steps);
}

// Applies the moves and deletions still queued to `places`. The kernel
// tells of an exchange of two names as two moves back to back, the second
// from the first one's new name back to its old one, with a later cookie;
// a move onto a kept directory tells of its deletion between the two.
// False, with nothing applied, when the translation cannot pay for it.
bool FollowQueuedEvents(const InotifyWatches& watches, QueuedPlaces& places)
{
    size_t first, steps;
    if (!QueueFollowable(watches, &first, &steps))
        return false;
    if (steps == 0)
        return true;
    SpendFollowSteps(*watches.stream, steps);
    const std::vector<size_t>& offsets = QueuedPlaceEvents(*watches.stream, &first);
    std::set<uint32_t> paired;
    QueuedEvent from, to, back, again;
    const JustPaired& just = watches.justPaired;
    if (just.valid && first + 1 < offsets.size() && offsets[first] == watches.stream->next &&
        QueuedEventAt(watches, offsets[first], &back) && QueuedEventAt(watches, offsets[first + 1], &again) &&
        (back.event.mask & IN_MOVED_FROM) && back.slot == just.toSlot && back.name == just.toName &&
        CookieAfter(back.event.cookie, just.cookie) && offsets[first + 1] == back.end &&
        (again.event.mask & IN_MOVED_TO) && again.event.cookie == back.event.cookie && again.slot == just.fromSlot &&
        again.name == just.fromName &&
        (just.displacedKept || ((back.event.mask & IN_ISDIR) != 0) != just.isDirectory)) {
        // What the new name held goes to the old one; the item moved stays.
        places.Move(NO_SLOT, NO_SLOT, std::string(), again.slot, again.name);
        paired.insert(back.event.cookie);
        first += 2;
    }
    size_t last = std::min(offsets.size(), first + FOLLOWED_EVENTS);
    for (size_t i = first; i < last; i++) {
        if (!QueuedEventAt(watches, offsets[i], &from))
            break;
        uint32_t mask = from.event.mask;
        if (from.slot == NO_SLOT || ((mask & IN_MOVED_TO) && paired.count(from.event.cookie) != 0))
            continue;
        int holder = places.Holder(from.slot, from.name);
        if (mask & IN_CREATE) {
            if (holder == NO_SLOT)
                places.at[{from.slot, from.name}] = QueuedPlaces::OTHER;
            continue;
        }
        if (mask & IN_DELETE) {
            places.Gone(holder, from.slot, from.name);
            continue;
        }
        if (mask & IN_MOVED_TO) {
            // From a place not watched: what stood there is replaced, or,
            // for an exchange across the edge of view, moves out next.
            places.Gone(holder, from.slot, from.name);
            places.Move(NO_SLOT, NO_SLOT, std::string(), from.slot, from.name);
            continue;
        }
        size_t j = QueuedArrival(*watches.stream, from.event.cookie);
        bool arrived = j > i && j < offsets.size() && QueuedEventAt(watches, offsets[j], &to);
        paired.insert(from.event.cookie);
        if (!arrived || to.slot == NO_SLOT) {
            places.Gone(holder, from.slot, from.name);
            continue;
        }
        int displaced = places.Holder(to.slot, to.name);
        bool backToBack = j == i + 1 && offsets[j] == from.end && i + 3 < offsets.size() &&
                          offsets[i + 2] == to.end && QueuedEventAt(watches, offsets[i + 2], &back) &&
                          QueuedEventAt(watches, offsets[i + 3], &again) && (back.event.mask & IN_MOVED_FROM) &&
                          back.event.wd == to.event.wd && back.name == to.name &&
                          CookieAfter(back.event.cookie, from.event.cookie) && (again.event.mask & IN_MOVED_TO) &&
                          again.event.cookie == back.event.cookie && again.slot != NO_SLOT;
        // A move there and back looks the same, but a move onto a kept
        // directory tells of its deletion between the two. The second move
        // may not be queued yet: a directory displaced by the last move
        // queued is taken for exchanged, and looked for at the old name.
        bool exchange = backToBack && (displaced != NO_SLOT || ((from.event.mask ^ back.event.mask) & IN_ISDIR));
        inotify_event next;
        std::string nextName;
        size_t nextEnd;
        if (!exchange && (displaced >= 0 || displaced == QueuedPlaces::FOLLOWED) && displaced != holder &&
            j + 1 == offsets.size() &&
            !StreamEventAt(*watches.stream, to.end, &next, &nextName, &nextEnd)) {
            places.Vacate(to.slot, to.name, displaced);
            places.Move(holder, from.slot, from.name, to.slot, to.name);
            places.Move(displaced, NO_SLOT, std::string(), from.slot, from.name);
            continue;
        }
        if (exchange) {
            places.Vacate(to.slot, to.name, displaced);
            places.Move(holder, from.slot, from.name, to.slot, to.name);
            places.Move(displaced, NO_SLOT, std::string(), again.slot, again.name);
            paired.insert(back.event.cookie);
            i += 3;
            continue;
        }
        if (displaced != holder)
            places.Gone(displaced, to.slot, to.name);
        places.Move(holder, from.slot, from.name, to.slot, to.name);
    }
    return true;
}

// Where the entry `name` of `parent` is now, as the moves still queued
// took it: the path of the directory that holds it and its name there.
// False when they took it out of view, or a queued event deletes it or
// what holds it.
bool PlaceNow(const InotifyWatches& watches, int parent, const std::string& name, std::string* parentPath,
              std::string* nameNow)
{
    QueuedPlaces places(watches);
    int item = places.Holder(parent, name);
    if (item == NO_SLOT) {
        item = QueuedPlaces::FOLLOWED;
        places.at[{parent, name}] = item;
        places.placeOf[item] = {parent, name};
    }
    FollowQueuedEvents(watches, places);
    std::pair<int, std::string> place;
    if (!places.PlaceOf(item, &place) || !places.PathOf(place.first, parentPath))
        return false;
    *nameNow = place.second;
    return true;
}

// What the moves and deletions still queued do with the kept directory
// `slot`: nothing, take it out of view (or delete it), or move it.
enum class QueuedFate { Stays, Gone, Moved };

QueuedFate FateOf(const InotifyWatches& watches, int slot)
{
    QueuedPlaces places(watches);
    FollowQueuedEvents(watches, places);
    std::pair<int, std::string> place;
    if (!places.PlaceOf(slot, &place))
        return QueuedFate::Gone;
    return places.placeOf.count(slot) != 0 ? QueuedFate::Moved : QueuedFate::Stays;
}

// What stands at the place of the entry `name` of `parent` now: where the
// moves still queued took that place, or, when they took it out of view,
// where the kept tree has it.
bool StatEntryNow(InotifyWatches& watches, int parent, const std::string& name, struct stat* status)
{
    std::string parentPath, at;
    UniqueFd parentFd;
    if (PlaceNow(watches, parent, name, &parentPath, &at)) {
        parentFd = OpenPath(watches, std::move(parentPath));
    } else {
        parentFd = OpenSlot(watches, parent);
        at = name;
    }
    return parentFd.Valid() && fstatat(parentFd.Get(), at.c_str(), status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Adds the watch for the directory open as `fd`, the entry `name` of
// `parent`, and the node that stands for it. NO_SLOT with errno set when
// inotify refuses.
int WatchOpenDirectory(InotifyWatches& watches, WorkingDirectoryVisit& visit, int fd, int parent,
                       const std::string& name, uint64_t listedInode, KeptWhere* kept, bool relink = true,
                       RecordQueue* renames = nullptr)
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
    // A known directory that a walk finds where a move took it, a move the
    // events tell only as one out of view (it went through a directory not
    // watched yet): it is moved here once that event gives up its old
    // place, and listed then. Found here with no such move still queued, it
    // lives here now, and is listed as renamed, so that what was listed in
    // it moves with it. A move still queued that brings it here is left to
    // its events.
    if (*kept == KeptWhere::Elsewhere && relink && slot != ROOT_SLOT && parent != NO_SLOT) {
        QueuedFate fate = FateOf(watches, slot);
        bool left = fate == QueuedFate::Gone ||
                    (fate == QueuedFate::Stays && !EntryIsDirectory(watches, known.parent, known.name, slot));
        if (left && (fate == QueuedFate::Gone || watches.eventsHeldBack || TreeIsWithin(watches.tree, parent, slot))) {
            watches.foundMoved.push_back(
                FoundMoved{slot, TreeSerial(watches.tree, slot), parent, TreeSerial(watches.tree, parent), name});
        } else if (left) {
            bool listed = renames != nullptr && FilterWantsNames(watches.filter, true);
            if (listed)
                TreeAppendRecord(watches.tree, *renames, FILE_ACTION_RENAMED_OLD_NAME, known.parent, known.name);
            TreeMove(watches.tree, slot, parent, name);
            if (listed)
                TreeAppendRecord(watches.tree, *renames, FILE_ACTION_RENAMED_NEW_NAME, parent, name);
            *kept = KeptWhere::Here;
        }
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
        if (!report || LeftToItsEvent(slot, name))
            return;
        TreeListWalked(watches.tree, out, slot, name, FilterWantsNames(watches.filter, isDirectory));
    }

    // A name that an event still queued makes or moves in is listed by that
    // event, in its turn: what the walk finds there came later.
    bool LeftToItsEvent(int slot, const std::string& name)
    {
        return watches.stream != nullptr && MadeLater(*watches.stream, WdOfSlot(watches, slot), name);
    }

    int Entered(int parent, const std::string& name, int fd) override
    {
        return EnteredListed(parent, name, fd, 0);
    }

    int EnteredListed(int parent, const std::string& name, int fd, uint64_t listedInode) override
    {
        if (LeaveOut(watches, parent, name) || (report && LeftToItsEvent(parent, name)))
            return NO_WALK;
        KeptWhere kept;
        int child = WatchOpenDirectory(watches, visit, fd, parent, name, listedInode, &kept, true,
                                       report ? &out : nullptr);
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
        if (!report)
            return;
        const DirectoryTree& tree = watches.tree;
        for (int child = tree.nodes[slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling) {
            if (!TreeWalkPassedOver(tree, slot, tree.nodes[child].name))
                continue;
            if (FateOf(watches, child) == QueuedFate::Moved)
                movedLater.emplace_back(slot, tree.nodes[child].name);
            else
                goneLater.emplace_back(child, TreeSerial(tree, child));
        }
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
    // Kept directories of the directories walked that the events still
    // queued move away from there: gone from the disk, yet those events
    // tell of changes in them first.
    std::vector<std::pair<int, std::string>> movedLater;
    // The same, that those events delete or take out of view, with their
    // serials.
    std::vector<std::pair<int, uint64_t>> goneLater;
};

// Nothing in the kept directories below `top` counts as listed: an item
// that the events still queued move out of them is listed as added there
// first, and a directory among them walked where it went.
void NoteNothingListedBelow(DirectoryTree& tree, int top)
{
    std::vector<int> pending{top};
    while (!pending.empty()) {
        int slot = pending.back();
        pending.pop_back();
        TreeNoteWalkedAfresh(tree, slot);
        for (int child = tree.nodes[slot].firstChild; child != NO_SLOT; child = tree.nodes[child].nextSibling)
            pending.push_back(child);
    }
}

// The kept directories a walk passed over, as the events still queued take
// them away, are settled before those events tell of changes in them: one
// moved is listed as it stands where they take it, and in one deleted
// nothing counts as listed.
void SettlePassedOver(WatchingWalk& walk)
{
    for (const std::pair<int, uint64_t>& gone : walk.goneLater) {
        if (TreeSerial(walk.watches.tree, gone.first) == gone.second)
            NoteNothingListedBelow(walk.watches.tree, gone.first);
    }
    walk.goneLater.clear();
    std::vector<std::pair<int, std::string>> movedLater;
    movedLater.swap(walk.movedLater);
    for (const std::pair<int, std::string>& entry : movedLater) {
        int slot = entry.first;
        if (TreeFindChild(walk.watches.tree, slot, entry.second) == NO_SLOT)
            continue;
        TreeListWalked(walk.watches.tree, walk.out, slot, entry.second, FilterWantsNames(walk.watches.filter, true));
        WatchNewDirectory(walk.watches, slot, entry.second, true, walk.out);
    }
}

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
        if (parent != NO_SLOT && (entry.kept || TreeFindChild(watches.tree, parent, entry.name) == NO_SLOT))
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
    std::string parentPath, nameNow;
    if (!PlaceNow(watches, parent, name, &parentPath, &nameNow)) {
        // A kept directory keeps its watches, whose events would tell of
        // entries never listed: what it held cannot be read any more. Say
        // so, and watch the tree afresh.
        if (report && TreeFindChild(watches.tree, parent, name) != NO_SLOT) {
            RecordQueueMark(out, RECORD_MARK_OVERFLOW);
            watches.rescanNeeded = true;
        }
        return;
    }
    UniqueFd parentFd = OpenPath(watches, std::move(parentPath));
    UniqueFd fd(parentFd.Valid() ? openat(parentFd.Get(), nameNow.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    int openError = errno;
    parentFd.Reset();
    if (!fd.Valid()) {
        if (openError == ENOENT || openError == ENOTDIR)
            watches.unopened.push_back(Unopened{WdOfSlot(watches, parent), name, report,
                                                TreeFindChild(watches.tree, parent, name) != NO_SLOT});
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
    SettlePassedOver(walk);
}

bool WatchExchangedDirectory(InotifyWatches& watches, int parent, const std::string& name, RecordQueue& out)
{
    // Followed through the queued events, it is found where it went.
    size_t first, steps;
    if (QueueFollowable(watches, &first, &steps)) {
        WatchNewDirectory(watches, parent, name, true, out);
        return true;
    }
    UniqueFd parentFd = OpenSlot(watches, parent);
    UniqueFd fd(parentFd.Valid() ? openat(parentFd.Get(), name.c_str(), OPEN_DIRECTORY_FLAGS) : -1);
    parentFd.Reset();
    if (fd.Valid()) {
        // A watch the directory has already names the one kept elsewhere.
        WorkingDirectoryVisit visit(watches.rootAt);
        int wd = AddWatch(watches, visit, fd.Get());
        int slot = wd >= 0 ? SlotOfWd(watches, wd) : NO_SLOT;
        if (slot != NO_SLOT && slot != TreeFindChild(watches.tree, parent, name))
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

bool ExchangeWatchedDirectories(InotifyWatches& watches, int firstParent, const std::string& firstName,
                                int secondParent, const std::string& secondName, RecordQueue& out)
{
    DirectoryTree& tree = watches.tree;
    int first = TreeFindChild(tree, firstParent, firstName);
    int second = TreeFindChild(tree, secondParent, secondName);
    if (first == NO_SLOT || second == NO_SLOT || first == second || TreeIsWithin(tree, secondParent, first) ||
        TreeIsWithin(tree, firstParent, second))
        return false;
    TreeMove(tree, first, secondParent, secondName);
    TreeMove(tree, second, firstParent, firstName);
    ReviewMovedDirectory(watches, first, out);
    ReviewMovedDirectory(watches, second, out);
    RetryUnopened(watches, out);
    return true;
}

void WatchUnlistedDirectory(InotifyWatches& watches, int parent, const std::string& name, RecordQueue& out)
{
    int kept = TreeFindChild(watches.tree, parent, name);
    if (kept != NO_SLOT) {
        std::string parentPath, nameNow;
        if (!PlaceNow(watches, parent, name, &parentPath, &nameNow)) {
            DropWatches(watches, kept, true);
            return;
        }
        // What an earlier walk listed in it was listed elsewhere.
        NoteNothingListedBelow(watches.tree, kept);
    }
    WatchNewDirectory(watches, parent, name, true, out);
}

bool MoveFound(InotifyWatches& watches, int slot, RecordQueue& out)
{
    DirectoryTree& tree = watches.tree;
    for (const FoundMoved& found : watches.foundMoved) {
        if (found.slot != slot || TreeSerial(tree, slot) != found.serial ||
            TreeSerial(tree, found.parent) != found.parentSerial || TreeIsWithin(tree, found.parent, slot) ||
            TreeFindChild(tree, found.parent, found.name) != NO_SLOT)
            continue;
        std::string name = found.name;
        int parent = found.parent;
        bool listed = FilterWantsNames(watches.filter, true);
        if (listed)
            TreeAppendRecord(tree, out, FILE_ACTION_RENAMED_OLD_NAME, tree.nodes[slot].parent, tree.nodes[slot].name);
        TreeMove(tree, slot, parent, name);
        if (listed)
            TreeAppendRecord(tree, out, FILE_ACTION_RENAMED_NEW_NAME, parent, name);
        ReviewMovedDirectory(watches, slot, out);
        bool held = watches.eventsHeldBack;
        watches.eventsHeldBack = true;
        WatchNewDirectory(watches, parent, name, true, out);
        watches.eventsHeldBack = held;
        return true;
    }
    return false;
}

void MoveFoundOut(InotifyWatches& watches, int top, RecordQueue& out)
{
    std::vector<FoundMoved> found = watches.foundMoved;
    for (const FoundMoved& entry : found) {
        if (entry.slot != top && TreeSerial(watches.tree, entry.slot) == entry.serial &&
            TreeIsWithin(watches.tree, entry.slot, top) && TreeSerial(watches.tree, entry.parent) == entry.parentSerial &&
            !TreeIsWithin(watches.tree, entry.parent, top))
            MoveFound(watches, entry.slot, out);
    }
}

bool EntryExists(InotifyWatches& watches, int parent, const std::string& name)
{
    struct stat status;
    return StatEntryNow(watches, parent, name, &status);
}

bool EntryIsDirectory(InotifyWatches& watches, int parent, const std::string& name, int slot)
{
    struct stat status;
    return StatEntryNow(watches, parent, name, &status) && status.st_ino == watches.slotWatches[slot].inode &&
           status.st_dev == DeviceOf(watches, slot);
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
    watches.foundMoved.clear();
}

} // namespace inotify
