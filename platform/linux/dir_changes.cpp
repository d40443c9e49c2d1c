// Directory handles and asynchronous change reads.
//
// The first read sets up the watch on the caller's thread, so that a refusal
// is that read's failure. From then on a notifier thread per handle waits on
// inotify, translates what it reads and completes the outstanding read the
// moment a record is there: nothing polls between kernel and event.
//
// Only one thread waits on inotify at a time. A thread that waits on the
// event of the outstanding read takes inotify over for as long as it waits
// and completes the read itself, which spares a thread switch between the
// kernel's event and the caller. When that thread returns, a timer starts:
// a caller that comes back to wait within HANDBACK_DELAY_MS keeps inotify,
// so the notifier is not woken beside it on every change; one that stays
// away longer (a stalled terminal) has the notifier take inotify back and
// drain it into the bounded queue.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "inotify_tree.h"
#include "objects.h"

namespace {

const ULONG_PTR READ_PENDING = 0x103;
const size_t EVENT_BUFFER_BYTES = 256 * 1024;
// How long the first half of a move waits for its second half once inotify
// has nothing more; only then is it taken for a move out of the tree.
const int MOVE_PAIR_WAIT_MS = 10;
// Far below the time a fast writer needs to fill inotify's queue (16,384
// events by default).
const long HANDBACK_DELAY_MS = 10;

struct DirectoryObject : LayerObject {
    DirectoryObject() : LayerObject(ObjectKind::Directory) {}
    int fd = -1;
    int wakeFd = -1;       // the notifier's: a waiter came or left, or closing
    int waiterWakeFd = -1; // a waiting thread's: its event was signalled
    int handbackFd = -1;   // timer: the waiting thread has been away too long
    std::thread notifier;

    // Held while reading inotify and translating, and over the tree's state.
    std::mutex treeMutex;
    std::vector<unsigned char> events;
    RecordQueue staged;
    bool settleOwed = false; // read since inotify was last found empty

    std::mutex mutex; // guards everything below and the reader's OVERLAPPED
    WatchTree* tree = nullptr; // set before the first read, cleared on close
    RecordQueue queue;
    bool stopping = false;
    bool waiterPolling = false; // a waiting thread has inotify
    bool waiterInside = false;  // and still uses the descriptors
    bool notifierPolling = false; // the notifier waits on inotify
    bool handbackArmed = false;
    std::condition_variable waiterLeft;
    LPOVERLAPPED reading = nullptr;
    unsigned char* readBuffer = nullptr;
    DWORD readCapacity = 0;
    std::shared_ptr<WaitableObject> readEvent;
};

DWORD OpenError(int error, const char* path)
{
    switch (error) {
    case ENOENT: {
        // Windows tells a missing last component from a missing path.
        std::string parent(path);
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        size_t slash = parent.rfind('/');
        parent = slash == std::string::npos ? "." : parent.substr(0, slash == 0 ? 1 : slash);
        struct stat status;
        bool parentIsDirectory = stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        return parentIsDirectory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

// Ends the outstanding read with `status` and signals its event. After
// this the layer never touches the reader's OVERLAPPED or buffer again.
void CompleteRead(DirectoryObject& directory, DWORD status, size_t bytes)
{
    LPOVERLAPPED overlapped = directory.reading;
    overlapped->InternalHigh = bytes;
    overlapped->Internal = status;
    std::shared_ptr<WaitableObject> event = std::move(directory.readEvent);
    directory.reading = nullptr;
    directory.readBuffer = nullptr;
    if (event)
        SignalWaitable(*event);
}

// With the mutex held: completes the outstanding read if anything waits.
// True when it did.
bool DeliverPending(DirectoryObject& directory)
{
    if (directory.reading == nullptr || RecordQueueEmpty(directory.queue))
        return false;
    size_t written = 0;
    switch (RecordQueueTake(directory.queue, directory.readBuffer, directory.readCapacity, &written)) {
    case TakeResult::Records:
        CompleteRead(directory, ERROR_SUCCESS, written);
        break;
    case TakeResult::Overflow:
        CompleteRead(directory, ERROR_SUCCESS, 0);
        break;
    case TakeResult::RootGone:
        CompleteRead(directory, ERROR_ACCESS_DENIED, 0);
        break;
    }
    return true;
}

// With the tree's mutex held: hands the staged records to the reader.
bool Publish(DirectoryObject& directory)
{
    if (RecordQueueEmpty(directory.staged))
        return false;
    std::lock_guard<std::mutex> hold(directory.mutex);
    RecordQueueSplice(directory.queue, directory.staged);
    return DeliverPending(directory);
}

// With the tree's mutex held, once inotify's queue is empty or the second
// half of a move is overdue.
void Settle(DirectoryObject& directory)
{
    WatchTreeQueueDrained(directory.tree, directory.staged);
    directory.settleOwed = false;
    Publish(directory);
}

// With the tree's mutex held: reads and translates what inotify has. A
// waiting thread stops at the first batch that completes its read and
// leaves the rest to the notifier, which settles once inotify is empty.
void TakeEvents(DirectoryObject& directory, bool untilDelivered)
{
    int fd = WatchTreeEventFd(directory.tree);
    for (;;) {
        auto readAt = std::chrono::steady_clock::now();
        ssize_t got = read(fd, directory.events.data(), directory.events.size());
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            break;
        }
        WatchTreeTranslate(directory.tree, directory.events.data(), (size_t)got, directory.staged);
        // While changes keep coming, a move out of the tree still ends.
        WatchTreeExpireMoves(directory.tree, readAt - std::chrono::milliseconds(MOVE_PAIR_WAIT_MS),
                             directory.staged);
        directory.settleOwed = true;
        if (Publish(directory) && untilDelivered)
            return;
    }
    if (!WatchTreeMoveWaiting(directory.tree))
        Settle(directory);
}

void Kick(int fd)
{
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void Unkick(int fd)
{
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
}

void SetHandbackTimer(int fd, long milliseconds)
{
    itimerspec when = {};
    when.it_value.tv_sec = milliseconds / 1000;
    when.it_value.tv_nsec = milliseconds % 1000 * 1000000;
    timerfd_settime(fd, 0, &when, nullptr);
}

void RunNotifier(DirectoryObject* directory)
{
    WatchTreeOwnThread();
    pollfd sources[3] = {{directory->wakeFd, POLLIN, 0},
                         {directory->handbackFd, POLLIN, 0},
                         {WatchTreeEventFd(directory->tree), POLLIN, 0}};
    bool waiterHadIt = false;
    for (;;) {
        bool waiter;
        {
            std::lock_guard<std::mutex> hold(directory->mutex);
            if (directory->stopping)
                return;
            waiter = directory->waiterPolling;
            directory->notifierPolling = !waiter;
        }
        int timeout = -1;
        if (!waiter) {
            std::lock_guard<std::mutex> holdTree(directory->treeMutex);
            // What came after the waiter's batch, and the settling it left.
            if (waiterHadIt || directory->settleOwed)
                TakeEvents(*directory, false);
            if (WatchTreeMoveWaiting(directory->tree))
                timeout = MOVE_PAIR_WAIT_MS;
        }
        waiterHadIt = waiter;
        int ready = poll(sources, waiter ? 2 : 3, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return;
        if (sources[0].revents & POLLIN)
            Unkick(directory->wakeFd);
        if (sources[1].revents & POLLIN)
            Unkick(directory->handbackFd);
        if (waiter)
            continue;
        std::lock_guard<std::mutex> holdTree(directory->treeMutex);
        if (ready == 0)
            Settle(*directory);
        else if (sources[2].revents & POLLIN)
            TakeEvents(*directory, false);
    }
}

std::shared_ptr<DirectoryObject> FindDirectory(HANDLE handle)
{
    return std::static_pointer_cast<DirectoryObject>(FindObject(handle, ObjectKind::Directory));
}

// The walk runs on a thread of its own, so that it can move that thread's
// working directory freely; the caller's is never touched.
WatchTree* CreateTree(int fd, BOOL subtree, DWORD filter, DWORD* error)
{
    WatchTree* tree = nullptr;
    std::thread walker;
    try {
        walker = std::thread([&] {
            WatchTreeOwnThread();
            tree = WatchTreeCreate(fd, subtree, filter, error);
        });
    } catch (const std::system_error&) {
        return WatchTreeCreate(fd, subtree, filter, error);
    }
    walker.join();
    return tree;
}

// With the mutex held: the first read starts watching.
bool StartWatching(DirectoryObject& directory, BOOL subtree, DWORD filter)
{
    struct stat status;
    if (fstat(directory.fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    WatchTree* tree = CreateTree(directory.fd, subtree, filter, &error);
    if (tree == nullptr) {
        SetLastError(error);
        return false;
    }
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int waiterWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int handbackFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    DWORD failure = wakeFd < 0 || waiterWakeFd < 0 || handbackFd < 0 ? ERROR_TOO_MANY_OPEN_FILES : ERROR_SUCCESS;
    if (failure == ERROR_SUCCESS) {
        try {
            directory.events.resize(EVENT_BUFFER_BYTES);
            directory.tree = tree;
            directory.wakeFd = wakeFd;
            directory.waiterWakeFd = waiterWakeFd;
            directory.handbackFd = handbackFd;
            directory.notifier = std::thread(RunNotifier, &directory);
            return true;
        } catch (...) {
            failure = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    directory.tree = nullptr;
    directory.wakeFd = directory.waiterWakeFd = directory.handbackFd = -1;
    for (int fd : {wakeFd, waiterWakeFd, handbackFd}) {
        if (fd >= 0)
            close(fd);
    }
    WatchTreeDestroy(tree);
    SetLastError(failure);
    return false;
}

// With the event's mutex held: empties the waiter's descriptor.
void TakeWake(DirectoryObject& directory, WaitableObject& event)
{
    if (event.pollWoken)
        Unkick(directory.waiterWakeFd);
    event.pollWoken = false;
}

} // namespace

bool WaitReadingChanges(LayerObject& object, WaitableObject& event, DWORD milliseconds, DWORD* result)
{
    DirectoryObject& directory = static_cast<DirectoryObject&>(object);
    bool kickNotifier;
    bool stopTimer;
    {
        std::lock_guard<std::mutex> hold(directory.mutex);
        if (directory.stopping || directory.waiterInside || directory.readEvent.get() != &event)
            return false;
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        if (event.signalled)
            return false;
        event.pollWakeFd = directory.waiterWakeFd;
        event.poller = std::this_thread::get_id();
        event.pollWoken = false;
        directory.waiterPolling = directory.waiterInside = true;
        kickNotifier = directory.notifierPolling;
        stopTimer = directory.handbackArmed;
        directory.handbackArmed = false;
    }
    // Off the path of any change: the notifier lets go of inotify.
    if (kickNotifier)
        Kick(directory.wakeFd);
    if (stopTimer)
        SetHandbackTimer(directory.handbackFd, 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    pollfd sources[2] = {{directory.waiterWakeFd, POLLIN, 0}, {WatchTreeEventFd(directory.tree), POLLIN, 0}};
    bool signalled = false;
    bool failed = false;
    {
        // What the last wait read past but never found empty: settle it
        // now, while nothing is waiting on this thread's output.
        std::lock_guard<std::mutex> holdTree(directory.treeMutex);
        if (directory.settleOwed)
            TakeEvents(directory, true);
    }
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
        bool moveWaiting;
        {
            std::lock_guard<std::mutex> holdTree(directory.treeMutex);
            moveWaiting = WatchTreeMoveWaiting(directory.tree);
        }
        if (moveWaiting && (timeout < 0 || timeout > MOVE_PAIR_WAIT_MS))
            timeout = MOVE_PAIR_WAIT_MS;
        int ready = poll(sources, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        if (ready > 0 && (sources[1].revents & POLLIN)) {
            std::lock_guard<std::mutex> holdTree(directory.treeMutex);
            TakeEvents(directory, true);
        } else if (ready == 0 && moveWaiting) {
            std::lock_guard<std::mutex> holdTree(directory.treeMutex);
            Settle(directory);
        }
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        if (sources[0].revents & POLLIN)
            TakeWake(directory, event);
        signalled = event.signalled;
    }

    {
        std::lock_guard<std::mutex> holdEvent(event.mutex);
        TakeWake(directory, event);
        event.pollWakeFd = -1;
        event.poller = std::thread::id();
        *result = event.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        if (event.signalled && !event.manualReset)
            event.signalled = false;
    }
    {
        std::lock_guard<std::mutex> hold(directory.mutex);
        directory.waiterPolling = false;
        directory.handbackArmed = true;
    }
    // Unless this thread is soon back, the notifier takes inotify back.
    SetHandbackTimer(directory.handbackFd, HANDBACK_DELAY_MS);
    {
        std::lock_guard<std::mutex> hold(directory.mutex);
        directory.waiterInside = false;
    }
    directory.waiterLeft.notify_all();
    return !failed || *result == WAIT_OBJECT_0;
}

void CloseDirectory(LayerObject& object)
{
    DirectoryObject& directory = static_cast<DirectoryObject&>(object);
    {
        std::unique_lock<std::mutex> hold(directory.mutex);
        directory.stopping = true;
        if (directory.reading != nullptr)
            CompleteRead(directory, ERROR_OPERATION_ABORTED, 0);
        // A thread reading the changes while it waits is woken by that.
        directory.waiterLeft.wait(hold, [&] { return !directory.waiterInside; });
    }
    if (directory.notifier.joinable()) {
        Kick(directory.wakeFd);
        directory.notifier.join();
    }
    WatchTreeDestroy(directory.tree);
    directory.tree = nullptr;
    for (int fd : {directory.wakeFd, directory.waiterWakeFd, directory.handbackFd, directory.fd}) {
        if (fd >= 0)
            close(fd);
    }
    directory.wakeFd = directory.waiterWakeFd = directory.handbackFd = directory.fd = -1;
}

HANDLE CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE templateFile)
{
    if (disposition != OPEN_EXISTING || templateFile != NULL || path == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (path[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking, so that naming a FIFO cannot hang the open.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    auto directory = std::make_shared<DirectoryObject>();
    directory->fd = fd;
    return RegisterObject(std::move(directory));
}

BOOL ReadDirectoryChangesW(HANDLE handle, LPVOID buffer, DWORD bufferBytes, BOOL watchSubtree, DWORD filter,
                           LPDWORD, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    std::shared_ptr<DirectoryObject> directory = FindDirectory(handle);
    if (!directory)
        return FALSE;
    if (overlapped == NULL || completionRoutine != NULL || buffer == NULL || filter == 0 ||
        bufferBytes < sizeof(FILE_NOTIFY_INFORMATION) || (uintptr_t)buffer % 4 != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<WaitableObject> event;
    if (overlapped->hEvent != NULL) {
        event = FindWaitable(overlapped->hEvent);
        if (!event)
            return FALSE;
    }

    std::lock_guard<std::mutex> hold(directory->mutex);
    if (directory->reading != nullptr || directory->stopping) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (directory->tree == nullptr && !StartWatching(*directory, watchSubtree, filter))
        return FALSE;
    if (event) {
        std::lock_guard<std::mutex> holdEvent(event->mutex);
        event->signalled = false;
        event->readOf = directory;
    }
    overlapped->Internal = READ_PENDING;
    overlapped->InternalHigh = 0;
    directory->reading = overlapped;
    directory->readBuffer = static_cast<unsigned char*>(buffer);
    directory->readCapacity = bufferBytes;
    directory->readEvent = std::move(event);
    DeliverPending(*directory);
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait)
{
    std::shared_ptr<DirectoryObject> directory = FindDirectory(handle);
    if (!directory)
        return FALSE;
    std::unique_lock<std::mutex> hold(directory->mutex);
    while (overlapped->Internal == READ_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = overlapped->hEvent;
        hold.unlock();
        if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED)
            return FALSE;
        hold.lock();
    }
    if (bytes != NULL)
        *bytes = (DWORD)overlapped->InternalHigh;
    if (overlapped->Internal != ERROR_SUCCESS) {
        SetLastError((DWORD)overlapped->Internal);
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE handle)
{
    std::shared_ptr<DirectoryObject> directory = FindDirectory(handle);
    if (!directory)
        return FALSE;
    std::lock_guard<std::mutex> hold(directory->mutex);
    if (directory->reading != nullptr)
        CompleteRead(*directory, ERROR_OPERATION_ABORTED, 0);
    return TRUE;
}
