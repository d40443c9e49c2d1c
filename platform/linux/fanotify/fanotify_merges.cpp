// Renames the kernel merged away. An event still waiting in the kernel's
// queue absorbs a new one identical to it: same object, same directories
// and names, same process. A rename of an object X from (P,a) to (Q,b) can
// vanish so only while an earlier identical rename of X is unread, so X
// must have come back to (P,a) in between. Such a return, within one
// unread window (since the queue was last found empty), makes X suspect;
// once the queue is drained, each suspect is looked for where its last
// rename put it. Where it is not, and the queue holds nothing newer, a
// rename was lost: the listing says so as an overflow, and a directory of
// the kept tree is put back where it stands. An object renamed or deleted
// at a place other than the one its last rename put it in lost a rename in
// between, even when it is gone by then (a file's other hard link, renamed
// or deleted, is taken for such a loss too).
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include "fanotify_source.h"

namespace {

// A place as one string: a name never holds '/', so it ends the name.
std::string PlaceKey(const Entry& entry)
{
    return entry.name + '/' + entry.handle;
}

// True when the object `handle` stands at `dirHandle`/`name` now.
bool StandsAt(const FanotifySource& source, const std::string& handle, const std::string& dirHandle,
              const std::string& name)
{
    UniqueFd dir = OpenHandle(source, dirHandle);
    std::string found;
    return dir.Valid() && HandleOf(dir.Get(), name.c_str(), &found) && found == handle;
}

} // namespace

// A removal folded into an earlier event of an object leaves no place to
// check, and nothing there to misplace.
bool Gone(const FanotifySource& source, const std::string& handle)
{
    UniqueFd object = OpenHandle(source, handle, O_PATH | O_CLOEXEC);
    struct stat status;
    return !object.Valid() || (fstat(object.Get(), &status) == 0 && status.st_nlink == 0);
}

namespace {

// Moves the kept directory `slot` to where it stands now, or outside.
void PlaceAgain(FanotifySource& source, int slot)
{
    UniqueFd fd = OpenHandle(source, source.handleOfSlot[slot]);
    std::string parentHandle, name;
    struct stat here;
    bool top = false;
    UniqueFd parent = fd.Valid() ? ClimbOne(fd.Get(), &parentHandle, &here, &top) : UniqueFd();
    int kept = parent.Valid() ? SlotOfHandle(source, parentHandle) : NO_SLOT;
    if (kept != NO_SLOT && InTree(source, kept) && !TreeIsWithin(source.tree, kept, slot) &&
        NameIn(parent.Get(), here, &name)) {
        if (!LeaveOutIfExcluded(source, source.handleOfSlot[slot], kept, name))
            TreeMove(source.tree, slot, kept, name);
        return;
    }
    MoveOutside(source, slot);
}

// True when `place` is where the last rename of `moved` put it.
bool LeftAt(const MovedObject& moved, const Entry& place)
{
    return moved.dirHandle == place.handle && moved.name == place.name;
}

bool QueueHoldsMore(const FanotifySource& source)
{
    pollfd queue = {source.fanotifyFd.Get(), POLLIN, 0};
    return poll(&queue, 1, 0) > 0 && (queue.revents & POLLIN);
}

} // namespace

void NoteRename(FanotifySource& source, const EventEntries& event)
{
    if (!event.child.present)
        return;
    MovedObject& moved = source.moved[event.child.handle];
    std::vector<std::string>& left = moved.placesLeft;
    if (!left.empty() && !LeftAt(moved, event.from))
        moved.strayed = true;
    if (std::find(left.begin(), left.end(), PlaceKey(event.to)) != left.end())
        moved.suspect = true;
    left.push_back(PlaceKey(event.from));
    moved.dirHandle = event.to.handle;
    moved.name = event.to.name;
}

void NoteDeletion(FanotifySource& source, const EventEntries& event)
{
    auto found = event.child.present ? source.moved.find(event.child.handle) : source.moved.end();
    if (found != source.moved.end() && !LeftAt(found->second, event.where))
        found->second.strayed = true;
}

void CheckMerges(FanotifySource& source, RecordQueue& out)
{
    std::vector<const std::string*> lost;
    for (const auto& moved : source.moved) {
        const MovedObject& object = moved.second;
        if (object.strayed ||
            (object.suspect && !StandsAt(source, moved.first, object.dirHandle, object.name) && !Gone(source, moved.first)))
            lost.push_back(&moved.first);
    }
    // Something newer may tell where a suspect went: checked at the next drain.
    if (!lost.empty() && QueueHoldsMore(source))
        return;
    if (!lost.empty()) {
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        for (const std::string* handle : lost) {
            int kept = SlotOfHandle(source, *handle);
            if (kept != NO_SLOT && kept != ROOT_SLOT)
                PlaceAgain(source, kept);
        }
    }
    source.moved.clear();
}
