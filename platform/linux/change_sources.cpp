#include "change_sources.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "directory_walk.h"
#include "fanotify_kind.h"
#include "fanotify_mountinfo.h"
#include "inotify_kind.h"
#include "open_files.h"
#include "per_mount_kind.h"

namespace {

// Below this many directories inotify's start walks the tree in a few
// milliseconds and its watches hold little kernel memory, while a
// whole-file-system mark makes every change elsewhere on the file system
// reach the program: a small tree on a busy file system is cheaper with a
// watch per directory. Past it, the instant start of the mark wins.
const int SMALL_TREE_DIRECTORIES = 1000;

// Counts the directories below the one walked, and stops past the bound.
struct SmallTreeCount final : WalkVisitor {
    int directories = 1; // the watched one
    bool small = true;

    void Listed(int, const char*, bool) override {}
    int Entered(int, const std::string&, int) override
    {
        if (++directories <= SMALL_TREE_DIRECTORIES)
            return 0;
        small = false;
        return STOP_WALK;
    }
};

// A mount below the tree asks for the marks, which follow mounts made and
// left, where inotify cannot.
bool SmallTreeWithoutMounts(int rootFd)
{
    std::string top = PathOfOpenFile(rootFd);
    std::vector<fanotify::MountLine> mounts;
    if (top.empty() || !fanotify::ReadVisibleMountsBelow(top, &mounts))
        return false;
    for (const fanotify::MountLine& mount : mounts) {
        if (mount.path != top)
            return false;
    }
    SmallTreeCount count;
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
// once where the process may, each mount a mark cannot place watched per
// directory; else a watch per directory.
const ChangeSourceKind* const KINDS[] = {&SMALL_TREE_SOURCE, &PER_MOUNT_SOURCE, &FANOTIFY_SOURCE, &INOTIFY_SOURCE,
                                         nullptr};

// The kinds a user may ask for by name: "fanotify" is the marks, whatever
// the tree's size, with inotify below the mounts they cannot place.
struct NamedKind {
    const char* name;
    const ChangeSourceKind* kind;
};
const NamedKind NAMED[] = {{"fanotify", &PER_MOUNT_SOURCE}, {"inotify", &INOTIFY_SOURCE}};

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
    for (const NamedKind& named : NAMED) {
        if (name != nullptr && strcmp(named.name, name) == 0)
            chosen[0] = named.kind;
    }
    return name == nullptr || chosen[0] != nullptr;
}
