// File handles: made from open directories, opened again through the marked
// file system they belong to, and climbed one step at a time through "..",
// with the name found in the parent the step opened; and whether the object
// of a handle still has a name.
#include "fanotify_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

#include "directory_walk.h"

namespace fanotify {

namespace {

// A handle as the kernel reports it: the file system's id, then the
// file_handle's type and bytes.
std::string HandleKey(const __kernel_fsid_t& fsid, const file_handle& handle)
{
    std::string key = FsidKey(&fsid);
    key.append(reinterpret_cast<const char*>(&handle.handle_type), sizeof handle.handle_type);
    key.append(reinterpret_cast<const char*>(handle.f_handle), handle.handle_bytes);
    return key;
}

bool IsDotEntry(const char* name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

} // namespace

bool HandleOf(int dirFd, const char* path, std::string* key)
{
    struct {
        file_handle handle;
        unsigned char bytes[MAX_HANDLE_SZ];
    } buffer;
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mountId;
    int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (name_to_handle_at(dirFd, path, &buffer.handle, &mountId, flags) != 0)
        return false;
    struct statfs info;
    if (fstatfs(dirFd, &info) != 0)
        return false;
    __kernel_fsid_t fsid;
    memcpy(&fsid, &info.f_fsid, sizeof fsid);
    *key = HandleKey(fsid, buffer.handle);
    return true;
}

UniqueFd OpenHandle(const FileSystemMarks& marks, const std::string& handle, int flags)
{
    if (handle.size() < sizeof(__kernel_fsid_t) + sizeof(int))
        return UniqueFd();
    size_t bytes = handle.size() - sizeof(__kernel_fsid_t) - sizeof(int);
    int mountFd = -1;
    UniqueFd opened;
    if (bytes > MAX_HANDLE_SZ || !ReachFileSystem(marks, handle.substr(0, sizeof(__kernel_fsid_t)), &mountFd, &opened))
        return UniqueFd();
    struct {
        file_handle header;
        unsigned char bytes[MAX_HANDLE_SZ];
    } buffer;
    const char* raw = handle.data() + sizeof(__kernel_fsid_t);
    buffer.header.handle_bytes = (unsigned)bytes;
    memcpy(&buffer.header.handle_type, raw, sizeof(int));
    memcpy(buffer.header.f_handle, raw + sizeof(int), bytes);
    return UniqueFd(open_by_handle_at(mountFd, &buffer.header, flags));
}

// A removal folded into an earlier event of an object leaves nothing to open,
// or an object with no link left.
bool ObjectGone(const FileSystemMarks& marks, const std::string& handle)
{
    UniqueFd object = OpenHandle(marks, handle, O_PATH | O_CLOEXEC);
    struct stat status;
    return !object.Valid() || (fstat(object.Get(), &status) == 0 && status.st_nlink == 0);
}

UniqueFd ClimbOne(int fd, std::string* parentHandle, struct stat* here, bool* top)
{
    UniqueFd parent(openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    *top = false;
    if (!parent.Valid() || fstat(fd, here) != 0 || fstat(parent.Get(), &above) != 0)
        return UniqueFd();
    *top = here->st_ino == above.st_ino && here->st_dev == above.st_dev;
    bool ok = !*top && HandleOf(parent.Get(), "", parentHandle);
    return ok ? std::move(parent) : UniqueFd();
}

// The name under which the directory `child` stands in the directory open
// as `parentFd`, found by its inode; at a mount point the entry's own inode
// is the one covered, so every subdirectory is looked at then.
bool NameIn(int parentFd, const struct stat& child, std::string* name)
{
    UniqueFd fd(openat(parentFd, ".", OPEN_DIRECTORY_FLAGS));
    DIR* listing = fd.Valid() ? fdopendir(fd.Get()) : nullptr;
    if (listing == nullptr)
        return false;
    fd.Release(); // the listing owns it now
    bool found = false;
    for (int pass = 0; pass < 2 && !found; pass++) {
        rewinddir(listing);
        while (dirent* entry = readdir(listing)) {
            bool candidate = pass == 0 ? entry->d_ino == child.st_ino
                                       : entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
            struct stat status;
            if (candidate && !IsDotEntry(entry->d_name) &&
                fstatat(parentFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                status.st_ino == child.st_ino && status.st_dev == child.st_dev) {
                *name = entry->d_name;
                found = true;
                break;
            }
        }
    }
    closedir(listing);
    return found;
}

} // namespace fanotify
