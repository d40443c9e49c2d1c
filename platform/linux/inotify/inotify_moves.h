// inotify's moves: the first half of a move waits for its second half, the
// one with the same cookie, and events inside a directory whose move is half
// known wait with it, so that each is listed under the path it had when it
// happened. The state of the pairing, and what the source asks of it.
#pragma once

#include <sys/inotify.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "change_source.h"
#include "directory_tree.h"
#include "inotify_stream.h"
#include "inotify_watches.h"

namespace inotify {

// How long the first half of a move waits for its second half once the
// kernel's queue has nothing more; only then is it taken for a move out of
// the tree. The kernel queues the two halves back to back.
const std::chrono::milliseconds MOVE_PAIR_WAIT(10);

// The first half of a move, waiting for the second half with its cookie.
struct PendingMove {
    int slot = NO_SLOT; // the directory it left
    uint64_t fromSerial = 0;
    uint32_t cookie = 0;
    bool isDirectory = false;
    int movedSlot = NO_SLOT; // the moved directory's own node, if kept
    uint64_t movedSerial = 0;
    bool listed = true; // the item was listed under its old name
    std::string name;
    SourceClock::time_point seenAt;
};

// An event inside a directory whose move is still half known: handled once
// the move is, so that its path is the one it had when it happened.
struct DeferredEvent {
    int wd;
    uint32_t mask;
    uint32_t cookie;
    std::string name;
};

// The last move paired. The kernel tells of an exchange of two names as two
// moves, the second with a later cookie (the next one unless another
// process moved something meanwhile), from the first one's new name back
// to its old one: the same events as a move there and back.
struct PairedMove {
    bool valid = false;
    uint32_t cookie = 0;
    int fromSlot = NO_SLOT;
    uint64_t fromSerial = 0;
    std::string fromName;
    int toSlot = NO_SLOT;
    uint64_t toSerial = 0;
    std::string toName;
    bool isDirectory = false;
    int movedSlot = NO_SLOT; // the moved directory's own node
    uint64_t movedSerial = 0;
    // The watch of the kept directory the new name held: a move onto a
    // directory deletes it, an exchange moves it to the old name.
    int displacedWd = -1;
    // That directory is relinked at the old name already: the events
    // queued showed the exchange's second move next.
    bool displacedRelinked = false;
};

// An item moved in from a place not watched, held until the next event.
// The kernel tells of an exchange of a name in view with one outside the
// tree, or left out, as the outside item moved in and then the inside one
// moved out under the same name: only that second move shows that the name
// lost its old item.
struct HeldArrival {
    bool valid = false;
    int slot = NO_SLOT;
    uint64_t serial = 0;
    uint32_t cookie = 0;
    bool isDirectory = false;
    std::string name;
    SourceClock::time_point seenAt;
};

// What the source does with what the pairing held back, once it lets it
// go: the pairing calls the source back without knowing more of it.
struct HeldEventHandler {
    // Handles an event held back, once what it waited for is known.
    virtual void HandleAgain(const inotify_event& event, const std::string& name, RecordQueue& out) = 0;
    // Lists an item that appeared as `name` in `slot`, with all it holds.
    virtual void ListArrival(int slot, const std::string& name, bool isDirectory, RecordQueue& out) = 0;

protected:
    ~HeldEventHandler() = default;
};

struct MovePairing {
    // In the order of their first halves. The kernel queues the halves of
    // one move back to back, but other events may come between them.
    std::vector<PendingMove> moves;
    size_t settled = 0; // moves paired or flushed so far
    std::vector<DeferredEvent> deferred;
    PairedMove lastPaired;
    bool replaying = false;
    HeldArrival arrival;
    HeldEventHandler* handler = nullptr;
    // The events still to translate, which tell what a name held after a
    // move better than the disk does by the time they are read.
    EventStream* stream = nullptr;
};

// The calls below take the pairing and, where a move touches them, the
// watches and the kept tree.

// When the oldest first half, or the arrival held, stops waiting;
// NO_DEADLINE when none waits.
SourceClock::time_point MovesDeadline(const MovePairing& pairing);
// The first half of a move, out of the directory `slot`: held until its
// second half, or until it is flushed as a move out of the tree.
void HoldFirstHalf(MovePairing& pairing, InotifyWatches& watches, int slot, const inotify_event& event,
                   const std::string& name);
// The index of the first half with `cookie`; the count of moves when none.
size_t FindFirstHalf(const MovePairing& pairing, uint32_t cookie);
// The second half of the move `pending`, into `slot` as `name`: lists the
// two halves of a rename together, moves the kept directory with it, and
// handles the events held back inside it. The second move of an exchange
// lists the item now at the first move's old name as added, with all it
// holds: after the first move's rename, that rebuilds both names.
void PairSecondHalf(MovePairing& pairing, InotifyWatches& watches, size_t pending, int slot, const std::string& name,
                    bool isDirectory, RecordQueue& out);
// A move in from a place not watched, into `slot` as `name`: held until
// the next event, or listed at once while held events are handled again.
void HoldArrival(MovePairing& pairing, const InotifyWatches& watches, int slot, const inotify_event& event,
                 const std::string& name, RecordQueue& out);
// The event read while an arrival is held. A move out of the same name right
// after it, with a later cookie, the name still taken after it, is the other
// half of an exchange across the edge of view: the name's old item is
// listed as removed (with what it held), then the new one as added, and
// true is returned, the event handled. Otherwise the arrival is listed and
// the event is left to its caller.
bool ExchangedAcrossEdge(MovePairing& pairing, InotifyWatches& watches, int slot, const inotify_event& event,
                         const std::string& name, RecordQueue& out);
// An event read from the kernel: the directories of an exchange stay
// locked between its two moves, so an event other than a move shows that
// the next move is not the second.
void NoteEventRead(MovePairing& pairing, const inotify_event& event);
// Every waiting first half left the tree; the arrival held is listed.
void FlushAllMoves(MovePairing& pairing, InotifyWatches& watches, RecordQueue& out);
// The first halves that waited past their time at `now` left the tree; the
// arrival held, past its time, is listed.
void FlushOverdueMoves(MovePairing& pairing, InotifyWatches& watches, SourceClock::time_point now, RecordQueue& out);
// The names in `slot` changed again: a rename holds its directories locked
// until both halves are queued, so every move out of `slot` but the one
// with `cookie` (when `paired`) left the tree.
void FlushMovesFrom(MovePairing& pairing, InotifyWatches& watches, int slot, bool paired, uint32_t cookie,
                    RecordQueue& out);
// The first halves waiting from `top` or a directory below it, whose watch
// the kernel dropped: no second half follows the end of a watch.
void FlushMovesWithin(MovePairing& pairing, InotifyWatches& watches, int top, RecordQueue& out);
// True when the event in `slot` must wait for a move half known: it lies
// inside a directory moving, or it is the second half of a move whose first
// half waits itself.
bool WaitsForMove(const MovePairing& pairing, const DirectoryTree& tree, const inotify_event& event, int slot);
// Holds back again the first half `pending`, as the event it came as.
void DeferFirstHalf(MovePairing& pairing, const InotifyWatches& watches, size_t pending);
// Holds the event back until WaitsForMove lets it go.
void DeferUntilMoveKnown(MovePairing& pairing, const inotify_event& event, const std::string& name);

} // namespace inotify
