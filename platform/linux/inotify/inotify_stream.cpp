// The stream of one translation, and what its later events tell of a name.
#include "inotify_stream.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace inotify {

namespace {

// One read ahead of the kernel's queue: room for many events, as a burst
// is what leaves the disk behind.
const size_t READ_AHEAD_BYTES = 64 * 1024;
// The queue is read no further once this much is read ahead: the disk
// answers then.
const size_t READ_AHEAD_LIMIT = 16 * 1024 * 1024;
// What one translation may spend following directories through the queue:
// this many queued events looked at, and this many more for each event read
// that makes, moves or deletes an entry. A burst of a few dozen changes is
// followed in full; a larger one is followed as far as its own size pays
// for, so its cost stays linear.
const size_t FOLLOW_STEPS = 16 * 1024;
const size_t FOLLOW_STEPS_PER_EVENT = 4;
// A larger read-ahead buffer is let go once the stream is translated.
const size_t KEPT_READ_AHEAD = 1024 * 1024;

// The event at `at` and its name; false at the end of the stream or at a
// damaged event. `*end` is where the next event starts.
bool EventAt(const EventStream& stream, size_t at, inotify_event* event, std::string* name, size_t* end)
{
    const unsigned char* bytes;
    size_t left;
    if (at < stream.givenLength) {
        bytes = stream.given + at;
        left = stream.givenLength - at;
    } else if (at - stream.givenLength < stream.readAhead.size()) {
        bytes = stream.readAhead.data() + (at - stream.givenLength);
        left = stream.readAhead.size() - (at - stream.givenLength);
    } else {
        return false;
    }
    if (left < sizeof *event)
        return false;
    memcpy(event, bytes, sizeof *event);
    if (event->len > left - sizeof *event)
        return false;
    const char* text = reinterpret_cast<const char*>(bytes + sizeof *event);
    name->assign(text, strnlen(text, event->len));
    *end = at + sizeof *event + event->len;
    return true;
}

// Reads what the kernel's queue holds into the stream, without waiting.
// False when nothing more came.
bool ReadAhead(EventStream& stream)
{
    std::vector<unsigned char>& bytes = stream.readAhead;
    size_t before = bytes.size();
    while (stream.active && stream.inotifyFd >= 0 && bytes.size() < READ_AHEAD_LIMIT) {
        size_t had = bytes.size();
        bytes.resize(had + READ_AHEAD_BYTES);
        ssize_t got = read(stream.inotifyFd, bytes.data() + had, READ_AHEAD_BYTES);
        bytes.resize(had + (got > 0 ? (size_t)got : 0));
        if (got <= 0 && !(got < 0 && errno == EINTR))
            break;
    }
    return bytes.size() > before;
}

std::string MadeKey(int wd, const std::string& name)
{
    return std::to_string(wd) + '/' + name;
}

// Indexes the events that make, move or delete an entry, up to the end of
// what is read or a damaged event.
void IndexPlaceEvents(EventStream& stream)
{
    inotify_event event;
    std::string name;
    size_t end;
    while (EventAt(stream, stream.indexed, &event, &name, &end)) {
        if (event.mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))
            stream.placeEvents.push_back(stream.indexed);
        if (event.mask & IN_MOVED_TO)
            stream.arrivals[event.cookie] = stream.placeEvents.size() - 1;
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            stream.madeAt[MadeKey(event.wd, name)] = stream.indexed;
        if (event.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)) {
            stream.movesIndexed = true;
            stream.lastMove = stream.indexed;
        }
        stream.indexed = end;
    }
}

} // namespace

bool StreamEventAt(const EventStream& stream, size_t at, inotify_event* event, std::string* name, size_t* end)
{
    return EventAt(stream, at, event, name, end);
}

const std::vector<size_t>& QueuedPlaceEvents(EventStream& stream, size_t* first)
{
    IndexPlaceEvents(stream);
    // A damaged event ends the stream: nothing after it is read ahead.
    while (stream.indexed >= stream.givenLength && ReadAhead(stream))
        IndexPlaceEvents(stream);
    *first = (size_t)(std::lower_bound(stream.placeEvents.begin(), stream.placeEvents.end(), stream.next) -
                      stream.placeEvents.begin());
    return stream.placeEvents;
}

bool MovesQueued(const EventStream& stream)
{
    return stream.movesIndexed && stream.lastMove >= stream.next;
}

size_t QueuedArrival(const EventStream& stream, uint32_t cookie)
{
    auto found = stream.arrivals.find(cookie);
    return found != stream.arrivals.end() ? found->second : stream.placeEvents.size();
}

bool MayFollow(const EventStream& stream, size_t steps)
{
    return stream.followSteps + steps <= FOLLOW_STEPS + FOLLOW_STEPS_PER_EVENT * stream.placeEvents.size();
}

void SpendFollowSteps(EventStream& stream, size_t steps)
{
    stream.followSteps += steps;
}

bool MadeLater(EventStream& stream, int wd, const std::string& name)
{
    size_t first;
    QueuedPlaceEvents(stream, &first);
    auto found = stream.madeAt.find(MadeKey(wd, name));
    return found != stream.madeAt.end() && found->second >= stream.next;
}

namespace {

// Back to the stream's first event, with nothing indexed or followed yet.
void ForgetPosition(EventStream& stream)
{
    stream.next = 0;
    stream.placeEvents.clear();
    stream.indexed = 0;
    stream.madeAt.clear();
    stream.movesIndexed = false;
    stream.lastMove = 0;
    stream.arrivals.clear();
    stream.followSteps = 0;
}

} // namespace

void StreamStart(EventStream& stream, const void* events, size_t length)
{
    stream.given = static_cast<const unsigned char*>(events);
    stream.givenLength = length;
    stream.active = true;
    stream.readAhead.clear();
    ForgetPosition(stream);
}

bool StreamNext(EventStream& stream, inotify_event* event, std::string* name)
{
    size_t end;
    if (!EventAt(stream, stream.next, event, name, &end))
        return false;
    stream.next = end;
    return true;
}

NameAfter NameAfterNow(EventStream& stream, int wd, const std::string& name)
{
    inotify_event event;
    std::string eventName;
    size_t at = stream.next, end;
    for (;;) {
        while (EventAt(stream, at, &event, &eventName, &end)) {
            at = end;
            if (event.wd != wd || eventName != name)
                continue;
            if (event.mask & (IN_CREATE | IN_MOVED_TO))
                return NameAfter::Free;
            if (event.mask & (IN_DELETE | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB))
                return NameAfter::Taken;
        }
        // A damaged event ends the stream: nothing after it is read ahead.
        if (at < stream.givenLength || !ReadAhead(stream))
            return NameAfter::Untold;
    }
}

void StreamClear(EventStream& stream)
{
    stream.given = nullptr;
    stream.givenLength = 0;
    stream.active = false;
    stream.readAhead.clear();
    if (stream.readAhead.capacity() > KEPT_READ_AHEAD)
        stream.readAhead.shrink_to_fit();
    ForgetPosition(stream);
}

} // namespace inotify
