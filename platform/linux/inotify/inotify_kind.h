// The per-directory source as the reader sees it: the one name this folder
// gives the layer above it, and the only one outside namespace inotify.
#pragma once

#include "change_source.h"

// One inotify watch per directory: for every process.
extern const ChangeSourceKind INOTIFY_SOURCE;
