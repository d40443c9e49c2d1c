// The place of a directory first met in an event, as it was at the moment
// of that event, whatever happened to it since.
//
// A directory that left its place after the event (renamed or deleted) has
// an event of its own later in the stream, which names that place. One that
// has none is where it is now: it is climbed one step through "..", and the
// kernel's queue is read into the stream right after. A rename queues its
// event while it holds the locks of both directories, and the climb reads
// the parent under that lock: a rename the climb saw has its event in the
// stream by then, and the later event wins. Each directory on the way up is
// placed the same way, until one the tree keeps (whose place, as the events
// are translated in order, is the one of that moment) or one known to lie
// outside. The directories met on the way are kept, down to one the program
// leaves out; those outside are remembered as such, when the climb read
// them as they are now.
#include "fanotify_placement.h"

#include <vector>

#include "fanotify_handles.h"

namespace fanotify {

namespace {

// Deeper chains than any real tree end a placement: only a damaged stream
// could make one.
const size_t CHAIN_LIMIT = 1 << 16;

// A directory on the way up from the one placed, with its name in the next.
struct Step {
    std::string handle;
    std::string name;
};

// One step up from `step.handle` as of the event at `at`: from a later
// event, else by climbing from `fd` (the directory open, or not yet). False
// when it cannot be known; *top at the top of the file system.
bool StepUp(EventStream& stream, const KnownDirectories& directories, const FileSystemMarks& marks, size_t at,
            UniqueFd& fd, Step* step, std::string* parent, bool* now, bool* top)
{
    *top = false;
    if (PlaceLeftAfter(stream, step->handle, at, parent, &step->name)) {
        *now = false;
        fd.Reset();
        return true;
    }
    if (!fd.Valid())
        fd = OpenHandle(marks, step->handle);
    struct stat here;
    UniqueFd up = fd.Valid() ? ClimbOne(fd.Get(), parent, &here, top) : UniqueFd();
    // The name is read from the parent the climb opened. Below a directory
    // known to lie outside it is not needed: the placement ends there.
    if (up.Valid() && !directories.outside.count(*parent) && !NameIn(up.Get(), here, &step->name))
        up.Reset();
    // A rename that the climb saw has its event queued by now.
    ReadQueueIntoStream(stream, marks.fanotifyFd.Get());
    if (PlaceLeftAfter(stream, step->handle, at, parent, &step->name)) {
        *now = false;
        *top = false;
        up.Reset();
    } else if (!up.Valid()) {
        return false;
    }
    fd = std::move(up);
    return true;
}

// Keeps the directories of `chain` below the kept directory `top`, down to
// one the program leaves out: NO_SLOT then, and those below it are
// remembered as outside when `now`.
int KeepChain(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int top,
              const std::vector<Step>& chain, bool now)
{
    int slot = top;
    for (size_t i = chain.size(); i-- > 0;) {
        int kept = SlotOfHandle(directories, chain[i].handle);
        if (kept != NO_SLOT) {
            slot = kept;
        } else if (LeaveOutIfExcluded(leftOut, directories, marks, chain[i].handle, slot, chain[i].name)) {
            for (size_t below = 0; now && below < i; below++)
                RememberOutside(directories, marks, chain[below].handle);
            return NO_SLOT;
        } else {
            bool passedOver = TreeWalkPassedOver(directories.tree, slot, chain[i].name);
            slot = KeepDirectory(directories, slot, chain[i].name, chain[i].handle);
            // It stood there when its parent came into view, but the walk
            // did not list it: an entry that leaves it was never listed.
            if (passedOver)
                TreeNoteWalkedDirectory(directories.tree, slot);
        }
    }
    return slot;
}

// Climbs from a directory neither kept nor known to lie outside.
DirectoryStanding PlaceByClimbing(EventStream& stream, KnownDirectories& directories, LeftOutDirectories& leftOut,
                                  const FileSystemMarks& marks, const std::string& handle, size_t at, int* slot)
{
    std::vector<Step> chain;
    std::string current = handle;
    UniqueFd fd;
    bool now = true; // every step read from the file system as it is
    int top = NO_SLOT;
    while (true) {
        int known = SlotOfHandle(directories, current);
        if (known != NO_SLOT) {
            top = InTree(directories, known) ? known : NO_SLOT;
            break;
        }
        if (directories.outside.count(current) || KnownLeftOut(leftOut, directories, marks, current))
            break;
        if (chain.size() > CHAIN_LIMIT)
            return DirectoryStanding::UNKNOWN;
        Step step{current, std::string()};
        bool atTop;
        if (!StepUp(stream, directories, marks, at, fd, &step, &current, &now, &atTop)) {
            if (!atTop)
                return DirectoryStanding::UNKNOWN; // gone, with no event to say where it was
            chain.push_back(step);
            break;
        }
        chain.push_back(std::move(step));
    }
    if (top != NO_SLOT) {
        *slot = KeepChain(directories, leftOut, marks, top, chain, now);
        if (*slot != NO_SLOT)
            return DirectoryStanding::INSIDE;
        return now ? DirectoryStanding::OUTSIDE_NOW : DirectoryStanding::OUTSIDE_THEN;
    }
    if (!now)
        return DirectoryStanding::OUTSIDE_THEN; // maybe in the tree by now: not remembered
    for (const Step& outside : chain)
        RememberOutside(directories, marks, outside.handle);
    return DirectoryStanding::OUTSIDE_NOW;
}

} // namespace

DirectoryStanding PlaceAsOfEvent(EventStream& stream, KnownDirectories& directories, LeftOutDirectories& leftOut,
                                 const FileSystemMarks& marks, const std::string& handle, size_t at, int* slot)
{
    int known = SlotOfHandle(directories, handle);
    if (known != NO_SLOT) {
        *slot = known;
        return InTree(directories, known) ? DirectoryStanding::INSIDE : DirectoryStanding::OUTSIDE_THEN;
    }
    if (directories.outside.count(handle) || KnownLeftOut(leftOut, directories, marks, handle))
        return DirectoryStanding::OUTSIDE_THEN;
    return PlaceByClimbing(stream, directories, leftOut, marks, handle, at, slot);
}

} // namespace fanotify
