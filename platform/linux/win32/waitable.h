// Objects a thread waits on until they are signalled: events and threads.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "objects.h"

struct Waitable;

// Serves waits on an event in a way of its own: installed on the event by
// what will signal it (a change read, which then reads the kernel's changes
// on the waiting thread).
struct WaitHook {
    virtual ~WaitHook() = default;
    // Waits on `event` for up to `milliseconds`. False when it cannot serve
    // this wait: the caller then waits as on any event.
    virtual bool Wait(Waitable& event, DWORD milliseconds, DWORD* result) = 0;
    // `event` was signalled by the calling thread; called with the event's
    // mutex held.
    virtual void Signalled(Waitable& event) = 0;
};

struct Waitable : LayerObject {
    explicit Waitable(bool manual) : manualReset(manual) {}
    std::mutex mutex; // guards the fields below
    std::condition_variable changed;
    bool signalled = false;
    const bool manualReset;
    std::weak_ptr<WaitHook> hook;
};

// Signals `object`: wakes its waiters, and tells its hook.
void SignalWaitable(Waitable& object);
