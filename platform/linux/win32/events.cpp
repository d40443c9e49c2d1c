// Events, and waits on events and threads.
#include <chrono>

#include "waitable.h"

namespace {

struct EventObject : Waitable {
    explicit EventObject(bool manual) : Waitable(manual) {}
};

} // namespace

void SignalWaitable(Waitable& object)
{
    // Released after the mutex: the hook may hold the last reference to
    // what installed it.
    std::shared_ptr<WaitHook> hook;
    // The hook runs under the object's mutex.
    std::lock_guard<std::mutex> hold(object.mutex);
    object.signalled = true;
    // Every waiter wakes. For an auto-reset event, the first to relock clears signalled, and the
    // rest find it false and sleep again.
    object.changed.notify_all();
    hook = object.hook.lock();
    if (hook)
        hook->Signalled(object);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    // Named events are refused.
    if (name != NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto event = std::make_shared<EventObject>(manualReset != FALSE);
    event->signalled = initialState != FALSE;
    return RegisterObject(std::move(event));
}

BOOL SetEvent(HANDLE handle)
{
    std::shared_ptr<EventObject> event = FindObject<EventObject>(handle);
    if (!event)
        return FALSE;
    SignalWaitable(*event);
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    std::shared_ptr<EventObject> event = FindObject<EventObject>(handle);
    if (!event)
        return FALSE;
    std::lock_guard<std::mutex> hold(event->mutex);
    // No notify, since no waiter waits for the reset state.
    event->signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    std::shared_ptr<Waitable> object = FindObject<Waitable>(handle);
    if (!object)
        return WAIT_FAILED;
    // A zero timeout only polls, and never consults the hook.
    if (milliseconds != 0) {
        std::unique_lock<std::mutex> hold(object->mutex);
        // The hook is asked only while unsignalled, and the mutex is released before its Wait
        // runs. If Wait returns false, the condition-variable wait below takes over.
        std::shared_ptr<WaitHook> hook = object->signalled ? nullptr : object->hook.lock();
        hold.unlock();
        DWORD result;
        if (hook && hook->Wait(*object, milliseconds, &result))
            return result;
    }
    std::unique_lock<std::mutex> hold(object->mutex);
    auto isSignalled = [&] { return object->signalled; };
    if (milliseconds == INFINITE)
        object->changed.wait(hold, isSignalled);
    else if (!object->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), isSignalled))
        return WAIT_TIMEOUT;
    // Cleared under the same lock that saw it set, so each signal releases one waiter of an
    // auto-reset event.
    if (!object->manualReset)
        object->signalled = false;
    return WAIT_OBJECT_0;
}
