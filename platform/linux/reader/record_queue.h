// Change records waiting for a read, already in FILE_NOTIFY_INFORMATION form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win32_layer.h"

// Marks that stand in the queue among the records, in order.
enum : DWORD {
    RECORD_MARK_OVERFLOW = 0x80000001u,  // changes were dropped here
    RECORD_MARK_ROOT_GONE = 0x80000002u, // the watched directory is gone
};

struct RecordQueue {
    std::vector<unsigned char> bytes; // records from `head` on
    size_t head = 0;
    size_t limit = LAYER_QUEUE_LIMIT;
    bool full = false;     // an overflow mark ends the queue; drop until drained
    bool rootGone = false; // a root-gone mark is in the queue
};

bool RecordQueueEmpty(const RecordQueue& queue);
// Appends a record whose name is the UTF-8 components joined by '/'.
void RecordQueueAppend(RecordQueue& queue, DWORD action, const std::string* const* components, size_t count);
void RecordQueueMark(RecordQueue& queue, DWORD mark);
// Moves everything from `from` to the end of `to`.
void RecordQueueSplice(RecordQueue& to, RecordQueue& from);

enum class TakeResult { Records, Overflow, RootGone };
// Copies the longest run of whole records from the head that fits `capacity`
// into `dst` and chains them; `*written` gets the byte count. A mark at the
// head is taken (the root-gone mark stays), and so is a record too large for
// any read, which counts as an overflow.
TakeResult RecordQueueTake(RecordQueue& queue, void* dst, size_t capacity, size_t* written);
