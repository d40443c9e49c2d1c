// The queue of change records that waits for reads.
#include "record_queue.h"

#include <cstring>

#include "text.h"

namespace {

const size_t HEADER_BYTES = offsetof(FILE_NOTIFY_INFORMATION, FileName);
// Bytes already taken that the queue keeps before it moves the rest to the
// front: moving costs the rest's size, so it waits until the taken part is
// both large and the larger half.
const size_t COMPACT_AFTER_BYTES = 1u << 20;

// Starts a record at the end of `bytes`; returns where it starts.
size_t AppendHeader(std::vector<unsigned char>& bytes, DWORD action)
{
    size_t start = bytes.size();
    bytes.resize(start + HEADER_BYTES);
    FILE_NOTIFY_INFORMATION header{};
    header.Action = action;
    memcpy(bytes.data() + start, &header, HEADER_BYTES);
    return start;
}

// Fills in the lengths and pads the record to the next 4-byte boundary.
void FinishRecord(std::vector<unsigned char>& bytes, size_t start)
{
    DWORD nameBytes = (DWORD)(bytes.size() - start - HEADER_BYTES);
    bytes.resize((bytes.size() + 3) & ~(size_t)3, 0);
    DWORD recordBytes = (DWORD)(bytes.size() - start);
    memcpy(bytes.data() + start + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &recordBytes, 4);
    memcpy(bytes.data() + start + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), &nameBytes, 4);
}

DWORD Field(const unsigned char* record, size_t offset)
{
    DWORD value;
    memcpy(&value, record + offset, 4);
    return value;
}

void SetAction(unsigned char* record, DWORD action)
{
    memcpy(record + offsetof(FILE_NOTIFY_INFORMATION, Action), &action, 4);
}

// The bytes before `head` were taken. Once all are, the queue takes records
// again after an overflow.
void Compact(std::vector<unsigned char>& bytes, size_t& head, bool& full)
{
    if (head == bytes.size()) {
        bytes.clear();
        head = 0;
        full = false;
    } else if (head > COMPACT_AFTER_BYTES && head > bytes.size() / 2) {
        bytes.erase(bytes.begin(), bytes.begin() + (ptrdiff_t)head);
        head = 0;
    }
}

} // namespace

bool RecordQueueEmpty(const RecordQueue& queue)
{
    return queue.head == queue.bytes.size();
}

bool RecordQueueHoldsRootGone(const RecordQueue& queue)
{
    return queue.rootGone;
}

void RecordQueueMark(RecordQueue& queue, DWORD mark)
{
    if (mark == RECORD_MARK_OVERFLOW) {
        if (queue.full)
            return;
        queue.full = true;
    } else {
        queue.rootGone = true;
    }
    FinishRecord(queue.bytes, AppendHeader(queue.bytes, mark));
}

void RecordQueueAppend(RecordQueue& queue, DWORD action, const std::string* const* components, size_t count)
{
    if (queue.full)
        return;
    if (queue.bytes.size() - queue.head >= queue.limit) {
        RecordQueueMark(queue, RECORD_MARK_OVERFLOW);
        return;
    }
    size_t start = AppendHeader(queue.bytes, action);
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            AppendUtf16Unit(queue.bytes, '/');
        AppendUtf16(queue.bytes, components[i]->data(), components[i]->size());
    }
    FinishRecord(queue.bytes, start);
}

void RecordQueueClear(RecordQueue& queue)
{
    queue.bytes.clear();
    queue.head = 0;
    queue.full = false;
    queue.rootGone = false;
}

void RecordQueueSplice(RecordQueue& to, RecordQueue& from)
{
    if (RecordQueueEmpty(from))
        return;
    if (RecordQueueEmpty(to) && !to.full) {
        std::swap(to.bytes, from.bytes);
        std::swap(to.head, from.head);
        to.full = from.full;
        to.rootGone = from.rootGone;
    } else if (!to.full && to.bytes.size() - to.head + from.bytes.size() - from.head <= to.limit) {
        to.bytes.insert(to.bytes.end(), from.bytes.begin() + (ptrdiff_t)from.head, from.bytes.end());
        to.full = from.full;
        to.rootGone = to.rootGone || from.rootGone;
    } else {
        RecordQueueMark(to, RECORD_MARK_OVERFLOW);
        // The end of the watch must reach the reader, whatever was dropped.
        if (from.rootGone)
            RecordQueueMark(to, RECORD_MARK_ROOT_GONE);
    }
    RecordQueueClear(from);
}

bool RecordQueueSpliceUnder(RecordQueue& to, RecordQueue& from, const std::string& prefix)
{
    bool ended = false;
    for (size_t at = from.head; at < from.bytes.size();) {
        const unsigned char* record = from.bytes.data() + at;
        DWORD size = Field(record, offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset));
        DWORD action = Field(record, offsetof(FILE_NOTIFY_INFORMATION, Action));
        DWORD nameBytes = Field(record, offsetof(FILE_NOTIFY_INFORMATION, FileNameLength));
        at += size;
        if (action == RECORD_MARK_ROOT_GONE) {
            ended = true;
        } else if (action == RECORD_MARK_OVERFLOW) {
            RecordQueueMark(to, RECORD_MARK_OVERFLOW);
        } else if (!to.full && to.bytes.size() - to.head >= to.limit) {
            RecordQueueMark(to, RECORD_MARK_OVERFLOW);
        } else if (!to.full) {
            size_t start = AppendHeader(to.bytes, action);
            AppendUtf16(to.bytes, prefix.data(), prefix.size());
            if (nameBytes > 0)
                AppendUtf16Unit(to.bytes, '/');
            to.bytes.insert(to.bytes.end(), record + HEADER_BYTES, record + HEADER_BYTES + nameBytes);
            FinishRecord(to.bytes, start);
        }
    }
    RecordQueueClear(from);
    return ended;
}

size_t RecordQueueEnd(const RecordQueue& queue)
{
    return queue.bytes.size();
}

size_t RecordQueueInsert(RecordQueue& queue, const RecordInsertion* insertions, size_t count)
{
    if (queue.full)
        return 0;
    size_t added = 0;
    for (size_t i = 0; i < count; i++)
        added += insertions[i].records->bytes.size() - insertions[i].records->head;
    if (added == 0)
        return 0;
    size_t end = queue.bytes.size();
    queue.bytes.resize(end + added);
    // From the back, so that each byte moves once: the records after an
    // offset move up by what goes in at or before it.
    unsigned char* bytes = queue.bytes.data();
    size_t written = end + added; // what lies from here on is in place
    for (size_t i = count; i-- > 0;) {
        size_t at = insertions[i].at;
        size_t after = end - at;
        written -= after;
        memmove(bytes + written, bytes + at, after);
        const RecordQueue& records = *insertions[i].records;
        size_t size = records.bytes.size() - records.head;
        written -= size;
        if (size > 0)
            memcpy(bytes + written, records.bytes.data() + records.head, size);
        end = at;
    }
    return added;
}

TakeResult RecordQueueTake(RecordQueue& queue, void* dst, size_t capacity, size_t* written)
{
    *written = 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    size_t at = queue.head;
    size_t lastStart = 0;
    size_t previousStart = 0;
    DWORD lastAction = 0;
    bool movedOut = false;
    while (at < queue.bytes.size()) {
        const unsigned char* record = queue.bytes.data() + at;
        DWORD size = Field(record, offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset));
        DWORD action = Field(record, offsetof(FILE_NOTIFY_INFORMATION, Action));
        if (action == RECORD_MARK_ROOT_GONE || action == RECORD_MARK_OVERFLOW) {
            if (*written > 0)
                break;
            if (action == RECORD_MARK_ROOT_GONE)
                return TakeResult::RootGone;
            queue.head = at + size;
            Compact(queue.bytes, queue.head, queue.full);
            return TakeResult::Overflow;
        }
        if (*written + size > capacity) {
            // A rename to a name no read can take moves the item out of
            // view: its first half goes as a removal, before the overflow.
            movedOut = size > capacity && action == FILE_ACTION_RENAMED_NEW_NAME &&
                       lastAction == FILE_ACTION_RENAMED_OLD_NAME && *written > 0;
            if (*written > 0)
                break;
            // No read could ever take this record: drop it as an overflow.
            // A rename from such a name moves the item into view: its second
            // half, after the overflow, is an addition.
            size_t next = at + size;
            if (action == FILE_ACTION_RENAMED_OLD_NAME && next < queue.bytes.size() &&
                Field(queue.bytes.data() + next, offsetof(FILE_NOTIFY_INFORMATION, Action)) ==
                    FILE_ACTION_RENAMED_NEW_NAME)
                SetAction(queue.bytes.data() + next, FILE_ACTION_ADDED);
            queue.head = at + size;
            Compact(queue.bytes, queue.head, queue.full);
            return TakeResult::Overflow;
        }
        previousStart = lastStart;
        lastStart = *written;
        lastAction = action;
        at += size;
        *written += size;
    }
    // The two halves of a rename go in one read: a first half whose second
    // did not fit waits for the next read, unless it is alone.
    if (!movedOut && lastAction == FILE_ACTION_RENAMED_OLD_NAME && at < queue.bytes.size() && lastStart > 0 &&
        Field(queue.bytes.data() + at, offsetof(FILE_NOTIFY_INFORMATION, Action)) == FILE_ACTION_RENAMED_NEW_NAME) {
        at = queue.head + lastStart;
        *written = lastStart;
        lastStart = previousStart;
    }
    // Nothing taken leaves the caller's buffer untouched.
    if (*written == 0)
        return TakeResult::Records;
    memcpy(out, queue.bytes.data() + queue.head, *written);
    DWORD end = 0;
    memcpy(out + lastStart, &end, 4);
    if (movedOut)
        SetAction(out + lastStart, FILE_ACTION_REMOVED);
    queue.head = at;
    Compact(queue.bytes, queue.head, queue.full);
    return TakeResult::Records;
}
