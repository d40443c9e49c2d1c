/*
 * Reaches a held file through /proc/self/fd, asking its current path or whether it has been
 * deleted.
 */
#include "open_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

ProcFdPath ProcPathOf(int fd, const char* below)
{
    ProcFdPath path;
    snprintf(path.text, sizeof path.text, "/proc/self/fd/%d%s", fd, below);
    return path;
}

std::string PathOfOpenFile(int fd)
{
    std::string path(PATH_MAX, '\0');
    // readlink writes no NUL; the length sets the size.
    ssize_t length = readlink(ProcPathOf(fd).text, &path[0], path.size());
    if (length <= 0)
        return std::string();
    path.resize((size_t)length);
    return path;
}

bool OpenDirectoryDeleted(int fd)
{
    struct stat status;
    // A link count of 0 means no name is left.
    return fstat(fd, &status) == 0 && status.st_nlink == 0;
}
