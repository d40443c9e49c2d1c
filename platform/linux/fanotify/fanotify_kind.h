// The whole-file-system source as the reader sees it: the names this
// folder gives the layer above it.
#pragma once

#include <string>
#include <vector>

#include "change_source.h"

// One fanotify mark per file system: needs CAP_SYS_ADMIN and kernel 5.17.
extern const ChangeSourceKind FANOTIFY_SOURCE;

// The same source, which passes over the mounts below the watched directory
// that no mark can place rather than refuse the tree: their paths, relative
// to it, in *passedOver. The source is one of FANOTIFY_SOURCE's.
ChangeSource* StartFanotifyPassingOver(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion,
                                       std::vector<std::string>* passedOver, DWORD* error);
// For a source so started: the mounts passed over that were made below the
// watched directory, and those that went, since the last call, each listed
// already as its mount point replaced (one made listed without what it
// holds, which the source that watches it lists).
void TakeMountsPassedOver(ChangeSource* source, std::vector<std::string>* made, std::vector<std::string>* gone);
