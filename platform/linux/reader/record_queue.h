// Change records waiting for a read, already in FILE_NOTIFY_INFORMATION form.
// Only the functions below touch the bytes, so that every record stays whole
// and each offset in it true.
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

enum class TakeResult { Records, Overflow, RootGone };

// Records to put in among those of another queue: all those of `records`,
// at the offset `at` that RecordQueueEnd gave.
class RecordQueue;
struct RecordInsertion {
    size_t at;
    const RecordQueue* records;
};

class RecordQueue {
public:
    RecordQueue() = default;
    // A queue that overflows once `limit` bytes wait, rather than at
    // LAYER_QUEUE_LIMIT.
    explicit RecordQueue(size_t limit) : limit(limit) {}

private:
    std::vector<unsigned char> bytes; // records from `head` on
    size_t head = 0;
    size_t limit = LAYER_QUEUE_LIMIT;
    bool full = false;     // an overflow mark ends the queue; drop until drained
    bool rootGone = false; // a root-gone mark is in the queue

    friend bool RecordQueueEmpty(const RecordQueue& queue);
    friend bool RecordQueueHoldsRootGone(const RecordQueue& queue);
    friend void RecordQueueAppend(RecordQueue& queue, DWORD action, const std::string* const* components,
                                  size_t count);
    friend void RecordQueueMark(RecordQueue& queue, DWORD mark);
    friend void RecordQueueClear(RecordQueue& queue);
    friend void RecordQueueSplice(RecordQueue& to, RecordQueue& from);
    friend bool RecordQueueSpliceUnder(RecordQueue& to, RecordQueue& from, const std::string& prefix);
    friend size_t RecordQueueEnd(const RecordQueue& queue);
    friend size_t RecordQueueInsert(RecordQueue& queue, const RecordInsertion* insertions, size_t count);
    friend TakeResult RecordQueueTake(RecordQueue& queue, void* dst, size_t capacity, size_t* written);
};

bool RecordQueueEmpty(const RecordQueue& queue);
// True when the end of the watch waits in the queue.
bool RecordQueueHoldsRootGone(const RecordQueue& queue);
// Appends a record whose name is the UTF-8 components joined by '/'.
void RecordQueueAppend(RecordQueue& queue, DWORD action, const std::string* const* components, size_t count);
void RecordQueueMark(RecordQueue& queue, DWORD mark);
// Drops every record and mark, keeping the memory for the next ones.
void RecordQueueClear(RecordQueue& queue);
// Moves everything from `from` to the end of `to`.
void RecordQueueSplice(RecordQueue& to, RecordQueue& from);

// Moves everything from `from` to the end of `to`, each path under
// `prefix` (UTF-8, '/' between components): the records of a source that
// watches a directory below the watched one. A root-gone mark is its own
// end, not the watch's: dropped, and told by returning true.
bool RecordQueueSpliceUnder(RecordQueue& to, RecordQueue& from, const std::string& prefix);

// The offset at which the next record appended will start: a place to
// insert records at later, true until the next take.
size_t RecordQueueEnd(const RecordQueue& queue);
// Puts the records of each insertion in at its offset, in one pass over the
// queue: `insertions` in the order of their offsets, those at one offset in
// the order given. Nothing goes in once the queue has overflowed, as the
// reader starts afresh anyway. Returns the bytes put in.
size_t RecordQueueInsert(RecordQueue& queue, const RecordInsertion* insertions, size_t count);

// Copies the longest run of whole records from the head that fits `capacity`
// into `dst` and chains them; `*written` gets the byte count. A mark at the
// head is taken (the root-gone mark stays), and so is a record too large for
// any read, which counts as an overflow. A rename with such a half moves the
// item out of view or into it: the other half goes as a removal (before the
// overflow) or an addition (after it).
TakeResult RecordQueueTake(RecordQueue& queue, void* dst, size_t capacity, size_t* written);
