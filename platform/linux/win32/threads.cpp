// Threads: _beginthreadex, and a thread's handle signalled when its routine
// has returned.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "errno_table.h"
#include "waitable.h"

namespace {

struct ThreadObject : Waitable {
    // Manual reset: once the routine returns, the handle stays signalled for every wait.
    ThreadObject() : Waitable(true) {}
    pthread_t thread{};
    _beginthreadex_proc_type start = nullptr;
    void* arg = nullptr;

    void Close() override
    {
        // A thread signals only after its routine returns, so `signalled` tells whether it is
        // about to exit.
        std::unique_lock<std::mutex> hold(mutex);
        bool ended = signalled;
        hold.unlock();
        // A thread that has finished its routine is about to exit: join it.
        if (ended)
            pthread_join(thread, nullptr);
        else
            pthread_detach(thread);
    }
};

void* RunThread(void* param)
{
    // The thread keeps its own reference until it has signalled its end.
    std::shared_ptr<ThreadObject>* self = static_cast<std::shared_ptr<ThreadObject>*>(param);
    // The heap copy made by _beginthreadex is freed here, while this copy keeps the object alive
    // even if CloseHandle runs first.
    std::shared_ptr<ThreadObject> thread = *self;
    delete self;
    thread->start(thread->arg);
    SignalWaitable(*thread);
    return nullptr;
}

size_t StackSizeFor(unsigned requested)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t size = requested < LAYER_MIN_STACK_SIZE ? LAYER_MIN_STACK_SIZE : requested;
    // With 4096-byte pages, a request of 0 gives 131072, and 200000 rounds up to 49 pages, 200704.
    return (size + page - 1) / page * page;
}

} // namespace

uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* arg, unsigned initFlags,
                         unsigned* threadId)
{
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
    // Freed below when the thread could not start, otherwise by RunThread.
    auto* param = new std::shared_ptr<ThreadObject>(thread);
    if (failed == 0)
        failed = pthread_create(&thread->thread, &attributes, RunThread, param);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete param;
        SetLastError(Win32ErrorOf(failed, ErrnoUse::StartThread));
        return 0;
    }
    // Ids count up from 1 and are not the pthread ids.
    static std::atomic<unsigned> nextThreadId{1};
    if (threadId != nullptr)
        *threadId = nextThreadId++;
    // Registered only once the thread runs.
    return (uintptr_t)RegisterObject(std::move(thread));
}
