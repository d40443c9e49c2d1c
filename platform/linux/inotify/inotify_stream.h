// The events of one translation, kept as a stream: the bytes the reader
// read, then those read ahead from the kernel's queue. Whether a move left
// its name free or an exchange kept it taken shows on disk only until the
// next change of that name, which at full pace comes before the events are
// read: the events after the move still tell.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace inotify {

struct EventStream {
    int inotifyFd = -1; // read ahead without waiting
    // Between StreamStart and StreamClear: only then are the events read
    // ahead translated, so only then may the kernel's queue be read.
    bool active = false;
    const unsigned char* given = nullptr;
    size_t givenLength = 0;
    std::vector<unsigned char> readAhead;
    // Offsets run on from the bytes given into those read ahead; no event
    // spans both.
    size_t next = 0; // the first event not yet translated
    // The offsets of the events that make, move or delete an entry, in
    // order, as far as the stream is indexed.
    std::vector<size_t> placeEvents;
    size_t indexed = 0;
    // The last event that makes or moves in each name indexed, by the
    // watch and the name.
    std::unordered_map<std::string, size_t> madeAt;
    // Where the last event indexed that moves or deletes an entry starts,
    // and whether there is one.
    bool movesIndexed = false;
    size_t lastMove = 0;
    // The index in placeEvents of the event that ends each move indexed, by
    // its cookie.
    std::unordered_map<uint32_t, size_t> arrivals;
    // The queued events looked at so far to follow directories through
    // them.
    size_t followSteps = 0;
};

// What the events after the one translated tell of a name.
enum class NameAfter {
    Untold, // no later event of that name, even once the kernel's queue is read
    Free,   // made or moved there next: the name was free
    Taken,  // changed, deleted or moved away next: the name held an item
};

// Starts a translation of `length` bytes of events.
void StreamStart(EventStream& stream, const void* events, size_t length);
// The next event to translate, with its name; false at the stream's end or
// at a damaged event.
bool StreamNext(EventStream& stream, inotify_event* event, std::string* name);
// What the first event after the one translated that concerns `name` in the
// directory watched as `wd` tells of it. The kernel's queue is read into the
// stream when what it holds does not tell.
NameAfter NameAfterNow(EventStream& stream, int wd, const std::string& name);
// The event at offset `at` and its name, `*end` where the next one
// starts; false at the end of what is read or at a damaged event.
bool StreamEventAt(const EventStream& stream, size_t at, inotify_event* event, std::string* name, size_t* end);
// The offsets of the events from the one after the one translated on that
// make, move or delete an entry, once the whole kernel's queue is read into
// the stream: `*first` indexes the first of them in the list returned.
const std::vector<size_t>& QueuedPlaceEvents(EventStream& stream, size_t* first);
// True when an event after the one translated moves or deletes an entry;
// call after QueuedPlaceEvents.
bool MovesQueued(const EventStream& stream);
// The index in QueuedPlaceEvents' list of the event that ends the move
// with `cookie`, or the list's size when none is read.
size_t QueuedArrival(const EventStream& stream, uint32_t cookie);
// True when the translation may look at `steps` more queued events to
// follow a directory through them: each new directory is followed, and a
// burst of them, each followed through the burst, would cost quadratic
// time. The allowance grows with the events read. SpendFollowSteps counts
// them as looked at.
bool MayFollow(const EventStream& stream, size_t steps);
void SpendFollowSteps(EventStream& stream, size_t steps);
// True when an event after the one translated makes the entry `name` in
// the directory watched as `wd` or moves one in there: that event lists it.
bool MadeLater(EventStream& stream, int wd, const std::string& name);
// Ends the translation.
void StreamClear(EventStream& stream);

} // namespace inotify
