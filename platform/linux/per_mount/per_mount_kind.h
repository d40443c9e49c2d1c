// The source chosen per mount as the reader sees it: the one name this
// folder gives the layer above it.
#pragma once

#include "change_source.h"

// A fanotify mark for every file system below the watched directory that
// one can place, and inotify watches for the subtrees of the mounts it
// cannot (a bind of a directory, a file system's second place, overlayfs,
// one without file handles). Needs what fanotify needs; plain fanotify's
// cost where nothing is passed over.
extern const ChangeSourceKind PER_MOUNT_SOURCE;
