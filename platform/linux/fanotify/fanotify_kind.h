// The whole-file-system source as the reader sees it: the one name this
// folder gives the layer above it.
#pragma once

#include "change_source.h"

// One fanotify mark per file system: needs CAP_SYS_ADMIN and kernel 5.17.
extern const ChangeSourceKind FANOTIFY_SOURCE;
