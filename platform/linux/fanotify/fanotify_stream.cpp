// The events of one translation kept as a stream: the bytes the reader
// read, then what a placement or the stream's end read ahead from the
// kernel's queue, and each event's information records read into handles
// and names. The renames and deletions of each object are indexed only
// once a placement asks where an object went after an event.
#include "fanotify_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "directory_tree.h"

namespace fanotify {

namespace {

// One read of the kernel's queue while placing: room for a few events, as
// the queue is mostly empty then.
const size_t DRAIN_READ_BYTES = 8 * 1024;
// The queue is read no further once the stream holds this much: a place is
// then taken from what the stream holds.
const size_t STREAM_LIMIT = 64 * 1024 * 1024;
// A larger read-ahead buffer is let go once the stream is translated.
const size_t KEPT_READ_AHEAD = 1024 * 1024;

// The stream's bytes from `at` to the end of the part that holds them (the
// events given, or those read ahead; no event spans both); null past its end.
const unsigned char* BytesAt(const EventStream& stream, size_t at, size_t* left)
{
    if (at < stream.givenLength) {
        *left = stream.givenLength - at;
        return stream.given + at;
    }
    size_t ahead = at - stream.givenLength;
    if (ahead >= stream.readAhead.size())
        return nullptr;
    *left = stream.readAhead.size() - ahead;
    return stream.readAhead.data() + ahead;
}

// Reads one information record of an event; false when it is damaged.
bool ReadInfo(const unsigned char* info, size_t length, HandleRecord* record, bool withName)
{
    const size_t fixed = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t) + sizeof(file_handle);
    if (length < fixed)
        return false;
    __kernel_fsid_t fsid;
    memcpy(&fsid, info + sizeof(fanotify_event_info_header), sizeof fsid);
    const unsigned char* handleAt = info + sizeof(fanotify_event_info_header) + sizeof fsid;
    file_handle header;
    memcpy(&header, handleAt, sizeof header);
    if (header.handle_bytes > MAX_HANDLE_SZ || header.handle_bytes > length - fixed)
        return false;
    // The key as HandleOf makes it, assigned in place: no allocation once
    // the record's string has grown.
    record->present = true;
    record->handle.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    record->handle.append(reinterpret_cast<const char*>(&header.handle_type), sizeof header.handle_type);
    record->handle.append(reinterpret_cast<const char*>(handleAt + sizeof header), header.handle_bytes);
    record->hasName = withName;
    if (withName) {
        const char* name = reinterpret_cast<const char*>(handleAt + sizeof header + header.handle_bytes);
        size_t room = length - fixed - header.handle_bytes;
        size_t size = strnlen(name, room);
        if (size == room)
            return false; // no terminator within the record
        record->name.assign(name, size);
    }
    return true;
}

void NoteChangedPlace(EventStream& stream, const HandleRecord& place, size_t at)
{
    if (place.present && place.hasName)
        stream.changedAt[PlaceKey(place.handle, place.name)].push_back(at);
}

void NoteChangedIn(EventStream& stream, const HandleRecord& place, size_t at)
{
    if (!place.present || !place.hasName)
        return;
    // A rename within one directory is one event of it.
    std::vector<size_t>& in = stream.changedIn[place.handle];
    if (in.empty() || in.back() != at)
        in.push_back(at);
}

// Hands each creation, deletion and rename from `*upTo` to the stream's end
// to `note` with the places it takes or frees, and moves `*upTo` past them.
// A rename's new name comes second, with no mask: its object left once.
template <typename Note>
void IndexFrom(EventStream& stream, size_t* upTo, Note note)
{
    fanotify_event_metadata event;
    EventRecords records;
    while (EventAt(stream, *upTo, &event)) {
        size_t at = *upTo;
        *upTo += event.event_len;
        if (!(event.mask & (FAN_RENAME | FAN_DELETE | FAN_CREATE)) || !ReadEventAt(stream, at, event, records))
            continue;
        bool renamed = (event.mask & FAN_RENAME) != 0;
        note(at, event.mask, records, renamed ? records.from : records.where);
        if (renamed)
            note(at, 0, records, records.to);
    }
}

// Notes where each object renamed or deleted in the stream left its place,
// and which places each event takes or frees.
void IndexStream(EventStream& stream)
{
    IndexFrom(stream, &stream.indexedUpTo,
              [&stream](size_t at, uint64_t mask, const EventRecords& records, const HandleRecord& place) {
                  if ((mask & (FAN_RENAME | FAN_DELETE)) && records.child.present)
                      stream.leftAt[records.child.handle].push_back(at);
                  NoteChangedPlace(stream, place, at);
              });
}

} // namespace

// A name never holds '/', so it ends the name.
std::string PlaceKey(const std::string& dirHandle, const std::string& name)
{
    return name + '/' + dirHandle;
}

void StreamStart(EventStream& stream, const void* events, size_t length)
{
    stream.given = static_cast<const unsigned char*>(events);
    stream.givenLength = length;
}

bool EventAt(const EventStream& stream, size_t at, fanotify_event_metadata* event)
{
    size_t left;
    const unsigned char* bytes = BytesAt(stream, at, &left);
    if (bytes == nullptr || left < sizeof *event)
        return false;
    memcpy(event, bytes, sizeof *event);
    return event->event_len >= sizeof *event && event->event_len <= left &&
           event->metadata_len >= sizeof *event && event->metadata_len <= event->event_len &&
           event->vers == FANOTIFY_METADATA_VERSION;
}

bool ReadEventAt(const EventStream& stream, size_t at, const fanotify_event_metadata& event, EventRecords& records)
{
    size_t left;
    const unsigned char* infos = BytesAt(stream, at, &left) + event.metadata_len;
    size_t length = event.event_len - event.metadata_len;
    records.where.present = records.from.present = records.to.present = records.child.present = false;
    for (size_t offset = 0; length - offset >= sizeof(fanotify_event_info_header);) {
        fanotify_event_info_header info;
        memcpy(&info, infos + offset, sizeof info);
        if (info.len < sizeof info || info.len > length - offset)
            return false;
        const unsigned char* record = infos + offset;
        bool ok = true;
        switch (info.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME: ok = ReadInfo(record, info.len, &records.where, true); break;
        case FAN_EVENT_INFO_TYPE_DFID: ok = ReadInfo(record, info.len, &records.where, false); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ok = ReadInfo(record, info.len, &records.from, true); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ok = ReadInfo(record, info.len, &records.to, true); break;
        case FAN_EVENT_INFO_TYPE_FID: ok = ReadInfo(record, info.len, &records.child, false); break;
        default: break; // a kind this source does not use
        }
        if (!ok)
            return false;
        offset += info.len;
    }
    return true;
}

bool ReadQueueIntoStream(EventStream& stream, int fanotifyFd)
{
    std::vector<unsigned char>& bytes = stream.readAhead;
    size_t before = bytes.size();
    while (bytes.size() < STREAM_LIMIT) {
        size_t had = bytes.size();
        bytes.resize(had + DRAIN_READ_BYTES);
        ssize_t got = read(fanotifyFd, bytes.data() + had, DRAIN_READ_BYTES);
        bytes.resize(had + (got > 0 ? (size_t)got : 0));
        if (got <= 0 && !(got < 0 && errno == EINTR))
            break;
    }
    return bytes.size() > before;
}

bool ReadOnceMoreAtEnd(EventStream& stream, int fanotifyFd)
{
    if (stream.readAtEnd)
        return false;
    stream.readAtEnd = true;
    return ReadQueueIntoStream(stream, fanotifyFd);
}

bool PlaceLeftAfter(EventStream& stream, const std::string& handle, size_t at, std::string* dirHandle,
                    std::string* name)
{
    IndexStream(stream);
    auto found = stream.leftAt.find(handle);
    if (found == stream.leftAt.end())
        return false;
    auto later = std::upper_bound(found->second.begin(), found->second.end(), at);
    fanotify_event_metadata event;
    EventRecords records;
    if (later == found->second.end() || !EventAt(stream, *later, &event) ||
        !ReadEventAt(stream, *later, event, records))
        return false;
    const HandleRecord& left = (event.mask & FAN_RENAME) ? records.from : records.where;
    if (!left.present || !left.hasName || !IsEntryName(left.name))
        return false;
    *name = left.name;
    *dirHandle = left.handle;
    return true;
}

bool PlaceChangesAfter(EventStream& stream, const std::string& dirHandle, const std::string& name, size_t at)
{
    IndexStream(stream);
    auto found = stream.changedAt.find(PlaceKey(dirHandle, name));
    return found != stream.changedAt.end() && found->second.back() > at;
}

// Indexed apart from the places, and only once a walk asks: most streams
// bring no directory in.
const std::vector<size_t>* PlacesChangedIn(EventStream& stream, const std::string& dirHandle)
{
    IndexFrom(stream, &stream.directoriesIndexedUpTo,
              [&stream](size_t at, uint64_t, const EventRecords&, const HandleRecord& place) {
                  NoteChangedIn(stream, place, at);
              });
    auto found = stream.changedIn.find(dirHandle);
    return found == stream.changedIn.end() ? nullptr : &found->second;
}

size_t StreamEnd(const EventStream& stream)
{
    return stream.givenLength + stream.readAhead.size();
}

void StreamClear(EventStream& stream)
{
    stream.given = nullptr;
    stream.givenLength = 0;
    stream.readAhead.clear();
    if (stream.readAhead.capacity() > KEPT_READ_AHEAD)
        std::vector<unsigned char>().swap(stream.readAhead);
    stream.indexedUpTo = 0;
    stream.directoriesIndexedUpTo = 0;
    stream.readAtEnd = false;
    if (!stream.leftAt.empty())
        stream.leftAt.clear();
    if (!stream.changedAt.empty())
        stream.changedAt.clear();
    if (!stream.changedIn.empty())
        stream.changedIn.clear();
}

} // namespace fanotify
