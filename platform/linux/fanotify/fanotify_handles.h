// File handles, the key by which the kernel names each directory of an
// event: made from open directories, opened again through the marked file
// system they belong to, and climbed one step at a time through "..".
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "fanotify_marks.h"
#include "unique_fd.h"

namespace fanotify {

// The handle of the directory at `path` under `dirFd` ("" for dirFd itself),
// as the kernel reports it: the file system's id, then the file_handle's
// type and bytes.
bool HandleOf(int dirFd, const char* path, std::string* key);
UniqueFd OpenHandle(const FileSystemMarks& marks, const std::string& handle,
                    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC);
// True when the object `handle` is gone: no name leads to it any more.
bool ObjectGone(const FileSystemMarks& marks, const std::string& handle);
// One step up from the directory open as `fd`: the parent open, its handle,
// and the directory's own status (for NameIn). An invalid descriptor at the
// top of the file system (*top) or on failure.
UniqueFd ClimbOne(int fd, std::string* parentHandle, struct stat* here, bool* top);
// The name under which the directory `child` stands in the directory open
// as `parentFd`.
bool NameIn(int parentFd, const struct stat& child, std::string* name);

} // namespace fanotify
