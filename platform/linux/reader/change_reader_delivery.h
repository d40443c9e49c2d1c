// The reader's state and its delivery: what any role does once it holds
// the kernel's queue (read it, translate, settle the source, hand the
// records over, complete the outstanding read). change_reader.cpp holds the
// roles and the calls; its top comment states the states and the lock order.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "change_source.h"
#include "record_queue.h"
#include "unique_fd.h"
#include "waitable.h"

// Who reads the kernel's queue.
enum class ReaderState {
    NotStarted,    // no read was issued yet
    NotifierReads, // the notifier polls it
    WaiterReads,   // a waiting thread polls it; the notifier sleeps
    WaiterAway,    // the waiting thread left; the hand-back timer runs
    Stopped,       // the handle is closed: nobody reads it any more
};

struct ChangeReader : WaitHook {
    ChangeReader(UniqueFd fd, ChangeSourceKinds kindsToTry) : directory(std::move(fd)), kinds(kindsToTry) {}
    ~ChangeReader() override;
    bool Wait(Waitable& event, DWORD milliseconds, DWORD* result) override;
    void Signalled(Waitable& event) override;

    const UniqueFd directory;
    const ChangeSourceKinds kinds;
    PathExclusion exclusion; // set before the first read, under `mutex`
    // Set by the first read, before the notifier starts.
    const ChangeSourceKind* kind = nullptr;
    ChangeSource* source = nullptr;
    int kernelFd = -1; // read
    int pollFd = -1;   // polled: kernelFd, or one that wakes for it too
    UniqueFd notifierWake; // eventfd: a waiting thread came, or the reader stops
    UniqueFd waiterWake;   // eventfd: the waiting thread's event was signalled
    UniqueFd handbackTimer;
    std::thread notifier;

    std::mutex sourceMutex; // held over the source and while reading the kernel's queue
    std::vector<unsigned char> kernelBytes;
    RecordQueue translated; // translated, not yet handed to `queue`
    // The source translated events since the kernel's queue was last found
    // empty: it is owed its `drained` call.
    bool drainOwed = false;

    std::mutex mutex; // guards the fields below and the reader's OVERLAPPED
    ReaderState state = ReaderState::NotStarted;
    RecordQueue queue; // waiting for a read
    LPOVERLAPPED reading = nullptr;
    unsigned char* readBuffer = nullptr;
    DWORD readCapacity = 0;
    std::shared_ptr<Waitable> readEvent;

    // Guarded by the mutex of the read's event: the thread waiting on it,
    // and whether a signal from another thread has written to waiterWake.
    std::thread::id waiter;
    bool waiterWoken = false;
};

// With the mutex held: ends the outstanding read with `status` and signals
// its event. After this the layer never touches the reader's OVERLAPPED or
// buffer again.
void CompleteRead(ChangeReader& reader, DWORD status, size_t bytes);
// With the mutex held: completes the outstanding read from the queue if
// anything waits there. True when it did.
bool CompleteFromQueue(ChangeReader& reader);
// With sourceMutex held: how long poll may sleep before the source's
// deadline, -1 for ever.
int SourcePollTimeout(const ChangeReader& reader);
// With sourceMutex held, once the kernel's queue was found empty: settles
// what waited for a deadline now passed, and drains the source once nothing
// waits.
void KernelQueueDrained(ChangeReader& reader);
// With sourceMutex held: reads and translates what the kernel's queue
// holds. With `untilDelivered` (a waiting thread) it stops at the first
// batch that completes the read and leaves the rest, and the drain, owed.
void ReadKernelQueue(ChangeReader& reader, bool untilDelivered);
