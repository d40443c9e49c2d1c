// Reads taken from a change source's queue the way the watcher takes them,
// each checked and listed, for the fuzz targets of the sources.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "change_report.h"
#include "read_records.h"
#include "record_queue.h"
#include "watch_loop.h"

// Aborts, naming the fault, unless the read's records are as the watcher's
// buffer must get them.
inline void CheckRead(const unsigned char* buffer, size_t written)
{
    const char* fault = nullptr;
    if (!WalkRead(buffer, written, nullptr, &fault)) {
        fprintf(stderr, "bad read of %zu bytes: %s\n", written, fault);
        abort();
    }
}

// One read of at most `capacity` bytes into `buffer`, a block of the
// watcher's buffer size: the bytes past the capacity, then past what the
// read wrote, are poisoned, so a write or a listing beyond them is caught.
inline TakeResult TakeRead(RecordQueue& queue, unsigned char* buffer, size_t capacity)
{
    ASAN_UNPOISON_MEMORY_REGION(buffer, WATCH_BUFFER_SIZE);
    ASAN_POISON_MEMORY_REGION(buffer + capacity, WATCH_BUFFER_SIZE - capacity);
    size_t written = 0;
    TakeResult result = RecordQueueTake(queue, buffer, capacity, &written);
    if (written > capacity || (result != TakeResult::Records && written != 0))
        abort();
    if (written > 0) {
        ASAN_POISON_MEMORY_REGION(buffer + written, WATCH_BUFFER_SIZE - written);
        CheckRead(buffer, written);
        ReportChanges(buffer, (DWORD)written);
    }
    return result;
}

// Whole reads until the queue is empty or holds only the end of the watch.
inline void ReadUntilEmpty(RecordQueue& queue, unsigned char* buffer)
{
    for (int reads = 0; !RecordQueueEmpty(queue) && reads < 100000; reads++) {
        if (TakeRead(queue, buffer, WATCH_BUFFER_SIZE) == TakeResult::RootGone)
            break;
    }
    if (!RecordQueueEmpty(queue) && !RecordQueueHoldsRootGone(queue))
        abort(); // a queue that reads never empty
}
