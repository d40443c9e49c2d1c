#include "change_sources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "directory_walk.h"
#include "fanotify_kind.h"
#include "inotify_kind.h"

namespace {

// Below this many directories inotify's start walks the tree in a few
// milliseconds and its watches hold little kernel memory, while a
// whole-file-system mark makes every change elsewhere on the file system
// reach the program: a small tree on a busy file system is cheaper with a
// watch per directory. Past it, the instant start of the mark wins.
const int SMALL_TREE_DIRECTORIES = 1000;

// Counts the directories below the one walked, and stops past the bound or
// at a mount point: the mark follows mounts made and left, inotify cannot.
struct SmallTreeCount final : WalkVisitor {
    dev_t device = 0;
    int directories = 1; // the watched one
    bool small = true;

    void Listed(int, const char*, bool) override {}
    int Entered(int, const std::string&, int fd) override
    {
        struct stat status;
        if (++directories > SMALL_TREE_DIRECTORIES || fstat(fd, &status) != 0 || status.st_dev != device) {
            small = false;
            return STOP_WALK;
        }
        return 0;
    }
};

bool SmallTreeWithoutMounts(int rootFd)
{
    SmallTreeCount count;
    struct stat status;
    if (fstat(rootFd, &status) != 0)
        return false;
    count.device = status.st_dev;
    UniqueFd fd(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    std::vector<unsigned char> buffer;
    return fd.Valid() && WalkBelow(std::move(fd), 0, count, buffer) && count.small;
}

ChangeSource* StartForSmallTree(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error)
{
    if (subtree && !SmallTreeWithoutMounts(rootFd)) {
        *error = ERROR_SOURCE_CANNOT_PLACE;
        return nullptr;
    }
    return INOTIFY_SOURCE.start(rootFd, subtree, filter, exclusion, error);
}

// inotify, for a tree small enough and without mounts below; refused
// otherwise, so that the next kind is tried.
ChangeSourceKind SmallTreeSource()
{
    ChangeSourceKind kind = INOTIFY_SOURCE;
    kind.start = StartForSmallTree;
    return kind;
}

const ChangeSourceKind SMALL_TREE_SOURCE = SmallTreeSource();

// A small tree with a watch per directory; else the whole file system at
// once where the process may; else a watch per directory.
const ChangeSourceKind* const KINDS[] = {&SMALL_TREE_SOURCE, &FANOTIFY_SOURCE, &INOTIFY_SOURCE, nullptr};

// The kinds a user may ask for by name.
const ChangeSourceKind* const NAMED[] = {&FANOTIFY_SOURCE, &INOTIFY_SOURCE, nullptr};

// The kind asked for by name, as a list of its own; empty when none was.
const ChangeSourceKind* chosen[] = {nullptr, nullptr};

} // namespace

ChangeSourceKinds ChangeSourceKindsInUse()
{
    return chosen[0] != nullptr ? chosen : KINDS;
}

bool ChooseChangeSourceKind(const char* name)
{
    chosen[0] = nullptr;
    for (ChangeSourceKinds kind = NAMED; name != nullptr && *kind != nullptr; ++kind) {
        if (strcmp((*kind)->name, name) == 0)
            chosen[0] = *kind;
    }
    return name == nullptr || chosen[0] != nullptr;
}
