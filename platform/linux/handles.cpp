// Handles, last error, events, waits and threads.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "objects.h"

namespace {

// Each thread keeps its own last error, so a failure recorded by FindObject or CloseHandle on one
// thread never shows up in GetLastError on another.
thread_local DWORD lastError = ERROR_SUCCESS;

std::mutex registryMutex;
// A handle is the address of its object, and this map holds the owning reference. A handle is
// valid only while it has an entry here.
std::unordered_map<HANDLE, std::shared_ptr<LayerObject>> registry;

// It is built with manual reset on, so once the routine returns, the end stays signalled for every
// waiter rather than being consumed by the first.
struct ThreadObject : WaitableObject {
    ThreadObject() : WaitableObject(ObjectKind::Thread, true) {}
    pthread_t thread{};
    _beginthreadex_proc_type start = nullptr;
    void* arg = nullptr;
};

// The parameter is a heap copy of the shared pointer made by _beginthreadex. Taking it over keeps
// the object alive even if CloseHandle runs before the routine ends.
void* RunThread(void* param)
{
    // The thread keeps its own reference until it has signalled its end.
    std::shared_ptr<ThreadObject>* self = static_cast<std::shared_ptr<ThreadObject>*>(param);
    std::shared_ptr<ThreadObject> thread = *self;
    delete self;
    thread->start(thread->arg);
    SignalWaitable(*thread);
    return nullptr;
}

// Raises the request to LAYER_MIN_STACK_SIZE, then rounds up to whole pages. With 4096-byte pages,
// a request of 10000 (if not below the minimum) becomes (10000+4095)/4096*4096 = 12288.
size_t StackSizeFor(unsigned requested)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t size = requested < LAYER_MIN_STACK_SIZE ? LAYER_MIN_STACK_SIZE : requested;
    return (size + page - 1) / page * page;
}

} // namespace

DWORD GetLastError(void)
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

HANDLE RegisterObject(std::shared_ptr<LayerObject> object)
{
    HANDLE handle = object.get();
    std::lock_guard<std::mutex> hold(registryMutex);
    registry.emplace(handle, std::move(object));
    return handle;
}

// The kind must match exactly, or the call fails with ERROR_INVALID_HANDLE. The returned reference
// keeps the object alive even if another thread closes the handle meanwhile.
std::shared_ptr<LayerObject> FindObject(HANDLE handle, ObjectKind kind)
{
    {
        std::lock_guard<std::mutex> hold(registryMutex);
        auto found = registry.find(handle);
        if (found != registry.end() && found->second->kind == kind)
            return found->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Every kind other than Directory is treated as a WaitableObject here.
std::shared_ptr<WaitableObject> FindWaitable(HANDLE handle)
{
    {
        std::lock_guard<std::mutex> hold(registryMutex);
        auto found = registry.find(handle);
        if (found != registry.end() && found->second->kind != ObjectKind::Directory)
            return std::static_pointer_cast<WaitableObject>(found->second);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Wakes every waiter on the condition variable. If a poll wake descriptor is set, it also writes
// one 8-byte count, but only once until pollWoken is cleared. The write is skipped when the
// signalling thread is the registered poller itself.
void SignalWaitable(WaitableObject& object)
{
    std::lock_guard<std::mutex> hold(object.mutex);
    object.signalled = true;
    object.changed.notify_all();
    if (object.pollWakeFd >= 0 && !object.pollWoken && object.poller != std::this_thread::get_id()) {
        uint64_t one = 1;
        ssize_t ignored = write(object.pollWakeFd, &one, sizeof one);
        (void)ignored;
        object.pollWoken = true;
    }
}

// The entry is removed under the registry lock, and the cleanup runs after the lock is released.
BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<LayerObject> object;
    {
        std::lock_guard<std::mutex> hold(registryMutex);
        auto found = registry.find(handle);
        if (found == registry.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(found->second);
        registry.erase(found);
    }
    if (object->kind == ObjectKind::Directory) {
        CloseDirectory(*object);
    } else if (object->kind == ObjectKind::Thread) {
        // An unfinished thread is detached rather than joined, so closing its handle never blocks
        // on the routine.
        ThreadObject& thread = static_cast<ThreadObject&>(*object);
        std::unique_lock<std::mutex> hold(thread.mutex);
        bool ended = thread.signalled;
        hold.unlock();
        // A thread that has finished its routine is about to exit: join it.
        if (ended)
            pthread_join(thread.thread, nullptr);
        else
            pthread_detach(thread.thread);
    }
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    // Named events are refused with ERROR_INVALID_PARAMETER.
    if (name != NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    auto event = std::make_shared<WaitableObject>(ObjectKind::Event, manualReset != FALSE);
    event->signalled = initialState != FALSE;
    return RegisterObject(std::move(event));
}

BOOL SetEvent(HANDLE handle)
{
    std::shared_ptr<LayerObject> event = FindObject(handle, ObjectKind::Event);
    if (!event)
        return FALSE;
    SignalWaitable(static_cast<WaitableObject&>(*event));
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    std::shared_ptr<LayerObject> event = FindObject(handle, ObjectKind::Event);
    if (!event)
        return FALSE;
    WaitableObject& waitable = static_cast<WaitableObject&>(*event);
    std::lock_guard<std::mutex> hold(waitable.mutex);
    waitable.signalled = false;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    std::shared_ptr<WaitableObject> object = FindWaitable(handle);
    if (!object)
        return WAIT_FAILED;
    // For an unsignalled event tied to a directory read through readOf, WaitReadingChanges may
    // settle the wait itself. If it does not, the plain condition wait below runs. A zero timeout
    // skips this step and only tests the flag once.
    if (milliseconds != 0 && object->kind == ObjectKind::Event) {
        std::unique_lock<std::mutex> hold(object->mutex);
        std::shared_ptr<LayerObject> directory = object->signalled ? nullptr : object->readOf.lock();
        hold.unlock();
        DWORD result;
        if (directory && WaitReadingChanges(*directory, *object, milliseconds, &result))
            return result;
    }
    std::unique_lock<std::mutex> hold(object->mutex);
    auto isSignalled = [&] { return object->signalled; };
    if (milliseconds == INFINITE)
        object->changed.wait(hold, isSignalled);
    else if (!object->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), isSignalled))
        return WAIT_TIMEOUT;
    // An auto-reset object is cleared by the waiter that saw it signalled, so that waiter consumes
    // the signal.
    if (!object->manualReset)
        object->signalled = false;
    return WAIT_OBJECT_0;
}

uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* arg, unsigned initFlags,
                         unsigned* threadId)
{
    // Only initFlags of 0 is accepted, so a thread always starts running at once.
    if (start == nullptr || initFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto thread = std::make_shared<ThreadObject>();
    thread->start = start;
    thread->arg = arg;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int failed = pthread_attr_setstacksize(&attributes, StackSizeFor(stackSize));
    // Ownership of this copy passes to RunThread. If creation fails, it is freed here instead.
    auto* param = new std::shared_ptr<ThreadObject>(thread);
    if (failed == 0)
        failed = pthread_create(&thread->thread, &attributes, RunThread, param);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete param;
        SetLastError(failed == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The reported ids come from a process-wide counter starting at 1, not from the pthread value.
    static std::atomic<unsigned> nextThreadId{1};
    if (threadId != nullptr)
        *threadId = nextThreadId++;
    return (uintptr_t)RegisterObject(std::move(thread));
}

// When maxChars is positive, it copies at most maxChars-1 characters and always terminates the
// result. With "abcdef" and 4 the result is "abc". A null src gives an empty string.
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxChars)
{
    if (dst == NULL || maxChars <= 0)
        return dst;
    int copied = 0;
    if (src != NULL) {
        while (copied < maxChars - 1 && src[copied] != '\0') {
            dst[copied] = src[copied];
            copied++;
        }
    }
    dst[copied] = '\0';
    return dst;
}
