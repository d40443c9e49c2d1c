// The events of one translation, kept as a stream: the bytes the reader
// read, then those read ahead from the kernel's queue while they are
// translated. Each event's information records give the handles of the
// directories and the object it names.
#pragma once

#include <sys/fanotify.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace fanotify {

// One information record of an event: a file handle and, for a directory's,
// maybe the name of an entry in it.
struct HandleRecord {
    bool present = false;
    std::string handle;
    std::string name;
    bool hasName = false;
};

// What an event names: the directory and entry changed (`where`), both
// sides of a rename, and the object itself (`child`).
struct EventRecords {
    HandleRecord where, from, to, child;
};

// A place, the entry `name` of the directory `dirHandle`, as one string.
std::string PlaceKey(const std::string& dirHandle, const std::string& name);

struct EventStream {
    // The bytes given by the reader, then those read ahead. Offsets run on
    // from the first into the second; emptied once all are translated.
    const unsigned char* given = nullptr;
    size_t givenLength = 0;
    std::vector<unsigned char> readAhead;
    // Offsets in the stream of the renames and deletions of each object, by
    // its handle; filled only when a placement asks, up to `indexedUpTo`.
    std::unordered_map<std::string, std::vector<size_t>> leftAt;
    // Offsets of the events that take or free each place, by its key.
    std::unordered_map<std::string, std::vector<size_t>> changedAt;
    size_t indexedUpTo = 0;
    // Offsets of the events that take or free a place in each directory, by
    // its handle; filled only when a walk asks, up to `directoriesIndexedUpTo`.
    std::unordered_map<std::string, std::vector<size_t>> changedIn;
    size_t directoriesIndexedUpTo = 0;
    bool readAtEnd = false; // the kernel's queue was read once more at the end
};

void StreamStart(EventStream& stream, const void* events, size_t length);
// The metadata of the event at `at` in the stream; false at its end or when damaged.
bool EventAt(const EventStream& stream, size_t at, fanotify_event_metadata* event);
// The information records of that event; false when they are damaged.
bool ReadEventAt(const EventStream& stream, size_t at, const fanotify_event_metadata& event, EventRecords& records);
// Reads what the kernel's queue holds into the stream, without waiting;
// true when the stream grew.
bool ReadQueueIntoStream(EventStream& stream, int fanotifyFd);
// At the end of the stream, once per translation: reads the kernel's queue
// again, and tells whether the stream grew.
bool ReadOnceMoreAtEnd(EventStream& stream, int fanotifyFd);
// The place that the object `handle` left in its first rename or deletion
// after the event at `at`: `*name` in `*dirHandle`; false when the stream
// holds none.
bool PlaceLeftAfter(EventStream& stream, const std::string& handle, size_t at, std::string* dirHandle,
                    std::string* name);
// The offsets of the events that take or free a place in the directory
// `dirHandle`, in order; null when the stream holds none.
const std::vector<size_t>* PlacesChangedIn(EventStream& stream, const std::string& dirHandle);
// The offset just past what the stream holds.
size_t StreamEnd(const EventStream& stream);
// True when an event after the one at `at` takes or frees the place `name`
// in `dirHandle`: what stands there now is not what stood there then.
bool PlaceChangesAfter(EventStream& stream, const std::string& dirHandle, const std::string& name, size_t at);
void StreamClear(EventStream& stream);

} // namespace fanotify
