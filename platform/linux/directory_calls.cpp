// The Win32 calls on directory handles: their arguments, their errors, and
// the handle object; the reader does the rest.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "change_reader.h"
#include "change_sources.h"
#include "errno_table.h"

namespace {

// What a trial start of a source asks for: everything.
const DWORD ALL_CHANGES = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

// The object behind each handle that CreateFileA returns. The other calls reach its reader through
// FindObject, and Close stops the reader.
struct DirectoryObject : LayerObject {
    std::shared_ptr<ChangeReader> reader;
    void Close() override { ChangeReaderStop(*reader); }
};

// Windows tells a missing last component from a missing way to it.
DWORD MissingPathError(const char* path)
{
    // Trailing slashes are trimmed first, but a lone '/' is kept. So "a/b/" becomes "a/b", its
    // last slash is at 1, and the parent is "a".
    std::string parent(path);
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    size_t slash = parent.rfind('/');
    // With no slash the parent is "." and with the slash at 0 it is "/". So "x" gives "." and "/x"
    // gives "/".
    parent = slash == std::string::npos ? "." : parent.substr(0, slash == 0 ? 1 : slash);
    struct stat status;
    // A parent that exists but is not a directory counts as a missing path, not a missing last
    // component.
    bool parentIsDirectory = stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    return parentIsDirectory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

} // namespace

// Only OPEN_EXISTING with no template is accepted, and the access, share and flag arguments are
// ignored. Any path that opens read-only becomes a handle whose descriptor is handed to a new
// change reader.
HANDLE CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE templateFile)
{
    if (disposition != OPEN_EXISTING || templateFile != NULL || path == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // An empty path is rejected with a path error before open is tried.
    if (path[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking, so that naming a FIFO cannot hang the open.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        // errno is saved at once because MissingPathError calls stat, which may overwrite it.
        int error = errno;
        SetLastError(error == ENOENT ? MissingPathError(path) : Win32ErrorOf(error, ErrnoUse::OpenPath));
        return INVALID_HANDLE_VALUE;
    }
    auto directory = std::make_shared<DirectoryObject>();
    // The reader takes the source kinds in use at the moment the handle is opened.
    directory->reader = ChangeReaderCreate(std::move(fd), ChangeSourceKindsInUse());
    return RegisterObject(std::move(directory));
}

// Accepts only overlapped reads without a completion routine. The buffer must hold at least one
// FILE_NOTIFY_INFORMATION and sit on a 4-byte boundary. The returned-bytes argument is ignored,
// and the outcome is fetched with GetOverlappedResult.
BOOL ReadDirectoryChangesW(HANDLE handle, LPVOID buffer, DWORD bufferBytes, BOOL watchSubtree, DWORD filter,
                           LPDWORD, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    std::shared_ptr<DirectoryObject> directory = FindObject<DirectoryObject>(handle);
    if (!directory)
        return FALSE;
    if (overlapped == NULL || completionRoutine != NULL || buffer == NULL || filter == 0 ||
        bufferBytes < sizeof(FILE_NOTIFY_INFORMATION) || (uintptr_t)buffer % 4 != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<Waitable> event;
    // A null hEvent issues the read with no event. A non-null hEvent that is not a known waitable
    // fails the call.
    if (overlapped->hEvent != NULL) {
        event = FindObject<Waitable>(overlapped->hEvent);
        if (!event)
            return FALSE;
    }
    DWORD error = ChangeReaderIssue(directory->reader, watchSubtree, filter, overlapped, buffer, bufferBytes,
                                    std::move(event));
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL SetChangeReadExclusion(HANDLE handle, bool (*excluded)(const void* context, const char* relativePath),
                            const void* context)
{
    std::shared_ptr<DirectoryObject> directory = FindObject<DirectoryObject>(handle);
    if (!directory)
        return FALSE;
    PathExclusion exclusion;
    exclusion.excluded = excluded;
    exclusion.context = context;
    DWORD error = ChangeReaderExclude(*directory->reader, exclusion);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// The kind is chosen first. When a directory is given and opens, one source is then started on
// that directory alone and stopped at once, so that a refusal shows up now rather than on a later
// read.
BOOL SetChangeSourceKind(LPCSTR kind, LPCSTR directory)
{
    if (!ChooseChangeSourceKind(kind)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UniqueFd fd(directory == NULL ? -1 : open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid())
        return TRUE;
    // Tried on the directory alone: the refusals come before any walk.
    const ChangeSourceKind* started = nullptr;
    DWORD error = ERROR_SUCCESS;
    ChangeSource* source = StartChangeSource(ChangeSourceKindsInUse(), fd.Get(), FALSE, ALL_CHANGES,
                                             PathExclusion(), &started, &error);
    if (source != nullptr) {
        started->stop(source);
        return TRUE;
    }
    // Only a refusal fails the call. Other start failures return TRUE, with the chosen kind left
    // in place.
    if (!ChangeSourceRefused(error))
        return TRUE;
    SetLastError(error);
    return FALSE;
}

// Polls the reader for this request's outcome. With wait set, it blocks on overlapped->hEvent
// between checks until the reader reports a result.
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait)
{
    std::shared_ptr<DirectoryObject> directory = FindObject<DirectoryObject>(handle);
    if (!directory)
        return FALSE;
    DWORD status;
    DWORD count;
    while (!ChangeReaderResult(*directory->reader, *overlapped, &status, &count)) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED)
            return FALSE;
    }
    // The byte count is stored even when the request ended in an error status.
    if (bytes != NULL)
        *bytes = count;
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

// Hands cancellation to the reader and returns TRUE for any known directory handle.
BOOL CancelIo(HANDLE handle)
{
    std::shared_ptr<DirectoryObject> directory = FindObject<DirectoryObject>(handle);
    if (!directory)
        return FALSE;
    ChangeReaderCancel(*directory->reader);
    return TRUE;
}
