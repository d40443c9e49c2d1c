// The mount table as the source needs it: the mounts a path lookup can
// reach below a directory, each with its file system's device, the
// directory of that file system it shows and its type.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fanotify {

struct MountLine {
    int id = -1;
    int parent = -1;
    dev_t device = 0;
    std::string root; // the directory of its file system shown there: "/" unless a bind
    std::string path;
    std::string type;
};

// The mounts of `table` (the text of /proc/self/mountinfo) below `top`
// ("" for every one), in the table's order: only those a lookup of their
// path reaches (not one covered by a mount stacked at its place or at a
// place above it), and neither the pseudo file systems that tell of no
// change nor what is mounted on them.
std::vector<MountLine> VisibleMountsBelow(const std::string& table, const std::string& top);

// The same, read from this process's own table; false when it cannot be read.
bool ReadVisibleMountsBelow(const std::string& top, std::vector<MountLine>* mounts);

} // namespace fanotify
