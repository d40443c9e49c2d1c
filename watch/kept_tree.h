// The kept tree of --rescan: every entry the listing has told a reader of,
// with its kind, size and last write time. It starts as the disk holds the
// tree and follows each change listed; after an overflow the disk is read
// again and the difference is what the reader missed.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "exclude.h"
#include "win32.h"

typedef std::basic_string<WCHAR> WidePath;

struct KeptEntry {
    bool known;     // read from the disk; not when it was gone already
    bool directory;
    unsigned long long size;
    unsigned long long writeTime; // FILETIME's count
};

struct KeptTree {
    WidePath root;                         // the watched directory, for the Find calls
    std::map<WidePath, KeptEntry> entries; // by path relative to the root
    const ExcludeList* excludes;           // NULL or empty: nothing left out
    const std::atomic<LONG>* stop;         // NULL, or a read of the tree ends once not 0
};

// One line of a rescan: FILE_ACTION_ADDED, _REMOVED or _MODIFIED and a path.
struct KeptChange {
    DWORD action;
    WidePath path;
};

// Reads the tree below `directory` (ANSI) into `tree`, leaving out what
// `excludes` matches. A read ends early once `stop` (may be NULL) is set:
// the watch is ending, and a tree half read says nothing.
void KeptStart(KeptTree* tree, const char* directory, const ExcludeList* excludes,
               const std::atomic<LONG>* stop);

// A change listed, with the path as the record gives it.
void KeptAdded(KeptTree* tree, const WidePath& path);
void KeptRemoved(KeptTree* tree, const WidePath& path);
void KeptModified(KeptTree* tree, const WidePath& path);
// False when the old name is not kept: the reader has nothing to move, and
// the new name is for it an item added (the caller lists it so).
bool KeptRenamed(KeptTree* tree, const WidePath& old, const WidePath& renamed);

// Reads the disk again and appends to `changes` what differs from the kept
// tree, which then holds what the disk does. Applied in order, the changes
// take a reader from the kept tree to the disk: first each entry gone (the
// top one of a directory gone), then, parents first, each one new (a kind
// changed is both) and each file whose size or write time changed. A
// directory that cannot be read is taken to hold what was kept below it.
// A read stopped early lists nothing and keeps the tree as it was.
void KeptRescan(KeptTree* tree, std::vector<KeptChange>* changes);
