// The inotify source's state, composed of the parts its files own: the
// watches and the kept tree (inotify_watches.h), the pairing of moves
// (inotify_moves.h), and the end of the watch, which inotify_source.cpp
// follows. The source is also what the pairing calls back with the events
// it held back.
#pragma once

#include <sys/inotify.h>

#include <string>

#include "inotify_moves.h"
#include "inotify_watches.h"
#include "record_queue.h"

namespace inotify {

struct InotifySource final : HeldEventHandler {
    InotifyWatches watches;
    MovePairing pairing;
    EventStream stream;
    bool rootGone = false;
    int parentWd = -1; // the watched directory's parent, for its deletion

    void HandleAgain(const inotify_event& event, const std::string& name, RecordQueue& out) override;
    void ListArrival(int slot, const std::string& name, bool isDirectory, RecordQueue& out) override;
};

} // namespace inotify
