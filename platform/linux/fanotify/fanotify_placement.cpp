// The place of a directory first met in an event, as it was at the moment
// of that event, whatever happened to it since.
//
// The events of one translation are kept as a stream. A directory that
// left its place after the event (renamed or deleted) has an event of its
// own later in the stream, which names that place. One that has none is
// where it is now: it is climbed one step through "..", and the kernel's
// queue is read into the stream right after. A rename queues its event
// while it holds the locks of both directories, and the climb reads the
// parent under that lock: a rename the climb saw has its event in the
// stream by then, and the later event wins. Each directory on the way up
// is placed the same way, until one the tree keeps (whose place, as the
// events are translated in order, is the one of that moment) or one known
// to lie outside.
//
// A removal the kernel folded into a creation is held back until the stream
// ends (fanotify_removals.cpp): the kernel's queue is read once more first.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fanotify_source.h"

namespace {

// One read of the kernel's queue while placing: room for a few events, as
// the queue is mostly empty then.
const size_t DRAIN_READ_BYTES = 8 * 1024;
// The queue is read no further once the stream holds this much: a place is
// then taken from what the stream holds.
const size_t STREAM_LIMIT = 64 * 1024 * 1024;
// A larger read-ahead buffer is let go once the stream is translated.
const size_t KEPT_READ_AHEAD = 1024 * 1024;
// Deeper chains than any real tree end a placement: only a damaged stream
// could make one.
const size_t CHAIN_LIMIT = 1 << 16;

// A directory on the way up from the one placed, with its name in the next.
struct Step {
    std::string handle;
    std::string name;
};

// The stream's bytes from `at` to the end of the part that holds them (the
// events given, or those read ahead; no event spans both); null past its end.
const unsigned char* BytesAt(const FanotifySource& source, size_t at, size_t* left)
{
    if (at < source.givenLength) {
        *left = source.givenLength - at;
        return source.given + at;
    }
    size_t ahead = at - source.givenLength;
    if (ahead >= source.readAhead.size())
        return nullptr;
    *left = source.readAhead.size() - ahead;
    return source.readAhead.data() + ahead;
}

// Reads one information record of an event; false when it is damaged.
bool ReadInfo(const unsigned char* record, size_t length, Entry* entry, bool withName)
{
    const size_t fixed = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t) + sizeof(file_handle);
    if (length < fixed)
        return false;
    __kernel_fsid_t fsid;
    memcpy(&fsid, record + sizeof(fanotify_event_info_header), sizeof fsid);
    const unsigned char* handleAt = record + sizeof(fanotify_event_info_header) + sizeof fsid;
    file_handle header;
    memcpy(&header, handleAt, sizeof header);
    if (header.handle_bytes > MAX_HANDLE_SZ || header.handle_bytes > length - fixed)
        return false;
    // The key as HandleOf makes it, assigned in place: no allocation once
    // the entry's string has grown.
    entry->present = true;
    entry->handle.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    entry->handle.append(reinterpret_cast<const char*>(&header.handle_type), sizeof header.handle_type);
    entry->handle.append(reinterpret_cast<const char*>(handleAt + sizeof header), header.handle_bytes);
    entry->hasName = withName;
    if (withName) {
        const char* name = reinterpret_cast<const char*>(handleAt + sizeof header + header.handle_bytes);
        size_t room = length - fixed - header.handle_bytes;
        size_t size = strnlen(name, room);
        if (size == room)
            return false; // no terminator within the record
        entry->name.assign(name, size);
    }
    return true;
}

bool ReadEventAt(const FanotifySource& source, size_t at, const fanotify_event_metadata& event,
                 EventEntries& entries)
{
    return ReadEvent(InfosAt(source, at, event), event.event_len - event.metadata_len, entries);
}

// Notes where each object renamed or deleted in the stream left its place.
void IndexStream(FanotifySource& source)
{
    fanotify_event_metadata event;
    EventEntries entries;
    while (EventAt(source, source.indexedUpTo, &event)) {
        size_t at = source.indexedUpTo;
        source.indexedUpTo += event.event_len;
        if ((event.mask & (FAN_RENAME | FAN_DELETE)) && ReadEventAt(source, at, event, entries) &&
            entries.child.present)
            source.leftAt[entries.child.handle].push_back(at);
    }
}

// Reads what the kernel's queue holds into the stream, without waiting.
void Drain(FanotifySource& source)
{
    std::vector<unsigned char>& bytes = source.readAhead;
    while (bytes.size() < STREAM_LIMIT) {
        size_t had = bytes.size();
        bytes.resize(had + DRAIN_READ_BYTES);
        ssize_t got = read(source.fanotifyFd.Get(), bytes.data() + had, DRAIN_READ_BYTES);
        bytes.resize(had + (got > 0 ? (size_t)got : 0));
        if (got <= 0 && !(got < 0 && errno == EINTR))
            break;
    }
}

// The place that the object `handle` left in its first rename or deletion
// after the event at `at`; false when the stream holds none.
bool PlaceLeftAfter(FanotifySource& source, const std::string& handle, size_t at, Step* step, std::string* parent)
{
    IndexStream(source);
    auto found = source.leftAt.find(handle);
    if (found == source.leftAt.end())
        return false;
    auto later = std::upper_bound(found->second.begin(), found->second.end(), at);
    fanotify_event_metadata event;
    EventEntries entries;
    if (later == found->second.end() || !EventAt(source, *later, &event) ||
        !ReadEventAt(source, *later, event, entries))
        return false;
    const Entry& left = (event.mask & FAN_RENAME) ? entries.from : entries.where;
    if (!left.present || !left.hasName || !IsEntryName(left.name))
        return false;
    step->name = left.name;
    *parent = left.handle;
    return true;
}

// One step up from `step.handle` as of the event at `at`: from a later
// event, else by climbing from `fd` (the directory open, or not yet). False
// when it cannot be known; *top at the top of the file system.
bool StepUp(FanotifySource& source, size_t at, UniqueFd& fd, Step* step, std::string* parent, bool* now, bool* top)
{
    *top = false;
    if (PlaceLeftAfter(source, step->handle, at, step, parent)) {
        *now = false;
        fd.Reset();
        return true;
    }
    if (!fd.Valid())
        fd = OpenHandle(source, step->handle);
    struct stat here;
    UniqueFd up = fd.Valid() ? ClimbOne(fd.Get(), parent, &here, top) : UniqueFd();
    // The name is read from the parent the climb opened. Below a directory
    // known to lie outside it is not needed: the placement ends there.
    if (up.Valid() && !source.outside.count(*parent) && !NameIn(up.Get(), here, &step->name))
        up.Reset();
    // A rename that the climb saw has its event queued by now.
    Drain(source);
    if (PlaceLeftAfter(source, step->handle, at, step, parent)) {
        *now = false;
        *top = false;
        up.Reset();
    } else if (!up.Valid()) {
        return false;
    }
    fd = std::move(up);
    return true;
}

// Registers the directories of `chain` below the kept directory `top`, down
// to one the program leaves out: NO_SLOT then, and those below it are
// remembered as outside when `now`.
int Register(FanotifySource& source, int top, const std::vector<Step>& chain, bool now)
{
    int slot = top;
    for (size_t i = chain.size(); i-- > 0;) {
        int kept = SlotOfHandle(source, chain[i].handle);
        if (kept != NO_SLOT) {
            slot = kept;
        } else if (LeaveOutIfExcluded(source, chain[i].handle, slot, chain[i].name)) {
            for (size_t below = 0; now && below < i; below++)
                RememberOutside(source, chain[below].handle);
            return NO_SLOT;
        } else {
            slot = NewSlot(source, slot, chain[i].name, chain[i].handle);
        }
    }
    return slot;
}

Placed Place(FanotifySource& source, const std::string& handle, size_t at, int* slot)
{
    std::vector<Step> chain;
    std::string current = handle;
    UniqueFd fd;
    bool now = true; // every step read from the file system as it is
    int top = NO_SLOT;
    while (true) {
        int known = SlotOfHandle(source, current);
        if (known != NO_SLOT) {
            top = InTree(source, known) ? known : NO_SLOT;
            break;
        }
        if (source.outside.count(current) || KnownLeftOut(source, current))
            break;
        if (chain.size() > CHAIN_LIMIT)
            return Placed::UNKNOWN;
        Step step{current, std::string()};
        bool atTop;
        if (!StepUp(source, at, fd, &step, &current, &now, &atTop)) {
            if (!atTop)
                return Placed::UNKNOWN; // gone, with no event to say where it was
            chain.push_back(step);
            break;
        }
        chain.push_back(std::move(step));
    }
    if (top != NO_SLOT) {
        *slot = Register(source, top, chain, now);
        if (*slot != NO_SLOT)
            return Placed::INSIDE;
        return now ? Placed::OUTSIDE_NOW : Placed::OUTSIDE_THEN;
    }
    if (!now)
        return Placed::OUTSIDE_THEN; // maybe in the tree by now: not remembered
    for (const Step& outside : chain)
        RememberOutside(source, outside.handle);
    return Placed::OUTSIDE_NOW;
}

} // namespace

bool StreamEnds(FanotifySource& source, RecordQueue& out)
{
    if (source.removedLater.empty())
        return true;
    // The removal came before the events were read, and what happened below
    // the directory before it: all of that is in the kernel's queue by now.
    if (!source.drainedAtEnd) {
        source.drainedAtEnd = true;
        size_t had = source.readAhead.size();
        Drain(source);
        if (source.readAhead.size() > had)
            return false;
    }
    ListHeldRemovals(source, out);
    return true;
}

void StreamStart(FanotifySource& source, const void* events, size_t length)
{
    source.given = static_cast<const unsigned char*>(events);
    source.givenLength = length;
}

bool EventAt(const FanotifySource& source, size_t at, fanotify_event_metadata* event)
{
    size_t left;
    const unsigned char* bytes = BytesAt(source, at, &left);
    if (bytes == nullptr || left < sizeof *event)
        return false;
    memcpy(event, bytes, sizeof *event);
    return event->event_len >= sizeof *event && event->event_len <= left &&
           event->metadata_len >= sizeof *event && event->metadata_len <= event->event_len &&
           event->vers == FANOTIFY_METADATA_VERSION;
}

const unsigned char* InfosAt(const FanotifySource& source, size_t at, const fanotify_event_metadata& event)
{
    size_t left;
    return BytesAt(source, at, &left) + event.metadata_len;
}

bool ReadEvent(const unsigned char* infos, size_t length, EventEntries& entries)
{
    entries.where.present = entries.from.present = entries.to.present = entries.child.present = false;
    for (size_t at = 0; length - at >= sizeof(fanotify_event_info_header);) {
        fanotify_event_info_header info;
        memcpy(&info, infos + at, sizeof info);
        if (info.len < sizeof info || info.len > length - at)
            return false;
        const unsigned char* record = infos + at;
        bool ok = true;
        switch (info.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME: ok = ReadInfo(record, info.len, &entries.where, true); break;
        case FAN_EVENT_INFO_TYPE_DFID: ok = ReadInfo(record, info.len, &entries.where, false); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ok = ReadInfo(record, info.len, &entries.from, true); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ok = ReadInfo(record, info.len, &entries.to, true); break;
        case FAN_EVENT_INFO_TYPE_FID: ok = ReadInfo(record, info.len, &entries.child, false); break;
        default: break; // a kind this source does not use
        }
        if (!ok)
            return false;
        at += info.len;
    }
    return true;
}

void StreamClear(FanotifySource& source)
{
    source.given = nullptr;
    source.givenLength = 0;
    source.readAhead.clear();
    if (source.readAhead.capacity() > KEPT_READ_AHEAD)
        std::vector<unsigned char>().swap(source.readAhead);
    source.indexedUpTo = 0;
    source.removedLater.clear();
    source.heldBySlot.clear();
    source.heldByPlace.clear();
    source.drainedAtEnd = false;
    if (!source.leftAt.empty())
        source.leftAt.clear();
}

Placed Resolve(FanotifySource& source, const std::string& handle, size_t at, int* slot)
{
    int known = SlotOfHandle(source, handle);
    if (known != NO_SLOT) {
        *slot = known;
        return InTree(source, known) ? Placed::INSIDE : Placed::OUTSIDE_THEN;
    }
    if (source.outside.count(handle) || KnownLeftOut(source, handle))
        return Placed::OUTSIDE_THEN;
    return Place(source, handle, at, slot);
}
