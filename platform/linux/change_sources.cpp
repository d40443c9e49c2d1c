#include "change_sources.h"

#include "fanotify_kind.h"
#include "inotify_kind.h"

namespace {

// The whole file system at once where the process may; else a watch per
// directory.
const ChangeSourceKind* const KINDS[] = {&FANOTIFY_SOURCE, &INOTIFY_SOURCE, nullptr};

} // namespace

const ChangeSourceKinds CHANGE_SOURCE_KINDS = KINDS;
