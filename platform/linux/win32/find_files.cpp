// FindFirstFileW, FindNextFileW, FindClose: a directory's entries, or the
// one entry a path names, in WIN32_FIND_DATAW form. A listing keeps its
// directory open and reads it as the program asks, one entry a call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errno_table.h"
#include "objects.h"
#include "text.h"
#include "win32_layer.h"

namespace {

// Seconds from 1601-01-01, where FILETIME counts from, to 1970-01-01.
const long long EPOCH_DIFFERENCE = 11644473600LL;

struct Listing : LayerObject {
    std::mutex lock;
    DIR* directory = nullptr;  // null: the one entry was given already
    void Close() override
    {
        std::lock_guard<std::mutex> held(lock);
        if (directory != nullptr)
            closedir(directory);
        directory = nullptr;
    }
    ~Listing() override { Close(); }
};

FILETIME FileTimeOf(const struct timespec& time)
{
    unsigned long long ticks =
        (unsigned long long)(time.tv_sec + EPOCH_DIFFERENCE) * 10000000ULL + (unsigned long long)time.tv_nsec / 100;
    FILETIME converted;
    converted.dwLowDateTime = (DWORD)ticks;
    converted.dwHighDateTime = (DWORD)(ticks >> 32);
    return converted;
}

// Fills `data` for the entry `name` whose status is `status`; false when
// the name does not fit.
bool Fill(const char* name, const struct stat& status, WIN32_FIND_DATAW* data)
{
    std::vector<unsigned char> units;
    AppendUtf16(units, name, strlen(name));
    if (units.size() / 2 >= MAX_PATH)
        return false;
    memset(data, 0, sizeof *data);
    memcpy(data->cFileName, units.data(), units.size());
    if (S_ISDIR(status.st_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(status.st_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    else
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!S_ISDIR(status.st_mode)) {
        unsigned long long size = (unsigned long long)status.st_size;
        data->nFileSizeHigh = (DWORD)(size >> 32);
        data->nFileSizeLow = (DWORD)size;
    }
    data->ftCreationTime = FileTimeOf(status.st_ctim);
    data->ftLastAccessTime = FileTimeOf(status.st_atim);
    data->ftLastWriteTime = FileTimeOf(status.st_mtim);
    return true;
}

// The next entry of an open listing that can still be looked at.
bool NextEntry(DIR* directory, WIN32_FIND_DATAW* data)
{
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(directory);
        if (entry == nullptr) {
            SetLastError(errno == 0 ? ERROR_NO_MORE_FILES : Win32ErrorOf(errno, ErrnoUse::OpenPath));
            return false;
        }
        struct stat status;
        if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (Fill(entry->d_name, status, data))
            return true;
    }
}

// A missing path: its last component (2) or a way to it (3), as CreateFileA
// tells them apart.
DWORD MissingPathError(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat status;
    return stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                          : ERROR_PATH_NOT_FOUND;
}

} // namespace

HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data)
{
    if (path == nullptr || data == nullptr || path[0] == 0) {
        SetLastError(path != nullptr && data != nullptr ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    size_t units = 0;
    while (path[units] != 0)
        units++;
    std::string bytes = NameBytesOf(path, units);
    size_t slash = bytes.find_last_of('/');
    std::string last = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
    auto find = std::make_shared<Listing>();

    if (last == "*") {
        std::string directory = slash == std::string::npos ? "." : bytes.substr(0, slash == 0 ? 1 : slash);
        find->directory = opendir(directory.c_str());
        if (find->directory == nullptr) {
            // A listing of a missing directory misses a way to its entries.
            SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorOf(errno, ErrnoUse::OpenPath));
            return INVALID_HANDLE_VALUE;
        }
        // "." is always there, so a listing has a first entry.
        if (!NextEntry(find->directory, data))
            return INVALID_HANDLE_VALUE;
        return RegisterObject(find);
    }
    if (last.find_first_of("*?") != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat status;
    if (lstat(bytes.c_str(), &status) != 0) {
        SetLastError(errno == ENOENT ? MissingPathError(bytes) : Win32ErrorOf(errno, ErrnoUse::OpenPath));
        return INVALID_HANDLE_VALUE;
    }
    std::string name = last.empty() ? bytes : last;
    if (!Fill(name.c_str(), status, data)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    return RegisterObject(find);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data)
{
    std::shared_ptr<Listing> find = FindObject<Listing>(handle);
    if (!find)
        return FALSE;
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> held(find->lock);
    if (find->directory == nullptr) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return NextEntry(find->directory, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE handle)
{
    if (!FindObject<Listing>(handle))
        return FALSE;
    return CloseHandle(handle);
}
