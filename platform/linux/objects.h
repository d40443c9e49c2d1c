// Kernel objects of the layer: what a HANDLE stands for, shared between the
// layer's files and never seen by the program.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "win32_layer.h"

enum class ObjectKind { Event, Thread, Directory };

struct LayerObject {
    explicit LayerObject(ObjectKind k) : kind(k) {}
    virtual ~LayerObject() = default;
    const ObjectKind kind;
};

// Events and threads: both are waited on until signalled.
struct WaitableObject : LayerObject {
    explicit WaitableObject(ObjectKind k, bool manual) : LayerObject(k), manualReset(manual) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    const bool manualReset;
    // The directory whose read last took this event: a thread waiting on
    // the event while that read is outstanding reads the changes itself.
    std::weak_ptr<LayerObject> readOf;
    // Such a waiter sleeps in poll: a signal from any other thread writes
    // to this descriptor to wake it.
    int pollWakeFd = -1;
    std::thread::id poller;
    bool pollWoken = false;
};


// Registers a new object and returns its handle.
HANDLE RegisterObject(std::shared_ptr<LayerObject> object);
// The object behind a handle, if it is one of ours of that kind; otherwise
// null with ERROR_INVALID_HANDLE set.
std::shared_ptr<LayerObject> FindObject(HANDLE handle, ObjectKind kind);
std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle);

void SignalWaitable(WaitableObject& object);

// Defined with the directory change reads: ends the handle's watching.
void CloseDirectory(LayerObject& directory);
// Waits on `event` while the read of `directory` that signals it is
// outstanding, reading the changes on the calling thread. False when that
// read is not outstanding or another thread already waits so: the caller
// then waits as on any event.
bool WaitReadingChanges(LayerObject& directory, WaitableObject& event, DWORD milliseconds, DWORD* result);
