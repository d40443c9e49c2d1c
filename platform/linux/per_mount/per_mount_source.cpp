// The source chosen per mount: the fanotify source marks every file system
// below the watched directory that a mark can place and passes over the
// mounts it cannot; each of those is watched per directory by an inotify
// source of its own, started on the mount's directory. Their records go to
// one queue, each part's in its own order, an inotify part's paths put
// under its mount's place in the tree as it stands when they are read.
//
// An inotify part holds no descriptor inside its mount: any would keep the
// mount busy, and a plain unmount would fail. It holds the directory that
// holds the mount point, on a file system a mark placed, and the mount
// point's name, and its source opens the mount's directory again while it
// reads.
//
// A rename never crosses a mount: the kernel refuses it (EXDEV), and a move
// by copy lists the new copy added in one part and the old removed in the
// other.
//
// The fanotify source follows the mount table: a mount made below the tree
// that no mark can place gets an inotify part of its own, which lists what
// it holds; the part of one that went is stopped.
//
// With nothing passed over, the fanotify source is the one part and is
// read as it would be alone.
#include "per_mount_kind.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "change_filter.h"
#include "directory_walk.h"
#include "fanotify_kind.h"
#include "inotify_kind.h"
#include "open_files.h"
#include "unique_fd.h"

namespace per_mount {

namespace {

struct Part {
    const ChangeSourceKind* kind = nullptr;
    ChangeSource* source = nullptr;
    // For an inotify part: the directory that holds its mount point, open
    // for its whole run, the mount point's name there, and its path from
    // the watched directory at the start, through which the program's
    // exclusion sees the part's paths.
    UniqueFd parentFd;
    std::string name;
    std::string below;
    PathExclusion outer;
    RecordQueue records; // translated, not yet put under the mount's place
    bool ended = false;
};

struct PerMountSource {
    int rootFd = -1;
    DWORD filter = 0;
    PathExclusion exclusion;
    std::vector<std::unique_ptr<Part>> parts; // the fanotify part first
    UniqueFd pollSet;                         // epoll over the parts, for a subtree
    size_t next = 0;                          // the part read first next time
};

PerMountSource& Of(ChangeSource* source)
{
    return *static_cast<PerMountSource*>(static_cast<void*>(source));
}

const PerMountSource& Of(const ChangeSource* source)
{
    return *static_cast<const PerMountSource*>(static_cast<const void*>(source));
}

// The program's exclusion, asked by an inotify part with a path relative to
// its mount's directory.
bool ExcludedThroughPart(const void* context, const char* relativePath)
{
    const Part& part = *static_cast<const Part*>(context);
    std::string path = part.below;
    if (*relativePath != '\0')
        path.append("/").append(relativePath);
    return PathLeftOut(part.outer, path);
}

void StopParts(PerMountSource& source)
{
    for (std::unique_ptr<Part>& part : source.parts) {
        if (part->source != nullptr)
            part->kind->stop(part->source);
        part->source = nullptr;
    }
}

// The place of an inotify part's mount below the watched directory now: a
// directory above it may have been renamed. False once it is out of the
// tree.
bool PlaceNow(const PerMountSource& source, const Part& part, std::string* place)
{
    std::string top = PathOfOpenFile(source.rootFd);
    std::string parent = PathOfOpenFile(part.parentFd.Get());
    if (top.empty() || parent.empty())
        return false;
    if (parent == top) {
        *place = part.name;
        return true;
    }
    if (top != "/")
        top += '/';
    if (parent.compare(0, top.size(), top) != 0 || parent.size() == top.size())
        return false;
    *place = parent.substr(top.size()) + "/" + part.name;
    return true;
}

// The directory of an inotify part's mount, open only while it is used.
int OpenMountRoot(const Part& part)
{
    return openat(part.parentFd.Get(), part.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Stops an inotify part, and lets its mount go.
void EndPart(const PerMountSource& source, Part& part)
{
    if (source.pollSet.Valid())
        epoll_ctl(source.pollSet.Get(), EPOLL_CTL_DEL, ChangeSourcePollDescriptor(*part.kind, part.source), nullptr);
    part.kind->stop(part.source);
    part.source = nullptr;
    part.parentFd.Reset();
    part.ended = true;
}

// Hands what the part translated to `out`: the fanotify part's as it is,
// an inotify part's under its mount's place. An inotify part whose own
// directory went is stopped.
void HandOver(PerMountSource& source, Part& part, RecordQueue& out)
{
    if (&part == source.parts[0].get()) {
        RecordQueueSplice(out, part.records);
        return;
    }
    if (RecordQueueEmpty(part.records))
        return;
    std::string place;
    if (!PlaceNow(source, part, &place)) {
        RecordQueueClear(part.records);
        return;
    }
    if (RecordQueueSpliceUnder(out, part.records, place))
        EndPart(source, part);
}

bool AddToPollSet(const PerMountSource& source, Part& part)
{
    epoll_event ready = {};
    ready.events = EPOLLIN;
    ready.data.ptr = &part;
    return epoll_ctl(source.pollSet.Get(), EPOLL_CTL_ADD, ChangeSourcePollDescriptor(*part.kind, part.source),
                     &ready) == 0;
}

bool StartInotifyPart(PerMountSource& source, const std::string& below, DWORD* error)
{
    std::unique_ptr<Part> part(new Part());
    part->kind = &INOTIFY_SOURCE;
    part->below = below;
    part->outer = source.exclusion;
    size_t slash = below.rfind('/');
    part->name = below.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string parent = slash == std::string::npos ? std::string(".") : below.substr(0, slash);
    part->parentFd.Reset(openat(source.rootFd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd root(part->parentFd.Valid() ? OpenMountRoot(*part) : -1);
    // Gone already: nothing there to watch.
    if (!root.Valid())
        return true;
    PathExclusion through;
    through.excluded = ExcludedThroughPart;
    through.context = part.get();
    part->source =
        StartInotifyReopening(root.Get(), part->parentFd.Get(), part->name, TRUE, source.filter, through, error);
    if (part->source == nullptr)
        return false;
    source.parts.push_back(std::move(part));
    return true;
}

bool MakePollSet(PerMountSource& source)
{
    source.pollSet.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!source.pollSet.Valid())
        return false;
    for (const std::unique_ptr<Part>& part : source.parts) {
        if (!AddToPollSet(source, *part))
            return false;
    }
    return true;
}

// Lists what a mount made below the tree holds, as added, in the order a
// walk finds it: the mount point itself was listed as replaced.
struct HeldLister : WalkVisitor {
    const PerMountSource& source;
    RecordQueue& out;
    std::vector<std::string> paths; // by slot, relative to the watched directory

    HeldLister(const PerMountSource& owner, RecordQueue& records) : source(owner), out(records) {}

    std::string PathOf(int slot, const char* name) const { return paths[(size_t)slot] + "/" + name; }

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        std::string path = PathOf(slot, name);
        if (!FilterWantsNames(source.filter, isDirectory) || (isDirectory && PathLeftOut(source.exclusion, path)))
            return;
        const std::string* components[] = {&path};
        RecordQueueAppend(out, FILE_ACTION_ADDED, components, 1);
    }

    int Entered(int parent, const std::string& name, int) override
    {
        std::string path = PathOf(parent, name.c_str());
        if (PathLeftOut(source.exclusion, path))
            return NO_WALK;
        paths.push_back(path);
        return (int)paths.size() - 1;
    }
};

// The mounts passed over that were made or went since the last drain: an
// inotify part started for each one made, which lists what it holds; the
// part of each one gone stopped.
void FollowMountsPassedOver(PerMountSource& source, RecordQueue& out)
{
    std::vector<std::string> made, gone;
    TakeMountsPassedOver(source.parts[0]->source, &made, &gone);
    for (const std::string& below : gone) {
        for (std::unique_ptr<Part>& part : source.parts) {
            if (!part->ended && part.get() != source.parts[0].get() && part->below == below)
                EndPart(source, *part);
        }
    }
    for (const std::string& below : made) {
        DWORD error = ERROR_SUCCESS;
        size_t before = source.parts.size();
        // A mount the watches cannot cover stays unwatched, as the limit
        // leaves any directory past it.
        if (!StartInotifyPart(source, below, &error) || source.parts.size() == before)
            continue;
        Part& part = *source.parts.back();
        if (!AddToPollSet(source, part)) {
            EndPart(source, part);
            continue;
        }
        HeldLister lister(source, out);
        lister.paths.push_back(below);
        std::vector<unsigned char> buffer;
        UniqueFd fd(OpenMountRoot(part));
        if (fd.Valid())
            WalkBelow(std::move(fd), 0, lister, buffer);
    }
}

ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, const PathExclusion& exclusion, DWORD* error)
{
    std::unique_ptr<PerMountSource> source(new PerMountSource());
    source->rootFd = rootFd;
    source->filter = filter;
    source->exclusion = exclusion;
    std::vector<std::string> passedOver;
    std::unique_ptr<Part> whole(new Part());
    whole->kind = &FANOTIFY_SOURCE;
    whole->source = StartFanotifyPassingOver(rootFd, subtree, filter, exclusion, &passedOver, error);
    if (whole->source == nullptr)
        return nullptr;
    source->parts.push_back(std::move(whole));
    bool started = true;
    for (size_t index = 0; subtree && started && index < passedOver.size(); index++) {
        if (!PathOrAboveLeftOut(exclusion, passedOver[index]))
            started = StartInotifyPart(*source, passedOver[index], error);
    }
    if (started && subtree && !MakePollSet(*source)) {
        *error = ERROR_NO_SYSTEM_RESOURCES;
        started = false;
    }
    if (!started) {
        StopParts(*source);
        return nullptr;
    }
    return static_cast<ChangeSource*>(static_cast<void*>(source.release()));
}

void Stop(ChangeSource* kept)
{
    PerMountSource* source = &Of(kept);
    StopParts(*source);
    delete source;
}

int Descriptor(const ChangeSource* kept)
{
    const PerMountSource& source = Of(kept);
    const Part& whole = *source.parts[0];
    return source.pollSet.Valid() ? source.pollSet.Get() : whole.kind->descriptor(whole.source);
}

int PollDescriptor(const ChangeSource* kept)
{
    const PerMountSource& source = Of(kept);
    const Part& whole = *source.parts[0];
    return source.pollSet.Valid() ? source.pollSet.Get() : ChangeSourcePollDescriptor(*whole.kind, whole.source);
}

// The reader reads through ReadAndTranslate; this serves one that reads
// the fanotify part's descriptor itself.
void Translate(ChangeSource* kept, const void* events, size_t length, RecordQueue& out)
{
    Part& whole = *Of(kept).parts[0];
    whole.kind->translate(whole.source, events, length, out);
}

// Reads the next part, after the one read last, whose queue holds events:
// each part in turn, so that none waits behind a busy one.
bool ReadAndTranslate(ChangeSource* kept, unsigned char* buffer, size_t size, RecordQueue& out)
{
    PerMountSource& source = Of(kept);
    size_t count = source.parts.size();
    for (size_t step = 0; step < count; step++) {
        size_t index = (source.next + step) % count;
        Part& part = *source.parts[index];
        if (part.ended)
            continue;
        ssize_t got;
        do {
            got = read(part.kind->descriptor(part.source), buffer, size);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            continue;
        source.next = index + 1;
        if (index == 0 && count == 1) {
            part.kind->translate(part.source, buffer, (size_t)got, out);
            return true;
        }
        part.kind->translate(part.source, buffer, (size_t)got, part.records);
        HandOver(source, part, out);
        return true;
    }
    return false;
}

SourceClock::time_point Deadline(const ChangeSource* kept)
{
    SourceClock::time_point earliest = NO_DEADLINE;
    for (const std::unique_ptr<Part>& part : Of(kept).parts) {
        if (part->ended)
            continue;
        SourceClock::time_point deadline = ChangeSourceDeadline(*part->kind, part->source);
        if (deadline < earliest)
            earliest = deadline;
    }
    return earliest;
}

void DeadlinePassed(ChangeSource* kept, SourceClock::time_point now, RecordQueue& out)
{
    PerMountSource& source = Of(kept);
    for (std::unique_ptr<Part>& part : source.parts) {
        if (part->ended || ChangeSourceDeadline(*part->kind, part->source) > now)
            continue;
        part->kind->deadlinePassed(part->source, now, part->records);
        HandOver(source, *part, out);
    }
}

void Drained(ChangeSource* kept, RecordQueue& out)
{
    PerMountSource& source = Of(kept);
    for (std::unique_ptr<Part>& part : source.parts) {
        if (part->ended)
            continue;
        part->kind->drained(part->source, part->records);
        HandOver(source, *part, out);
    }
    if (source.pollSet.Valid())
        FollowMountsPassedOver(source, out);
}

// The inotify parts' walks use a working directory of the thread's own.
void PrepareThread()
{
    if (INOTIFY_SOURCE.prepareThread != nullptr)
        INOTIFY_SOURCE.prepareThread();
}

} // namespace

} // namespace per_mount

const ChangeSourceKind PER_MOUNT_SOURCE = {
    "per-mount",
    per_mount::Start,
    per_mount::Stop,
    per_mount::Descriptor,
    per_mount::Translate,
    per_mount::Deadline,
    per_mount::DeadlinePassed,
    per_mount::Drained,
    per_mount::PrepareThread,
    per_mount::PollDescriptor,
    per_mount::ReadAndTranslate,
};
