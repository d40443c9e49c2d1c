// The pairing of inotify's moves: first halves waiting and flushed, second
// halves paired, exchanges told apart from moves there and back, the
// arrival held, and the events held back, handled again once their move is
// known.
#include "inotify_moves.h"

namespace inotify {

namespace {

// Handles again, in order, the events held back while a move was half
// known; those still inside a moved directory whose move is half known
// wait again.
void ReplayDeferred(MovePairing& pairing, RecordQueue& out)
{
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
            pairing.handler->HandleAgain(event, entry.name, out);
        }
        progress = pairing.deferred.size() < held.size() || pairing.settled != settled;
    }
    pairing.replaying = false;
}

// The second half of the move never came: the item left the tree.
void FlushMove(InotifyWatches& watches, const PendingMove& move, RecordQueue& out)
{
    // The directory it left is gone since, and its removal listed.
    if (TreeSerial(watches.tree, move.slot) != move.fromSerial)
        return;
    int child = move.isDirectory ? TreeFindChild(watches.tree, move.slot, move.name) : NO_SLOT;
    // Found where it went: listed as renamed there.
    if (child != NO_SLOT && MoveFound(watches, child, out))
        return;
    // What a walk found out of it leaves it first.
    if (child != NO_SLOT)
        MoveFoundOut(watches, child, out);
    if (FilterWantsNames(watches.filter, move.isDirectory))
        TreeAppendRecord(watches.tree, out, FILE_ACTION_REMOVED, move.slot, move.name);
    if (move.isDirectory) {
        ForgetLeftOutName(watches, move.slot, move.name);
        if (child != NO_SLOT)
            DropWatches(watches, child, true);
    }
}

// Flushes, in order, the waiting moves that `due` picks.
template <typename Due> void FlushMoves(MovePairing& pairing, InotifyWatches& watches, Due due, RecordQueue& out)
{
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
        FlushMove(watches, move, out);
    pairing.settled += flushed.size();
    ReplayDeferred(pairing, out);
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
bool MovesBack(const MovePairing& pairing, const InotifyWatches& watches, const PendingMove& move, int slot,
               const std::string& name)
{
    const PairedMove& last = pairing.lastPaired;
    const DirectoryTree& tree = watches.tree;
    return last.valid && CookieAfter(move.cookie, last.cookie) && move.slot == last.toSlot &&
           move.name == last.toName && slot == last.fromSlot && name == last.fromName &&
           StillHolds(tree, last.fromSlot, last.fromSerial) && StillHolds(tree, last.toSlot, last.toSerial);
}

// True when `name` in `slot` held an item right after the event being
// handled: the next event of that name tells, as later changes may have
// made it again on disk by now; the disk only when none does. The disk is
// looked at first: a change it shows has its event queued by the time the
// events are read ahead.
bool NameHeldAfter(MovePairing& pairing, InotifyWatches& watches, int slot, const std::string& name)
{
    bool onDisk = EntryExists(watches, slot, name);
    NameAfter after = pairing.stream ? NameAfterNow(*pairing.stream, WdOfSlot(watches, slot), name) : NameAfter::Untold;
    return after == NameAfter::Untold ? onDisk : after == NameAfter::Taken;
}

// True when `move`, ending as `name` in `slot`, is the second move of an
// exchange: it goes back along the last move paired, with a later cookie
// and nothing else read in between, and both names are taken after it. A move
// onto a kept directory deletes it, and that deletion is told before the
// move back; a file's name is free after a move there and back.
bool IsExchange(MovePairing& pairing, InotifyWatches& watches, const PendingMove& move, int slot,
                const std::string& name, bool isDirectory)
{
    const PairedMove& last = pairing.lastPaired;
    if (!MovesBack(pairing, watches, move, slot, name))
        return false;
    // Relinked at the first move, which the queue showed this one follow.
    if (isDirectory != last.isDirectory || last.displacedRelinked)
        return true;
    if (!isDirectory)
        return NameHeldAfter(pairing, watches, last.toSlot, last.toName);
    // With no kept directory at the new name (one made and moved before
    // it could be watched), only the disk tells.
    if (last.displacedWd < 0 && (!watches.subtree || NameLeftOut(watches, last.toSlot, last.toName)))
        return false;
    return StillHolds(watches.tree, last.movedSlot, last.movedSerial) &&
           !EntryIsDirectory(watches, slot, name, last.movedSlot);
}

// The second move of an exchange, into `slot` as `name`: what is there now
// came from the first move's new name.
void ExchangeSecondHalf(const MovePairing& pairing, InotifyWatches& watches, const PendingMove& move, int slot,
                        const std::string& name, bool isDirectory, RecordQueue& out)
{
    if (FilterWantsNames(watches.filter, isDirectory))
        TreeAppendRecord(watches.tree, out, FILE_ACTION_ADDED, slot, name);
    if (!isDirectory || !watches.subtree)
        return;
    // After a file's move, the kept directory still stands at that name;
    // none stands at a name left out.
    if (!pairing.lastPaired.isDirectory && TreeFindChild(watches.tree, move.slot, move.name) != NO_SLOT)
        MoveWatchedDirectory(watches, move.slot, move.name, slot, name, out);
    if (!pairing.lastPaired.isDirectory || pairing.lastPaired.displacedRelinked) {
        WatchUnlistedDirectory(watches, slot, name, out);
        return;
    }
    // A directory reached by its path only: once a later change has put
    // another there, what this one held then cannot be read. Say so, and
    // watch the tree afresh.
    if (!WatchExchangedDirectory(watches, slot, name, out)) {
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        watches.rescanNeeded = true;
    }
}

// True when the next two events queued are the second move of an exchange
// of two directories with `move`, which ended as `name` in `slot`: from
// there back to where `move` began, with a later cookie.
bool ExchangeQueuedNext(MovePairing& pairing, const InotifyWatches& watches, const PendingMove& move, int slot,
                        const std::string& name)
{
    if (pairing.stream == nullptr || pairing.replaying)
        return false;
    size_t first;
    const std::vector<size_t>& offsets = QueuedPlaceEvents(*pairing.stream, &first);
    inotify_event back, again;
    std::string backName, againName;
    size_t backEnd, againEnd;
    return first + 1 < offsets.size() && offsets[first] == pairing.stream->next &&
           StreamEventAt(*pairing.stream, offsets[first], &back, &backName, &backEnd) &&
           offsets[first + 1] == backEnd && StreamEventAt(*pairing.stream, backEnd, &again, &againName, &againEnd) &&
           (back.mask & IN_MOVED_FROM) && (back.mask & IN_ISDIR) && back.wd == WdOfSlot(watches, slot) &&
           backName == name && CookieAfter(back.cookie, move.cookie) && (again.mask & IN_MOVED_TO) &&
           again.cookie == back.cookie && again.wd == WdOfSlot(watches, move.slot) && againName == move.name;
}

// Keeps what an exchange's second move will be checked against.
void NotePaired(MovePairing& pairing, const InotifyWatches& watches, const PendingMove& move, int slot,
                const std::string& name, bool isDirectory, int displacedWd, bool displacedRelinked)
{
    const DirectoryTree& tree = watches.tree;
    PairedMove& last = pairing.lastPaired;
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
    last.displacedRelinked = displacedRelinked;
}

// Lists the arrival held, unless the directory it came into is gone since.
void ReleaseArrival(MovePairing& pairing, InotifyWatches& watches, RecordQueue& out)
{
    HeldArrival held = std::move(pairing.arrival);
    pairing.arrival.valid = false;
    if (held.valid && TreeSerial(watches.tree, held.slot) == held.serial)
        pairing.handler->ListArrival(held.slot, held.name, held.isDirectory, out);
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

void HoldArrival(MovePairing& pairing, const InotifyWatches& watches, int slot, const inotify_event& event,
                 const std::string& name, RecordQueue& out)
{
    bool isDirectory = (event.mask & IN_ISDIR) != 0;
    if (pairing.replaying) {
        pairing.handler->ListArrival(slot, name, isDirectory, out);
        return;
    }
    HeldArrival& arrival = pairing.arrival;
    arrival.valid = true;
    arrival.slot = slot;
    arrival.serial = TreeSerial(watches.tree, slot);
    arrival.cookie = event.cookie;
    arrival.isDirectory = isDirectory;
    arrival.name = name;
    arrival.seenAt = SourceClock::now();
}

bool ExchangedAcrossEdge(MovePairing& pairing, InotifyWatches& watches, int slot, const inotify_event& event,
                         const std::string& name, RecordQueue& out)
{
    const HeldArrival& arrival = pairing.arrival;
    bool exchange = (event.mask & IN_MOVED_FROM) && slot != NO_SLOT && slot == arrival.slot &&
                    name == arrival.name && CookieAfter(event.cookie, arrival.cookie) &&
                    StillHolds(watches.tree, slot, arrival.serial) && NameHeldAfter(pairing, watches, slot, name);
    if (exchange) {
        PendingMove old;
        old.slot = slot;
        old.fromSerial = arrival.serial;
        old.isDirectory = (event.mask & IN_ISDIR) != 0;
        old.name = name;
        TreeForgetListed(watches.tree, slot, name);
        FlushMove(watches, old, out);
    }
    ReleaseArrival(pairing, watches, out);
    return exchange;
}

void HoldFirstHalf(MovePairing& pairing, InotifyWatches& watches, int slot, const inotify_event& event,
                   const std::string& name)
{
    DirectoryTree& tree = watches.tree;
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
    pairing.moves.push_back(std::move(move));
}

size_t FindFirstHalf(const MovePairing& pairing, uint32_t cookie)
{
    for (size_t i = 0; i < pairing.moves.size(); i++) {
        if (pairing.moves[i].cookie == cookie)
            return i;
    }
    return pairing.moves.size();
}

void PairSecondHalf(MovePairing& pairing, InotifyWatches& watches, size_t pending, int slot, const std::string& name,
                    bool isDirectory, RecordQueue& out)
{
    PendingMove move = std::move(pairing.moves[pending]);
    pairing.moves.erase(pairing.moves.begin() + (ptrdiff_t)pending);
    pairing.settled++;
    if (IsExchange(pairing, watches, move, slot, name, isDirectory)) {
        pairing.lastPaired.valid = false;
        ExchangeSecondHalf(pairing, watches, move, slot, name, isDirectory, out);
        ReplayDeferred(pairing, out);
        return;
    }
    int displaced = TreeFindChild(watches.tree, slot, name);
    int displacedWd = displaced == NO_SLOT ? -1 : WdOfSlot(watches, displaced);
    // The first move of an exchange with a name left out, which is listed
    // as the new name added: its old item, now at the name left out, is
    // listed as removed first.
    if (!MovesBack(pairing, watches, move, slot, name) && NameLeftOut(watches, move.slot, move.name) &&
        EntryExists(watches, move.slot, move.name) && FilterWantsNames(watches.filter, displaced != NO_SLOT)) {
        TreeForgetListed(watches.tree, slot, name);
        TreeAppendRecord(watches.tree, out, FILE_ACTION_REMOVED, slot, name);
    }
    if (FilterWantsNames(watches.filter, isDirectory)) {
        if (!move.listed)
            TreeAppendRecord(watches.tree, out, FILE_ACTION_ADDED, move.slot, move.name);
        TreeAppendRecord(watches.tree, out, FILE_ACTION_RENAMED_OLD_NAME, move.slot, move.name);
        TreeAppendRecord(watches.tree, out, FILE_ACTION_RENAMED_NEW_NAME, slot, name);
    }
    TreeNoteRenamedIn(watches.tree, slot, name);
    bool relinked = false;
    if (isDirectory && watches.subtree) {
        bool kept = TreeFindChild(watches.tree, move.slot, move.name) != NO_SLOT;
        watches.justPaired = JustPaired{true, move.cookie, move.slot, move.name, slot, name, isDirectory,
                                        displaced != NO_SLOT};
        // The directory displaced keeps its watches where the exchange
        // takes it, rather than being watched afresh there.
        relinked = displaced != NO_SLOT && kept && ExchangeQueuedNext(pairing, watches, move, slot, name) &&
                   ExchangeWatchedDirectories(watches, move.slot, move.name, slot, name, out);
        if (!relinked)
            MoveWatchedDirectory(watches, move.slot, move.name, slot, name, out);
        // A kept directory that a walk found gone from where it was moved
        // from: nothing in it was listed since, so all it holds is.
        if (kept && !move.listed)
            WatchUnlistedDirectory(watches, slot, name, out);
        watches.justPaired.valid = false;
    }
    NotePaired(pairing, watches, move, slot, name, isDirectory, displacedWd, relinked);
    ReplayDeferred(pairing, out);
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
void FlushAllMoves(MovePairing& pairing, InotifyWatches& watches, RecordQueue& out)
{
    FlushMoves(pairing, watches, [](const PendingMove&) { return true; }, out);
    ReleaseArrival(pairing, watches, out);
}

void FlushOverdueMoves(MovePairing& pairing, InotifyWatches& watches, SourceClock::time_point now, RecordQueue& out)
{
    FlushMoves(pairing, watches, [now](const PendingMove& move) { return move.seenAt + MOVE_PAIR_WAIT <= now; }, out);
    if (pairing.arrival.seenAt + MOVE_PAIR_WAIT <= now)
        ReleaseArrival(pairing, watches, out);
}

void FlushMovesFrom(MovePairing& pairing, InotifyWatches& watches, int slot, bool paired, uint32_t cookie,
                    RecordQueue& out)
{
    FlushMoves(pairing, watches, [=](const PendingMove& move) {
        return move.slot == slot && !(paired && move.cookie == cookie);
    }, out);
}

void FlushMovesWithin(MovePairing& pairing, InotifyWatches& watches, int top, RecordQueue& out)
{
    const DirectoryTree& tree = watches.tree;
    FlushMoves(pairing, watches, [&](const PendingMove& move) {
        return TreeSerial(tree, move.slot) == move.fromSerial && TreeIsWithin(tree, move.slot, top);
    }, out);
}

bool WaitsForMove(const MovePairing& pairing, const DirectoryTree& tree, const inotify_event& event, int slot)
{
    for (const PendingMove& move : pairing.moves) {
        if (move.movedSlot != NO_SLOT && TreeSerial(tree, move.movedSlot) == move.movedSerial &&
            TreeIsWithin(tree, slot, move.movedSlot))
            return true;
    }
    if (event.cookie != 0) {
        for (const DeferredEvent& held : pairing.deferred) {
            if (held.cookie == event.cookie)
                return true;
        }
    }
    return false;
}

void DeferFirstHalf(MovePairing& pairing, const InotifyWatches& watches, size_t pending)
{
    PendingMove move = std::move(pairing.moves[pending]);
    pairing.moves.erase(pairing.moves.begin() + (ptrdiff_t)pending);
    uint32_t mask = IN_MOVED_FROM | (move.isDirectory ? IN_ISDIR : 0);
    pairing.deferred.push_back(DeferredEvent{WdOfSlot(watches, move.slot), mask, move.cookie, move.name});
}

void DeferUntilMoveKnown(MovePairing& pairing, const inotify_event& event, const std::string& name)
{
    pairing.deferred.push_back(DeferredEvent{event.wd, event.mask, event.cookie, name});
}

} // namespace inotify
