/*
 * Carries each batch from the kernel's queue to the outstanding read. ReadKernelQueue reads and
 * translates batches into `translated` under sourceMutex. HandOverTranslated then takes the
 * reader's mutex, moves those records into `queue`, and lets CompleteFromQueue fill the caller's
 * buffer. KernelQueueDrained runs once the kernel's queue is found empty: it settles deadlines
 * that have passed, and it calls `drained` only when no deadline remains.
 */
#include "change_reader_delivery.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// With sourceMutex held: hands the translated records to the queue. True
// when that completed the read.
bool HandOverTranslated(ChangeReader& reader)
{
    if (RecordQueueEmpty(reader.translated))
        return false;
    // Taking mutex while sourceMutex is held keeps the documented lock order.
    std::lock_guard<std::mutex> hold(reader.mutex);
    RecordQueueSplice(reader.queue, reader.translated);
    return CompleteFromQueue(reader);
}

SourceClock::time_point Deadline(const ChangeReader& reader)
{
    return ChangeSourceDeadline(*reader.kind, reader.source);
}

// Milliseconds from now to `deadline` for poll: -1 for none.
int PollTimeoutUntil(SourceClock::time_point deadline)
{
    if (deadline == NO_DEADLINE)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SourceClock::now()).count();
    // Rounds up, so poll never wakes before the deadline. For example, 2.3 ms left gives 3. A
    // deadline already past gives 0, so poll returns at once.
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

} // namespace

void CompleteRead(ChangeReader& reader, DWORD status, size_t bytes)
{
    LPOVERLAPPED overlapped = reader.reading;
    overlapped->InternalHigh = bytes;
    overlapped->Internal = status;
    // Moving the event out leaves `readEvent` empty for the next read. The result fields are
    // written before the signal, so a woken waiter sees them.
    std::shared_ptr<Waitable> event = std::move(reader.readEvent);
    reader.reading = nullptr;
    reader.readBuffer = nullptr;
    if (!event)
        return;
    SignalWaitable(*event);
    // Waits on the event are ordinary ones until the next read installs the hook again.
    std::lock_guard<std::mutex> holdEvent(event->mutex);
    event->hook.reset();
}

bool CompleteFromQueue(ChangeReader& reader)
{
    if (reader.reading == nullptr || RecordQueueEmpty(reader.queue))
        return false;
    size_t written = 0;
    switch (RecordQueueTake(reader.queue, reader.readBuffer, reader.readCapacity, &written)) {
    case TakeResult::Records:
        CompleteRead(reader, ERROR_SUCCESS, written);
        break;
    case TakeResult::Overflow:
        // Zero bytes with success is how ReadDirectoryChangesW reports that changes were lost.
        CompleteRead(reader, ERROR_SUCCESS, 0);
        break;
    case TakeResult::RootGone:
        CompleteRead(reader, ERROR_ACCESS_DENIED, 0);
        break;
    }
    return true;
}

void KernelQueueDrained(ChangeReader& reader)
{
    SourceClock::time_point now = SourceClock::now();
    if (Deadline(reader) <= now)
        reader.kind->deadlinePassed(reader.source, now, reader.translated);
    // The deadline is read again because `deadlinePassed` may have cleared it or moved it.
    if (Deadline(reader) == NO_DEADLINE) {
        reader.kind->drained(reader.source, reader.translated);
        reader.drainOwed = false;
    }
    HandOverTranslated(reader);
}

void ReadKernelQueue(ChangeReader& reader, bool untilDelivered)
{
    for (;;) {
        SourceClock::time_point readAt = SourceClock::now();
        if (reader.kind->readAndTranslate != nullptr) {
            if (!reader.kind->readAndTranslate(reader.source, reader.kernelBytes.data(), reader.kernelBytes.size(),
                                               reader.translated))
                break;
        } else {
            ssize_t got = read(reader.kernelFd, reader.kernelBytes.data(), reader.kernelBytes.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                break;
            }
            reader.kind->translate(reader.source, reader.kernelBytes.data(), (size_t)got, reader.translated);
        }
        // While changes keep coming, what waits for a deadline still ends.
        if (Deadline(reader) <= readAt)
            reader.kind->deadlinePassed(reader.source, readAt, reader.translated);
        reader.drainOwed = true;
        // An early return leaves drainOwed true, so the next poller reads the rest and drains.
        if (HandOverTranslated(reader) && untilDelivered)
            return;
    }
    // While a deadline is pending, the drain waits for the poll timeout instead.
    if (Deadline(reader) == NO_DEADLINE)
        KernelQueueDrained(reader);
}

int SourcePollTimeout(const ChangeReader& reader)
{
    return PollTimeoutUntil(Deadline(reader));
}
