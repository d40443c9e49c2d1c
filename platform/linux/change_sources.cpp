#include "change_sources.h"

#include <cstring>

#include "fanotify_kind.h"
#include "inotify_kind.h"
#include "per_mount_kind.h"

namespace {

// The whole file system at once where the process may, each mount a mark
// cannot place watched per directory; else a watch per directory. Asked for
// by name, fanotify alone refuses a tree with such a mount.
const ChangeSourceKind* const KINDS[] = {&PER_MOUNT_SOURCE, &FANOTIFY_SOURCE, &INOTIFY_SOURCE, nullptr};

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
    for (ChangeSourceKinds kind = KINDS; name != nullptr && *kind != nullptr; ++kind) {
        if (strcmp((*kind)->name, name) == 0)
            chosen[0] = *kind;
    }
    return name == nullptr || chosen[0] != nullptr;
}
