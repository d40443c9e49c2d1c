// The one walk of directories, for every change source: the entries of an
// open directory, each with its kind, and a depth-first walk below one.
//
// Both work from open descriptors and entry names alone, never from a path
// below the watched directory, so a directory opened by a file handle walks
// as well as one opened by name. The kind of an entry comes from the
// directory listing; where the file system leaves it unknown (DT_UNKNOWN),
// from fstatat.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

const int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using EntryCall = void (*)(void* context, const char* name, bool isDirectory);

// Calls `call(context, name, isDirectory)` for each entry of the directory
// open as `fd`, from the descriptor's position on, "." and ".." left out.
// `buffer` is scratch space, kept by the caller so that it is not made
// afresh per directory.
void ListEntries(int fd, std::vector<unsigned char>& buffer, EntryCall call, void* context);

// The same, each entry with the inode the listing gives it; `selfInode` gets
// the one of the directory's own "." entry, 0 when the listing has none.
using InodeEntryCall = void (*)(void* context, const char* name, bool isDirectory, uint64_t inode);
void ListEntriesWithInodes(int fd, std::vector<unsigned char>& buffer, InodeEntryCall call, void* context,
                           uint64_t* selfInode);

// The same with any callable taking (const char* name, bool isDirectory).
template <typename Visit> void ListEntries(int fd, std::vector<unsigned char>& buffer, Visit& visit)
{
    ListEntries(
        fd, buffer,
        [](void* context, const char* name, bool isDirectory) { (*static_cast<Visit*>(context))(name, isDirectory); },
        &visit);
}

// What a walk below a directory asks of its user, who names each directory
// by a slot of its own.
struct WalkVisitor {
    // An entry of the directory `slot`.
    virtual void Listed(int slot, const char* name, bool isDirectory) = 0;
    // The subdirectory `name` of the directory `parent`, open as `fd`
    // (borrowed): the slot to walk it as, NO_WALK to pass it over, or
    // STOP_WALK to end the walk.
    virtual int Entered(int parent, const std::string& name, int fd) = 0;
    // The same, with the inode the parent's listing gave the subdirectory:
    // for a user that keeps it. The walk calls this one.
    virtual int EnteredListed(int parent, const std::string& name, int fd, uint64_t /*listedInode*/)
    {
        return Entered(parent, name, fd);
    }
    // The subdirectory `name` of `slot`, listed, was gone when the walk
    // came to open it.
    virtual void Vanished(int /*slot*/, const std::string& /*name*/) {}
    // The directory `slot`, open as `fd` (borrowed), has been listed:
    // `selfInode` is what its own "." entry gave, 0 when it gave none.
    virtual void ListingRead(int /*slot*/, int /*fd*/, uint64_t /*selfInode*/) {}

protected:
    ~WalkVisitor() = default;
};

const int NO_WALK = -1;
const int STOP_WALK = -2;

// Walks the directory open as `fd` (the visitor's `slot`) and everything
// below it, depth first: each directory's entries are listed, then its
// subdirectories entered. Never follows a symbolic link; depth costs neither
// C stack nor more than a few dozen descriptors. False when the visitor
// stopped it, or when a directory could not be opened for want of
// descriptors or memory (errno says which): it is never passed over.
bool WalkBelow(UniqueFd fd, int slot, WalkVisitor& visitor, std::vector<unsigned char>& buffer);
