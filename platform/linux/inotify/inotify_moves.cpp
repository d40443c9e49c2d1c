#include "inotify_moves.h"

#include "inotify_source.h"

namespace {

// Handles again, in order, the events held back while a move was half
// known; those still inside a moved directory whose move is half known
// wait again.
void ReplayDeferred(InotifySource& source, RecordQueue& out)
{
    MovePairing& pairing = source.pairing;
    if (pairing.replaying)
        return;
    pairing.replaying = true;
    std::vector<DeferredEvent> held;
    bool progress = true;
    while (!pairing.deferred.empty() && progress) {
        held.clear();
        held.swap(pairing.deferred);
        size_t settled = pairing.settled;
        for (const DeferredEvent& entry : held) {
            inotify_event event{};
            event.wd = entry.wd;
            event.mask = entry.mask;
            event.cookie = entry.cookie;
            pairing.handleAgain(source, event, entry.name, out);
        }
        progress = pairing.deferred.size() < held.size() || pairing.settled != settled;
    }
    pairing.replaying = false;
}

// The second half of the move never came: the item left the tree.
void FlushMove(InotifySource& source, const PendingMove& move, RecordQueue& out)
{
    InotifyWatches& watches = source.watches;
    // The directory it left is gone since, and its removal listed.
    if (TreeSerial(watches.tree, move.slot) != move.fromSerial)
        return;
    if (NameWanted(watches, move.isDirectory))
        AppendRecord(watches, out, FILE_ACTION_REMOVED, move.slot, move.name);
    if (move.isDirectory) {
        ForgetLeftOut(watches, move.slot, move.name);
        int child = TreeFindChild(watches.tree, move.slot, move.name);
        if (child != NO_SLOT)
            DropWatches(watches, child, true);
    }
}

// Flushes, in order, the waiting moves that `due` picks.
template <typename Due> void FlushMoves(InotifySource& source, Due due, RecordQueue& out)
{
    MovePairing& pairing = source.pairing;
    std::vector<PendingMove> flushed;
    for (auto it = pairing.moves.begin(); it != pairing.moves.end();) {
        if (due(*it)) {
            flushed.push_back(std::move(*it));
            it = pairing.moves.erase(it);
        } else {
            ++it;
        }
    }
    if (flushed.empty())
        return;
    for (const PendingMove& move : flushed)
        FlushMove(source, move, out);
    pairing.settled += flushed.size();
    ReplayDeferred(source, out);
}

// The kernel draws cookies from one counter for the whole system, so other
// processes' moves may take some between the two moves of an exchange:
// the second one's cookie is only later than the first one's.
bool CookieAfter(uint32_t cookie, uint32_t earlier)
{
    return (int32_t)(cookie - earlier) > 0;
}

bool StillHolds(const DirectoryTree& tree, int slot, uint64_t serial)
{
    return slot != NO_SLOT && TreeSerial(tree, slot) == serial;
}

// True when `move`, ending as `name` in `slot`, goes back along the last
// move paired, with a later cookie and nothing else read in between.
bool MovesBack(const InotifySource& source, const PendingMove& move, int slot, const std::string& name)
{
    const PairedMove& last = source.pairing.lastPaired;
    const DirectoryTree& tree = source.watches.tree;
    return last.valid && CookieAfter(move.cookie, last.cookie) && move.slot == last.toSlot &&
           move.name == last.toName && slot == last.fromSlot && name == last.fromName &&
           StillHolds(tree, last.fromSlot, last.fromSerial) && StillHolds(tree, last.toSlot, last.toSerial);
}

// True when `move`, ending as `name` in `slot`, is the second move of an
// exchange: it goes back along the last move paired, with a later cookie
// and nothing else read in between, and the disk shows both names taken. A move
// onto a kept directory deletes it, and that deletion is told before the
// move back; a file's name is free after a move there and back.
bool IsExchange(const InotifySource& source, const PendingMove& move, int slot, const std::string& name,
                bool isDirectory)
{
    const PairedMove& last = source.pairing.lastPaired;
    const InotifyWatches& watches = source.watches;
    if (!MovesBack(source, move, slot, name))
        return false;
    if (isDirectory != last.isDirectory)
        return true;
    if (!isDirectory)
        return EntryExists(watches, last.toSlot, last.toName);
    return last.displacedWd >= 0 && StillHolds(watches.tree, last.movedSlot, last.movedSerial) &&
           !EntryIsDirectory(watches, slot, name, last.movedSlot);
}

// The second move of an exchange, into `slot` as `name`: what is there now
// came from the first move's new name.
void ExchangeSecondHalf(InotifySource& source, const PendingMove& move, int slot, const std::string& name,
                        bool isDirectory, RecordQueue& out)
{
    InotifyWatches& watches = source.watches;
    if (NameWanted(watches, isDirectory))
        AppendRecord(watches, out, FILE_ACTION_ADDED, slot, name);
    if (!isDirectory || !watches.subtree)
        return;
    // After a file's move, the kept directory still stands at that name;
    // none stands at a name left out.
    if (!source.pairing.lastPaired.isDirectory && TreeFindChild(watches.tree, move.slot, move.name) != NO_SLOT)
        MoveWatchedDirectory(watches, move.slot, move.name, slot, name, out);
    WatchNewDirectory(watches, slot, name, true, out);
}

// Keeps what an exchange's second move will be checked against.
void NotePaired(InotifySource& source, const PendingMove& move, int slot, const std::string& name, bool isDirectory,
                int displacedWd)
{
    const DirectoryTree& tree = source.watches.tree;
    PairedMove& last = source.pairing.lastPaired;
    last.valid = true;
    last.cookie = move.cookie;
    last.fromSlot = move.slot;
    last.fromSerial = move.fromSerial;
    last.fromName = move.name;
    last.toSlot = slot;
    last.toSerial = TreeSerial(tree, slot);
    last.toName = name;
    last.isDirectory = isDirectory;
    last.movedSlot = isDirectory ? TreeFindChild(tree, slot, name) : NO_SLOT;
    last.movedSerial = last.movedSlot == NO_SLOT ? 0 : TreeSerial(tree, last.movedSlot);
    last.displacedWd = displacedWd;
}

// Lists the arrival held, unless the directory it came into is gone since.
void ReleaseArrival(InotifySource& source, RecordQueue& out)
{
    HeldArrival held = std::move(source.pairing.arrival);
    source.pairing.arrival.valid = false;
    if (held.valid && TreeSerial(source.watches.tree, held.slot) == held.serial)
        source.pairing.listArrival(source, held.slot, held.name, held.isDirectory, out);
}

} // namespace

SourceClock::time_point MovesDeadline(const MovePairing& pairing)
{
    SourceClock::time_point deadline =
        pairing.moves.empty() ? NO_DEADLINE : pairing.moves.front().seenAt + MOVE_PAIR_WAIT;
    if (pairing.arrival.valid && pairing.arrival.seenAt + MOVE_PAIR_WAIT < deadline)
        deadline = pairing.arrival.seenAt + MOVE_PAIR_WAIT;
    return deadline;
}

void HoldArrival(InotifySource& source, int slot, const inotify_event& event, const std::string& name,
                 RecordQueue& out)
{
    bool isDirectory = (event.mask & IN_ISDIR) != 0;
    if (source.pairing.replaying) {
        source.pairing.listArrival(source, slot, name, isDirectory, out);
        return;
    }
    HeldArrival& arrival = source.pairing.arrival;
    arrival.valid = true;
    arrival.slot = slot;
    arrival.serial = TreeSerial(source.watches.tree, slot);
    arrival.cookie = event.cookie;
    arrival.isDirectory = isDirectory;
    arrival.name = name;
    arrival.seenAt = SourceClock::now();
}

bool ExchangedAcrossEdge(InotifySource& source, int slot, const inotify_event& event, const std::string& name,
                         RecordQueue& out)
{
    InotifyWatches& watches = source.watches;
    const HeldArrival& arrival = source.pairing.arrival;
    bool exchange = (event.mask & IN_MOVED_FROM) && slot != NO_SLOT && slot == arrival.slot &&
                    name == arrival.name && CookieAfter(event.cookie, arrival.cookie) &&
                    StillHolds(watches.tree, slot, arrival.serial) && EntryExists(watches, slot, name);
    if (exchange) {
        PendingMove old;
        old.slot = slot;
        old.fromSerial = arrival.serial;
        old.isDirectory = (event.mask & IN_ISDIR) != 0;
        old.name = name;
        TreeForgetListed(watches.tree, slot, name);
        FlushMove(source, old, out);
    }
    ReleaseArrival(source, out);
    return exchange;
}

void NoteFirstHalf(InotifySource& source, int slot, const inotify_event& event, const std::string& name)
{
    DirectoryTree& tree = source.watches.tree;
    PendingMove move;
    move.listed = TreeForgetListed(tree, slot, name);
    move.slot = slot;
    move.fromSerial = TreeSerial(tree, slot);
    move.cookie = event.cookie;
    move.isDirectory = (event.mask & IN_ISDIR) != 0;
    move.name = name;
    move.movedSlot = move.isDirectory ? TreeFindChild(tree, slot, name) : NO_SLOT;
    move.movedSerial = move.movedSlot == NO_SLOT ? 0 : TreeSerial(tree, move.movedSlot);
    move.seenAt = SourceClock::now();
    source.pairing.moves.push_back(std::move(move));
}

size_t FindFirstHalf(const MovePairing& pairing, uint32_t cookie)
{
    for (size_t i = 0; i < pairing.moves.size(); i++) {
        if (pairing.moves[i].cookie == cookie)
            return i;
    }
    return pairing.moves.size();
}

void PairSecondHalf(InotifySource& source, size_t pending, int slot, const std::string& name, bool isDirectory,
                    RecordQueue& out)
{
    MovePairing& pairing = source.pairing;
    InotifyWatches& watches = source.watches;
    PendingMove move = std::move(pairing.moves[pending]);
    pairing.moves.erase(pairing.moves.begin() + (ptrdiff_t)pending);
    pairing.settled++;
    if (IsExchange(source, move, slot, name, isDirectory)) {
        pairing.lastPaired.valid = false;
        ExchangeSecondHalf(source, move, slot, name, isDirectory, out);
        ReplayDeferred(source, out);
        return;
    }
    int displaced = TreeFindChild(watches.tree, slot, name);
    int displacedWd = displaced == NO_SLOT ? -1 : WdOfSlot(watches, displaced);
    // The first move of an exchange with a name left out, which is listed
    // as the new name added: its old item, now at the name left out, is
    // listed as removed first.
    if (!MovesBack(source, move, slot, name) && NameLeftOut(watches, move.slot, move.name) &&
        EntryExists(watches, move.slot, move.name) && NameWanted(watches, displaced != NO_SLOT)) {
        TreeForgetListed(watches.tree, slot, name);
        AppendRecord(watches, out, FILE_ACTION_REMOVED, slot, name);
    }
    if (NameWanted(watches, isDirectory)) {
        if (!move.listed)
            AppendRecord(watches, out, FILE_ACTION_ADDED, move.slot, move.name);
        AppendRecord(watches, out, FILE_ACTION_RENAMED_OLD_NAME, move.slot, move.name);
        AppendRecord(watches, out, FILE_ACTION_RENAMED_NEW_NAME, slot, name);
    }
    if (isDirectory && watches.subtree)
        MoveWatchedDirectory(watches, move.slot, move.name, slot, name, out);
    NotePaired(source, move, slot, name, isDirectory, displacedWd);
    ReplayDeferred(source, out);
}

void NoteEventRead(MovePairing& pairing, const inotify_event& event)
{
    const PairedMove& last = pairing.lastPaired;
    bool nextMove = (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) && CookieAfter(event.cookie, last.cookie);
    // Our own removal of the watch of the directory the move replaced.
    bool ownRemoval = (event.mask & IN_IGNORED) && event.wd == last.displacedWd;
    if (!pairing.replaying && !nextMove && !ownRemoval)
        pairing.lastPaired.valid = false;
}

// A first half still waiting came before the arrival held: a later event
// would have listed it.
void FlushAllMoves(InotifySource& source, RecordQueue& out)
{
    FlushMoves(source, [](const PendingMove&) { return true; }, out);
    ReleaseArrival(source, out);
}

void FlushOverdueMoves(InotifySource& source, SourceClock::time_point now, RecordQueue& out)
{
    FlushMoves(source, [now](const PendingMove& move) { return move.seenAt + MOVE_PAIR_WAIT <= now; }, out);
    if (source.pairing.arrival.seenAt + MOVE_PAIR_WAIT <= now)
        ReleaseArrival(source, out);
}

void FlushMovesFrom(InotifySource& source, int slot, bool paired, uint32_t cookie, RecordQueue& out)
{
    FlushMoves(source, [=](const PendingMove& move) {
        return move.slot == slot && !(paired && move.cookie == cookie);
    }, out);
}

bool MustWait(const InotifySource& source, const inotify_event& event, int slot)
{
    const DirectoryTree& tree = source.watches.tree;
    for (const PendingMove& move : source.pairing.moves) {
        if (move.movedSlot != NO_SLOT && TreeSerial(tree, move.movedSlot) == move.movedSerial &&
            TreeIsWithin(tree, slot, move.movedSlot))
            return true;
    }
    if (event.cookie != 0) {
        for (const DeferredEvent& held : source.pairing.deferred) {
            if (held.cookie == event.cookie)
                return true;
        }
    }
    return false;
}

void Defer(InotifySource& source, const inotify_event& event, const std::string& name)
{
    source.pairing.deferred.push_back(DeferredEvent{event.wd, event.mask, event.cookie, name});
}
