// The directories the whole-file-system source knows: those of the kept
// tree, by file handle, and those known to lie outside it, whose entries'
// changes the kernel is asked to drop.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory_tree.h"
#include "fanotify_marks.h"

namespace fanotify {

struct KnownDirectories {
    // What the read lists: the entries of every kept directory or of the
    // watched one alone, and which changes.
    bool subtree = true;
    DWORD filter = 0;

    // The kept directories; the watched one is ROOT_SLOT. Each by its
    // handle, and the handle of each slot (empty while the slot is free).
    DirectoryTree tree;
    std::unordered_map<std::string, int> slotOfHandle;
    std::vector<std::string> handleOfSlot;
    std::vector<int> removedSlots;          // reused by ForgetDirectory
    std::vector<unsigned char> entryBuffer; // reused by the walks below them

    // Directories outside the tree since an event already translated, and
    // still outside: their entries' changes print nothing.
    std::unordered_set<std::string> outside;
    // Ignore marks are flushed together (ForgetOutside): counted, so that
    // a directory left out is marked again once.
    uint64_t flushes = 1;
    // The directory that holds the watched one: the deletion of its entry
    // must never be ignored.
    std::string holder;
};

// The slot of the directory `handle`, NO_SLOT when it is not kept.
int SlotOfHandle(const KnownDirectories& directories, const std::string& handle);
// Keeps the directory `handle` as the entry `name` of `parent` (NO_SLOT for
// the watched directory).
int KeepDirectory(KnownDirectories& directories, int parent, const std::string& name, const std::string& handle);
// Frees `slot` and every directory kept below it, and drops their handles.
void ForgetDirectory(KnownDirectories& directories, int slot);
// True when `slot` is the watched directory or below it. A damaged chain
// answers true, and its records' paths append nothing.
bool InTree(const KnownDirectories& directories, int slot);

// Remembers the directory `handle` as outside the tree.
void RememberOutside(KnownDirectories& directories, const FileSystemMarks& marks, const std::string& handle);
// Forgets every directory known to lie outside, and has the kernel report
// their entries' changes again: one of them may have moved into the tree.
void ForgetOutside(KnownDirectories& directories, const FileSystemMarks& marks);
// Has the kernel drop the changes of the entries of the directory `handle`,
// which lies outside the tree or is left out.
void IgnoreOutside(const KnownDirectories& directories, const FileSystemMarks& marks, const std::string& handle);
// The watched directory moved into the directory `holder`.
void HolderChanged(KnownDirectories& directories, const FileSystemMarks& marks, const std::string& holder);
// The kept directory `slot` moved out of the tree: it and what was kept
// below it are forgotten (what it holds is walked again if it comes back),
// and it is remembered as outside.
void MoveOutside(KnownDirectories& directories, const FileSystemMarks& marks, int slot);

} // namespace fanotify
