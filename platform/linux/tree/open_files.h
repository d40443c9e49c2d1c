// What the layer asks of a file it holds open, whatever its name now.
#pragma once

#include <string>

// "/proc/self/fd/N" and then `below`: a path that reaches the file open as
// `fd` (or, with "/..", its parent) without reading any name of its own.
struct ProcFdPath {
    char text[64];
};
ProcFdPath ProcPathOf(int fd, const char* below = "");

// The path of the file open as `fd`, as the kernel last knew it; empty when
// it cannot tell.
std::string PathOfOpenFile(int fd);

// True when the directory open as `fd` has been deleted: it has no name left.
bool OpenDirectoryDeleted(int fd);
