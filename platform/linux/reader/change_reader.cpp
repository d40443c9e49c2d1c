// The reading protocol: how the changes of a directory reach its
// outstanding read.
//
// The first read starts the change source on the caller's thread, so that a
// refusal is that read's failure. From then on three roles share the
// kernel's queue (the source's descriptor), and one of them at a time reads
// it, translates what it read and completes the outstanding read the moment
// a record is there:
//
//   The waiting thread: a thread that waits on the event of the outstanding
//   read takes the kernel's queue over for as long as it waits, and reads
//   it itself (on its own thread: a new directory's walk included). That
//   spares a thread switch between the kernel's event and the caller. It
//   stops reading at the first batch that completes its read.
//   The notifier: a thread per handle that reads the kernel's queue while
//   no thread waits, into the reader's bounded queue, and finishes what a
//   waiting thread left (the rest of the kernel's queue, the source's
//   settling once that queue is empty).
//   The hand-back timer: armed when the waiting thread leaves. A caller
//   back within HANDBACK_DELAY_MS keeps the kernel's queue, so the notifier
//   is not woken beside it on every change; once the timer fires (a caller
//   stalled, e.g. on a full terminal) the notifier takes the queue back.
//
// The roles hand the queue over through one state, ReaderState, changed
// under the reader's mutex.
//
// Lock order: sourceMutex, then mutex, then the mutex of the read's event.
// A thread holding a later one never takes an earlier one.
//
// A waiting thread holds a reference to the reader: the descriptors and the
// source live until the last thread has let go, so stopping waits for the
// notifier alone.
//
// The reader knows no kind of source. A source that holds something back
// for a time names its deadline, and the roles see that it is settled by
// then even when the kernel's queue stays quiet; a source is told once its
// queue is drained with nothing held back.
#include "change_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "change_reader_delivery.h"

namespace {

// Windows' status of a request still outstanding, as OVERLAPPED.Internal.
const ULONG_PTR STATUS_PENDING = 0x103;
const size_t KERNEL_READ_BYTES = 256 * 1024;
// Far below the time a fast writer needs to fill a kernel's bounded queue
// (inotify's holds 16,384 events by default).
const long HANDBACK_DELAY_MS = 10;

void SignalEventFd(int fd)
{
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void ClearEventFd(int fd)
{
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
}

// Zero milliseconds disarms it.
void SetHandbackTimer(int fd, long milliseconds)
{
    itimerspec when = {};
    when.it_value.tv_sec = milliseconds / 1000;
    when.it_value.tv_nsec = milliseconds % 1000 * 1000000;
    timerfd_settime(fd, 0, &when, nullptr);
}

void RunNotifier(ChangeReader* reader)
{
    // The source may do work of its own here, such as walks of new directories.
    if (reader->kind->prepareThread != nullptr)
        reader->kind->prepareThread();
    enum { WAKE, HANDBACK, KERNEL, SOURCES };
    pollfd sources[SOURCES] = {{reader->notifierWake.Get(), POLLIN, 0},
                               {reader->handbackTimer.Get(), POLLIN, 0},
                               {reader->pollFd, POLLIN, 0}};
    bool waiterHadQueue = false;
    for (;;) {
        bool waiterHasQueue;
        {
            std::lock_guard<std::mutex> hold(reader->mutex);
            if (reader->state == ReaderState::Stopped)
                return;
            waiterHasQueue = reader->state == ReaderState::WaiterReads;
            // A waiting thread away past the timer loses the queue.
            if (!waiterHasQueue)
                reader->state = ReaderState::NotifierReads;
        }
        int timeout = -1;
        if (!waiterHasQueue) {
            std::lock_guard<std::mutex> holdSource(reader->sourceMutex);
            // What came after the waiting thread's batch, and the drain it left.
            if (waiterHadQueue || reader->drainOwed)
                ReadKernelQueue(*reader, false);
            timeout = SourcePollTimeout(*reader);
        }
        waiterHadQueue = waiterHasQueue;
        int ready = poll(sources, waiterHasQueue ? KERNEL : SOURCES, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (sources[WAKE].revents & POLLIN)
            ClearEventFd(reader->notifierWake.Get());
        if (sources[HANDBACK].revents & POLLIN)
            ClearEventFd(reader->handbackTimer.Get());
        if (waiterHasQueue)
            continue;
        std::lock_guard<std::mutex> holdSource(reader->sourceMutex);
        if (ready == 0)
            KernelQueueDrained(*reader);
        else if (sources[KERNEL].revents & POLLIN)
            ReadKernelQueue(*reader, false);
    }
}

// With the mutex held, for the first read: starts the source and the
// notifier. ERROR_SUCCESS or the read's error.
DWORD StartReading(ChangeReader& reader, BOOL subtree, DWORD filter)
{
    struct stat status;
    if (fstat(reader.directory.Get(), &status) != 0 || !S_ISDIR(status.st_mode))
        return ERROR_INVALID_PARAMETER;
    DWORD failure = ERROR_SUCCESS;
    ChangeSource* source = StartChangeSource(reader.kinds, reader.directory.Get(), subtree, filter, reader.exclusion, &reader.kind,
                                             &failure);
    if (source == nullptr)
        return failure;
    reader.notifierWake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    reader.waiterWake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    reader.handbackTimer.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!reader.notifierWake.Valid() || !reader.waiterWake.Valid() || !reader.handbackTimer.Valid()) {
        failure = ERROR_TOO_MANY_OPEN_FILES;
    } else {
        try {
            reader.kernelBytes.resize(KERNEL_READ_BYTES);
            reader.source = source;
            reader.kernelFd = reader.kind->descriptor(source);
            reader.pollFd = ChangeSourcePollDescriptor(*reader.kind, source);
            reader.state = ReaderState::NotifierReads;
            reader.notifier = std::thread(RunNotifier, &reader);
            return ERROR_SUCCESS;
        } catch (...) {
            failure = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    reader.state = ReaderState::NotStarted;
    reader.source = nullptr;
    reader.kernelFd = -1;
    reader.pollFd = -1;
    reader.notifierWake.Reset();
    reader.waiterWake.Reset();
    reader.handbackTimer.Reset();
    reader.kind->stop(source);
    return failure;
}

// With the event's mutex held: empties the waiting thread's descriptor.
void ClearWaiterWake(ChangeReader& reader)
{
    if (reader.waiterWoken)
        ClearEventFd(reader.waiterWake.Get());
    reader.waiterWoken = false;
}

// Takes the kernel's queue over for the thread waiting on `event`. False
// when it cannot: the read is not outstanding on this event, another thread
// has the queue, or the event is already signalled.
bool ClaimKernelQueue(ChangeReader& reader, Waitable& event)
{
    bool wakeNotifier;
    bool stopTimer;
    {
        std::lock_guard<std::mutex> hold(reader.mutex);
        if ((reader.state != ReaderState::NotifierReads && reader.state != ReaderState::WaiterAway) ||
            reader.readEvent.get() != &event)
            return false;
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        if (event.signalled)
            return false;
        reader.waiter = std::this_thread::get_id();
        reader.waiterWoken = false;
        wakeNotifier = reader.state == ReaderState::NotifierReads;
        stopTimer = reader.state == ReaderState::WaiterAway;
        reader.state = ReaderState::WaiterReads;
    }
    // Off the path of any change: the notifier lets go of the queue.
    if (wakeNotifier)
        SignalEventFd(reader.notifierWake.Get());
    if (stopTimer)
        SetHandbackTimer(reader.handbackTimer.Get(), 0);
    return true;
}

// Reads the kernel's queue until `event` is signalled or `milliseconds`
// have passed. False when poll failed.
bool PollKernelQueue(ChangeReader& reader, Waitable& event, DWORD milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    enum { WAKE, KERNEL, SOURCES };
    pollfd sources[SOURCES] = {{reader.waiterWake.Get(), POLLIN, 0}, {reader.pollFd, POLLIN, 0}};
    {
        // What the last wait read past but never found empty: finish it
        // now, while nothing is waiting on this thread's output.
        std::lock_guard<std::mutex> holdSource(reader.sourceMutex);
        if (reader.drainOwed)
            ReadKernelQueue(reader, true);
    }
    bool signalled;
    {
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        signalled = event.signalled;
    }
    while (!signalled) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            timeout = left.count() > INT_MAX ? INT_MAX : (int)left.count();
        }
        int sourceTimeout;
        {
            std::lock_guard<std::mutex> holdSource(reader.sourceMutex);
            sourceTimeout = SourcePollTimeout(reader);
        }
        if (sourceTimeout >= 0 && (timeout < 0 || timeout > sourceTimeout))
            timeout = sourceTimeout;
        int ready = poll(sources, SOURCES, timeout);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (sources[KERNEL].revents & POLLIN)) {
            std::lock_guard<std::mutex> holdSource(reader.sourceMutex);
            ReadKernelQueue(reader, true);
        } else if (ready == 0 && sourceTimeout >= 0) {
            std::lock_guard<std::mutex> holdSource(reader.sourceMutex);
            KernelQueueDrained(reader);
        }
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        if (sources[WAKE].revents & POLLIN)
            ClearWaiterWake(reader);
        signalled = event.signalled;
    }
    return true;
}

// Ends the wait as a wait on the event ends, and starts the hand-back timer.
DWORD ReleaseKernelQueue(ChangeReader& reader, Waitable& event)
{
    DWORD result;
    {
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        ClearWaiterWake(reader);
        reader.waiter = std::thread::id();
        result = event.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        if (event.signalled && !event.manualReset)
            event.signalled = false;
    }
    std::lock_guard<std::mutex> hold(reader.mutex);
    if (reader.state == ReaderState::WaiterReads) {
        reader.state = ReaderState::WaiterAway;
        // Unless this thread is soon back, the notifier takes the queue back.
        SetHandbackTimer(reader.handbackTimer.Get(), HANDBACK_DELAY_MS);
    }
    return result;
}

} // namespace

ChangeReader::~ChangeReader()
{
    // A handle never closed, at the process's end.
    if (notifier.joinable())
        ChangeReaderStop(*this);
    if (source != nullptr)
        kind->stop(source);
}

bool ChangeReader::Wait(Waitable& event, DWORD milliseconds, DWORD* result)
{
    if (!ClaimKernelQueue(*this, event))
        return false;
    bool polled = PollKernelQueue(*this, event, milliseconds);
    *result = ReleaseKernelQueue(*this, event);
    return polled || *result == WAIT_OBJECT_0;
}

void ChangeReader::Signalled(Waitable&)
{
    // The waiting thread sleeps in poll: wake it, unless it signalled the
    // event itself.
    if (waiter != std::thread::id() && !waiterWoken && waiter != std::this_thread::get_id()) {
        SignalEventFd(waiterWake.Get());
        waiterWoken = true;
    }
}

std::shared_ptr<ChangeReader> ChangeReaderCreate(UniqueFd directory, ChangeSourceKinds kinds)
{
    return std::make_shared<ChangeReader>(std::move(directory), kinds);
}

DWORD ChangeReaderExclude(ChangeReader& reader, PathExclusion exclusion)
{
    std::lock_guard<std::mutex> hold(reader.mutex);
    if (reader.state != ReaderState::NotStarted)
        return ERROR_INVALID_PARAMETER;
    reader.exclusion = exclusion;
    return ERROR_SUCCESS;
}

DWORD ChangeReaderIssue(const std::shared_ptr<ChangeReader>& reader, BOOL subtree, DWORD filter,
                        LPOVERLAPPED overlapped, void* buffer, DWORD bufferBytes, std::shared_ptr<Waitable> event)
{
    std::lock_guard<std::mutex> hold(reader->mutex);
    if (reader->reading != nullptr || reader->state == ReaderState::Stopped)
        return ERROR_INVALID_PARAMETER;
    if (reader->state == ReaderState::NotStarted) {
        DWORD error = StartReading(*reader, subtree, filter);
        if (error != ERROR_SUCCESS)
            return error;
    }
    if (event) {
        std::lock_guard<std::mutex> holdEvent(event->mutex);
        event->signalled = false;
        event->hook = reader;
    }
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    reader->reading = overlapped;
    reader->readBuffer = static_cast<unsigned char*>(buffer);
    reader->readCapacity = bufferBytes;
    reader->readEvent = std::move(event);
    CompleteFromQueue(*reader);
    return ERROR_SUCCESS;
}

bool ChangeReaderResult(ChangeReader& reader, const OVERLAPPED& overlapped, DWORD* status, DWORD* bytes)
{
    std::lock_guard<std::mutex> hold(reader.mutex);
    if (overlapped.Internal == STATUS_PENDING)
        return false;
    *status = (DWORD)overlapped.Internal;
    *bytes = (DWORD)overlapped.InternalHigh;
    return true;
}

void ChangeReaderCancel(ChangeReader& reader)
{
    std::lock_guard<std::mutex> hold(reader.mutex);
    if (reader.reading != nullptr)
        CompleteRead(reader, ERROR_OPERATION_ABORTED, 0);
}

void ChangeReaderStop(ChangeReader& reader)
{
    {
        std::lock_guard<std::mutex> hold(reader.mutex);
        reader.state = ReaderState::Stopped;
        // A thread reading the changes while it waits is woken by that.
        if (reader.reading != nullptr)
            CompleteRead(reader, ERROR_OPERATION_ABORTED, 0);
    }
    if (reader.notifier.joinable()) {
        SignalEventFd(reader.notifierWake.Get());
        reader.notifier.join();
    }
}
