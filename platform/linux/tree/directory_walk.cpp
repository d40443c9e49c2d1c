/*
 * Lists directories from raw getdents64 records and walks the tree below an open descriptor
 * without recursion. ListEntriesWithInodes decodes the records, and ListEntries and ReadFrame
 * adapt its plain function-pointer callback. WalkBelow keeps an explicit stack of Frames. Each
 * frame is listed once by ReadFrame when pushed, and its subdirectories are then entered one at a
 * time, in listing order. To bound descriptors, it closes frames far below the top, and FrameFd
 * reopens them by name from the nearest open ancestor when the walk climbs back.
 */
#include "directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Directory descriptors a walk keeps open at once; deeper ancestors are
// opened again from an open one when the walk climbs back to them.
const size_t WALK_OPEN_LIMIT = 64;
// ListEntriesWithInodes grows a smaller caller buffer to this size and never shrinks a larger one.
const size_t ENTRY_BUFFER_BYTES = 64 * 1024;

// A record of getdents64.
struct DirectoryEntry {
    uint64_t inode;
    int64_t offset;
    // Whole record size including padding: the only way to reach the next record.
    unsigned short length;
    unsigned char type;
    char name[1];
};

// One directory on the walk's stack: subdirectories and inodes are parallel, and next indexes the
// next one to enter.
struct Frame {
    UniqueFd fd;
    int slot;
    std::string name; // in the parent frame's directory
    std::vector<std::string> subdirectories;
    std::vector<uint64_t> inodes; // of the subdirectories, as listed
    size_t next = 0;
};

// The process or the system has no descriptor or memory left: a directory
// passed over for that would go unwatched without a word.
bool OutOfResources()
{
    // Reads errno, so it must be called straight after the failing call.
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
}

bool IsDirectoryEntry(int dirFd, const char* name, unsigned char type)
{
    if (type != DT_UNKNOWN)
        return type == DT_DIR;
    struct stat status;
    // With an unknown kind, a symbolic link to a directory counts as no directory, and an entry
    // that is gone counts as none.
    return fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
}

// Lists the frame's entries to the visitor and keeps its subdirectories.
void ReadFrame(Frame& frame, WalkVisitor& visitor, std::vector<unsigned char>& buffer)
{
    // The callback is a plain function pointer, so frame and visitor travel through this struct as
    // its context.
    struct Context {
        Frame& frame;
        WalkVisitor& visitor;
    } context{frame, visitor};
    auto visit = [](void* opaque, const char* name, bool isDirectory, uint64_t inode) {
        Context& at = *static_cast<Context*>(opaque);
        at.visitor.Listed(at.frame.slot, name, isDirectory);
        if (isDirectory) {
            at.frame.subdirectories.emplace_back(name);
            at.frame.inodes.push_back(inode);
        }
    };
    uint64_t selfInode = 0;
    ListEntriesWithInodes(frame.fd.Get(), buffer, visit, &context, &selfInode);
    // Sent only after every entry of the listing has gone to Listed.
    visitor.ListingRead(frame.slot, frame.fd.Get(), selfInode);
}

// The frame's descriptor, opened again from the nearest open ancestor if the
// walk had closed it. Keeps the last few of the reopened chain open.
int FrameFd(std::vector<Frame>& frames, size_t index)
{
    if (frames[index].fd.Valid())
        return frames[index].fd.Get();
    // The root frame is never closed by the walk, so this search stops there at the latest.
    size_t open = index;
    while (!frames[open].fd.Valid())
        open--;
    for (size_t at = open + 1; at <= index; at++) {
        UniqueFd fd(openat(frames[at - 1].fd.Get(), frames[at].name.c_str(), OPEN_DIRECTORY_FLAGS));
        // Ancestors other than the root, more than 32 levels above index, are closed as the chain
        // goes down. For index 100 reopened from 10, frames 10 to 67 close and 68 to 100 stay
        // open. Each one is closed only after its child was opened from it.
        if (at - 1 > 0 && at - 1 + WALK_OPEN_LIMIT / 2 < index)
            frames[at - 1].fd.Reset();
        if (!fd.Valid())
            return -1;
        frames[at].fd = std::move(fd);
    }
    return frames[index].fd.Get();
}

} // namespace

void ListEntries(int fd, std::vector<unsigned char>& buffer, EntryCall call, void* context)
{
    struct Plain {
        EntryCall call;
        void* context;
    } plain{call, context};
    auto visit = [](void* opaque, const char* name, bool isDirectory, uint64_t) {
        Plain& at = *static_cast<Plain*>(opaque);
        at.call(at.context, name, isDirectory);
    };
    ListEntriesWithInodes(fd, buffer, visit, &plain, nullptr);
}

void ListEntriesWithInodes(int fd, std::vector<unsigned char>& buffer, InodeEntryCall call, void* context,
                           uint64_t* selfInode)
{
    if (buffer.size() < ENTRY_BUFFER_BYTES)
        buffer.resize(ENTRY_BUFFER_BYTES);
    for (;;) {
        // Reads from the descriptor's current position; 0 (end) or -1 (error) ends the listing.
        long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (got <= 0)
            return;
        for (long at = 0; at < got;) {
            const DirectoryEntry* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data() + at);
            at += entry->length;
            const char* name = entry->name;
            if (name[0] == '.' && name[1] == '\0' && selfInode != nullptr)
                *selfInode = entry->inode;
            // Skips "." and ".." after "." has given its inode.
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            call(context, name, IsDirectoryEntry(fd, name, entry->type), entry->inode);
        }
    }
}

bool WalkBelow(UniqueFd fd, int slot, WalkVisitor& visitor, std::vector<unsigned char>& buffer)
{
    std::vector<Frame> frames;
    frames.push_back(Frame{std::move(fd), slot, std::string(), {}, {}, 0});
    ReadFrame(frames.back(), visitor, buffer);
    while (!frames.empty()) {
        size_t top = frames.size() - 1;
        if (frames[top].next == frames[top].subdirectories.size()) {
            frames.pop_back();
            continue;
        }
        // Read before the name is moved out and next advances.
        uint64_t listedInode = frames[top].inodes[frames[top].next];
        std::string name = std::move(frames[top].subdirectories[frames[top].next++]);
        int parentFd = FrameFd(frames, top);
        if (parentFd < 0 && OutOfResources())
            return false;
        if (parentFd < 0) {
            // The parent cannot be reached again, so its remaining subdirectories are dropped.
            frames[top].next = frames[top].subdirectories.size();
            continue;
        }
        // With O_NOFOLLOW and O_DIRECTORY, a link or a non-directory put in its place fails here.
        UniqueFd childFd(openat(parentFd, name.c_str(), OPEN_DIRECTORY_FLAGS));
        if (!childFd.Valid() && OutOfResources())
            return false;
        if (!childFd.Valid()) {
            if (errno == ENOENT || errno == ENOTDIR)
                visitor.Vanished(frames[top].slot, name);
            continue; // gone, unreadable or a link: passed over
        }
        int child = visitor.EnteredListed(frames[top].slot, name, childFd.Get(), listedInode);
        if (child == STOP_WALK)
            return false;
        // Under NO_WALK, childFd closes as it leaves scope.
        if (child < 0)
            continue;
        frames.push_back(Frame{std::move(childFd), child, std::move(name), {}, {}, 0});
        ReadFrame(frames.back(), visitor, buffer);
        // Once past 64 frames, the one 64 below the top is closed, unless it is the root. With 66
        // frames, index 1 closes and FrameFd reopens it later.
        if (frames.size() > WALK_OPEN_LIMIT) {
            Frame& far = frames[frames.size() - 1 - WALK_OPEN_LIMIT];
            if (&far != &frames[0])
                far.fd.Reset();
        }
    }
    return true;
}
