// The per-directory source as the reader sees it: the one name this folder
// gives the layer above it, and the only one outside namespace inotify.
#pragma once

#include <string>

#include "change_source.h"

// One inotify watch per directory: for every process.
extern const ChangeSourceKind INOTIFY_SOURCE;

// The same source for a root it must not hold open, as a mount's root
// would be kept busy: started on the root open as `rootFd` (borrowed, only
// for the start), then opened again as the entry `name` of the directory
// open as `parentFd` (borrowed, for the whole run) whenever it is needed.
// Once that entry is no longer the directory watched, the root counts as
// deleted. The source is one of INOTIFY_SOURCE's.
ChangeSource* StartInotifyReopening(int rootFd, int parentFd, const std::string& name, BOOL subtree, DWORD filter,
                                    const PathExclusion& exclusion, DWORD* error);
