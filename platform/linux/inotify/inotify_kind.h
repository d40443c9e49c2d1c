// The per-directory source as the reader sees it: the one name this folder
// gives the layer above it.
#pragma once

#include "change_source.h"

// One inotify watch per directory: for every process.
extern const ChangeSourceKind INOTIFY_SOURCE;
