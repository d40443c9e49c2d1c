// The walk: adds the watches of a directory and everything below it, reads
// the entries of new directories, and remembers what those scans listed
// until the kernel's queue is drained.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "inotify_tree.h"

// A new directory that could not be opened by its path, which may be stale
// while a rename above it still waits in the kernel's queue.
struct Unopened {
    int parentWd;
    std::string name;
    bool report;
};

enum class Placement { New, Same, Elsewhere };

struct WalkedTree : KeptTree {
    // The names listed in directories scanned since the kernel's queue was
    // last drained, by the scan or by an event, each with whether its own
    // creation event came: one still in the queue must not list it again.
    // An entry that a scan missed may still leave with a move.
    std::unordered_map<std::string, bool> scanned;
    // By watch descriptor: a slot may be freed and taken again meanwhile.
    std::unordered_set<int> scannedWds;
    // Tried again once a directory move is known; dropped when the queue
    // is drained, as every rename is known by then.
    std::vector<Unopened> unopened;
    std::vector<unsigned char> entryBuffer;
    bool workingDirectoryMoved = false;
};

// Adds the watch for the directory open as `fd`, the entry `name` of
// `parent`, and the node that stands for it. NO_SLOT with errno set when
// inotify refuses.
int WatchOpenDirectory(WalkedTree& tree, int fd, int parent, const std::string& name, Placement* placement);
// Watches every directory below the one open as `fd` (node `slot`), closing
// `fd` at the end when `ownsFd`; with `report`, lists every entry found as
// added. False when inotify's watch limit stopped it.
bool WatchBelow(WalkedTree& tree, int fd, bool ownsFd, int slot, bool report, RecordQueue& out);
// Walks the whole tree again, watching what a loss of events hid. False
// when a limit stopped it.
bool WatchAllAgain(WalkedTree& tree, RecordQueue& out);
// A directory appeared as `name` in `parent`: watch it and all below it.
void WatchNewDirectory(WalkedTree& tree, int parent, const std::string& name, bool report, RecordQueue& out);
// Watches the new directories that could not be opened, now that a move
// may have made their paths good.
void RetryUnopened(WalkedTree& tree, RecordQueue& out);

// An entry appeared: true when a scan has listed it already.
bool ListedByScan(WalkedTree& tree, int slot, const std::string& name);
// An entry left: true when it was listed, as far as is known.
bool ForgetListed(WalkedTree& tree, int slot, const std::string& name);
// The kernel's queue is drained: every event older than the scans is read.
void ForgetScans(WalkedTree& tree);

// Moves a walking thread's working directory back to the watched one.
void ReturnToRoot(WalkedTree& tree);
