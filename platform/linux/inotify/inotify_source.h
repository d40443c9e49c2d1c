// The inotify source's state, shared by its files: the watches and the kept
// tree, the moves waiting for their second half, and the end of the watch.
#pragma once

#include "inotify_moves.h"
#include "inotify_watches.h"

struct InotifySource {
    InotifyWatches watches;
    MovePairing pairing;
    bool rootGone = false;
    int parentWd = -1; // the watched directory's parent, for its deletion
};
