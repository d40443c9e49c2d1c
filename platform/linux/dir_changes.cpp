// Directory handles and asynchronous change reads.
//
// The first read sets up the watch on the caller's thread, so that a refusal
// is that read's failure. From then on a notifier thread per handle waits on
// inotify, translates what it reads and completes the outstanding read the
// moment a record is there: nothing polls between kernel and event.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

struct DirectoryObject : LayerObject {
    DirectoryObject() : LayerObject(ObjectKind::Directory) {}
    int fd = -1;
    int wakeFd = -1;
    std::thread notifier;

    std::mutex mutex; // guards everything below and the reader's OVERLAPPED
    WatchTree* tree = nullptr;
    RecordQueue queue;
    bool stopping = false;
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
void DeliverPending(DirectoryObject& directory)
{
    if (directory.reading == nullptr || RecordQueueEmpty(directory.queue))
        return;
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
}

void Publish(DirectoryObject& directory, RecordQueue& staged)
{
    if (RecordQueueEmpty(staged))
        return;
    std::lock_guard<std::mutex> hold(directory.mutex);
    RecordQueueSplice(directory.queue, staged);
    DeliverPending(directory);
}

void RunNotifier(DirectoryObject* directory)
{
    WatchTreeOwnThread();
    WatchTree* tree = directory->tree;
    std::vector<unsigned char> events(EVENT_BUFFER_BYTES);
    RecordQueue staged;
    pollfd sources[2] = {{WatchTreeEventFd(tree), POLLIN, 0}, {directory->wakeFd, POLLIN, 0}};
    for (;;) {
        int timeout = WatchTreeMoveWaiting(tree) ? MOVE_PAIR_WAIT_MS : -1;
        int ready = poll(sources, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (sources[1].revents & POLLIN))
            return;
        if (ready == 0) {
            WatchTreeQueueDrained(tree, staged);
            Publish(*directory, staged);
            continue;
        }
        for (;;) {
            ssize_t got = read(sources[0].fd, events.data(), events.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                break;
            }
            WatchTreeTranslate(tree, events.data(), (size_t)got, staged);
            Publish(*directory, staged);
        }
        if (!WatchTreeMoveWaiting(tree)) {
            WatchTreeQueueDrained(tree, staged);
            Publish(*directory, staged);
        }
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
    if (wakeFd < 0) {
        WatchTreeDestroy(tree);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    directory.tree = tree;
    directory.wakeFd = wakeFd;
    try {
        directory.notifier = std::thread(RunNotifier, &directory);
    } catch (...) {
        directory.tree = nullptr;
        directory.wakeFd = -1;
        close(wakeFd);
        WatchTreeDestroy(tree);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

} // namespace

void CloseDirectory(LayerObject& object)
{
    DirectoryObject& directory = static_cast<DirectoryObject&>(object);
    {
        std::lock_guard<std::mutex> hold(directory.mutex);
        directory.stopping = true;
        if (directory.reading != nullptr)
            CompleteRead(directory, ERROR_OPERATION_ABORTED, 0);
    }
    if (directory.notifier.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = write(directory.wakeFd, &one, sizeof one);
        (void)ignored;
        directory.notifier.join();
    }
    WatchTreeDestroy(directory.tree);
    directory.tree = nullptr;
    if (directory.wakeFd >= 0)
        close(directory.wakeFd);
    close(directory.fd);
    directory.wakeFd = directory.fd = -1;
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
