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

void AppendHeader(RecordQueue& queue, DWORD action, size_t* start)
{
    *start = queue.bytes.size();
    queue.bytes.resize(*start + HEADER_BYTES);
    FILE_NOTIFY_INFORMATION header{};
    header.Action = action;
    memcpy(queue.bytes.data() + *start, &header, HEADER_BYTES);
}

// Fills in the lengths and pads the record to the next 4-byte boundary.
void FinishRecord(RecordQueue& queue, size_t start)
{
    DWORD nameBytes = (DWORD)(queue.bytes.size() - start - HEADER_BYTES);
    queue.bytes.resize((queue.bytes.size() + 3) & ~(size_t)3, 0);
    DWORD recordBytes = (DWORD)(queue.bytes.size() - start);
    memcpy(queue.bytes.data() + start + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &recordBytes, 4);
    memcpy(queue.bytes.data() + start + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), &nameBytes, 4);
}

DWORD Field(const unsigned char* record, size_t offset)
{
    DWORD value;
    memcpy(&value, record + offset, 4);
    return value;
}

void Compact(RecordQueue& queue)
{
    if (queue.head == queue.bytes.size()) {
        queue.bytes.clear();
        queue.head = 0;
        queue.full = false;
    } else if (queue.head > COMPACT_AFTER_BYTES && queue.head > queue.bytes.size() / 2) {
        queue.bytes.erase(queue.bytes.begin(), queue.bytes.begin() + (ptrdiff_t)queue.head);
        queue.head = 0;
    }
}

} // namespace

bool RecordQueueEmpty(const RecordQueue& queue)
{
    return queue.head == queue.bytes.size();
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
    size_t start;
    AppendHeader(queue, mark, &start);
    FinishRecord(queue, start);
}

void RecordQueueAppend(RecordQueue& queue, DWORD action, const std::string* const* components, size_t count)
{
    if (queue.full)
        return;
    if (queue.bytes.size() - queue.head >= queue.limit) {
        RecordQueueMark(queue, RECORD_MARK_OVERFLOW);
        return;
    }
    size_t start;
    AppendHeader(queue, action, &start);
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            AppendUtf16Unit(queue.bytes, '/');
        AppendUtf16(queue.bytes, components[i]->data(), components[i]->size());
    }
    FinishRecord(queue, start);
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
    from.bytes.clear();
    from.head = 0;
    from.full = false;
    from.rootGone = false;
}

TakeResult RecordQueueTake(RecordQueue& queue, void* dst, size_t capacity, size_t* written)
{
    *written = 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    size_t at = queue.head;
    size_t lastStart = 0;
    size_t previousStart = 0;
    DWORD lastAction = 0;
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
            Compact(queue);
            return TakeResult::Overflow;
        }
        if (*written + size > capacity) {
            if (*written > 0)
                break;
            // No read could ever take this record: drop it as an overflow.
            queue.head = at + size;
            Compact(queue);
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
    if (lastAction == FILE_ACTION_RENAMED_OLD_NAME && at < queue.bytes.size() && lastStart > 0 &&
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
    queue.head = at;
    Compact(queue);
    return TakeResult::Records;
}
