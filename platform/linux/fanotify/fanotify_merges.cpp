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
#include "fanotify_merges.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>

#include "fanotify_handles.h"

namespace fanotify {

namespace {

// True when the object `handle` stands at `dirHandle`/`name` now.
bool StandsAt(const FileSystemMarks& marks, const std::string& handle, const std::string& dirHandle,
              const std::string& name)
{
    UniqueFd dir = OpenHandle(marks, dirHandle);
    std::string found;
    return dir.Valid() && HandleOf(dir.Get(), name.c_str(), &found) && found == handle;
}

// Moves the kept directory `slot` to where it stands now, or outside.
void PlaceAgain(KnownDirectories& directories, LeftOutDirectories& leftOut, const FileSystemMarks& marks, int slot)
{
    UniqueFd fd = OpenHandle(marks, directories.handleOfSlot[slot]);
    std::string parentHandle, name;
    struct stat here;
    bool top = false;
    UniqueFd parent = fd.Valid() ? ClimbOne(fd.Get(), &parentHandle, &here, &top) : UniqueFd();
    int kept = parent.Valid() ? SlotOfHandle(directories, parentHandle) : NO_SLOT;
    if (kept != NO_SLOT && InTree(directories, kept) && !TreeIsWithin(directories.tree, kept, slot) &&
        NameIn(parent.Get(), here, &name)) {
        if (!LeaveOutIfExcluded(leftOut, directories, marks, directories.handleOfSlot[slot], kept, name))
            TreeMove(directories.tree, slot, kept, name);
        return;
    }
    MoveOutside(directories, marks, slot);
}

// True when `place` is where the last rename of `moved` put it.
bool LeftAt(const MovedObject& moved, const HandleRecord& place)
{
    return moved.dirHandle == place.handle && moved.name == place.name;
}

bool QueueHoldsMore(const FileSystemMarks& marks)
{
    pollfd queue = {marks.fanotifyFd.Get(), POLLIN, 0};
    return poll(&queue, 1, 0) > 0 && (queue.revents & POLLIN);
}

} // namespace

void NoteRename(MovedObjects& moved, const EventRecords& event)
{
    if (!event.child.present)
        return;
    MovedObject& object = moved.byHandle[event.child.handle];
    std::vector<std::string>& left = object.placesLeft;
    if (!left.empty() && !LeftAt(object, event.from))
        object.strayed = true;
    if (std::find(left.begin(), left.end(), PlaceKey(event.to.handle, event.to.name)) != left.end())
        object.suspect = true;
    left.push_back(PlaceKey(event.from.handle, event.from.name));
    object.dirHandle = event.to.handle;
    object.name = event.to.name;
}

void NoteDeletion(MovedObjects& moved, const EventRecords& event)
{
    auto found = event.child.present ? moved.byHandle.find(event.child.handle) : moved.byHandle.end();
    if (found != moved.byHandle.end() && !LeftAt(found->second, event.where))
        found->second.strayed = true;
}

void CheckMerges(MovedObjects& moved, KnownDirectories& directories, LeftOutDirectories& leftOut,
                 const FileSystemMarks& marks, RecordQueue& out)
{
    std::vector<const std::string*> lost;
    for (const auto& entry : moved.byHandle) {
        const MovedObject& object = entry.second;
        if (object.strayed || (object.suspect && !StandsAt(marks, entry.first, object.dirHandle, object.name) &&
                               !ObjectGone(marks, entry.first)))
            lost.push_back(&entry.first);
    }
    // Something newer may tell where a suspect went: checked at the next drain.
    if (!lost.empty() && QueueHoldsMore(marks))
        return;
    if (!lost.empty()) {
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        for (const std::string* handle : lost) {
            int kept = SlotOfHandle(directories, *handle);
            if (kept != NO_SLOT && kept != ROOT_SLOT)
                PlaceAgain(directories, leftOut, marks, kept);
        }
    }
    moved.byHandle.clear();
}

} // namespace fanotify
