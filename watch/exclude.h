// Exclusion patterns: which paths below the watched directory are left out.
//
// A path is relative to the watched directory, its components separated by
// '/'. A pattern without '/' is matched against every component, so that
// "node_modules" or "*.o" leave out such an item at any depth with all that
// it holds. A pattern with '/' (a leading one included) is matched against
// the path from the top: "build/out" leaves out that item and all below it.
// In a pattern '*' matches any run of characters but '/', '**' any run at
// all, '?' one character but '/', and "[...]" one byte of a set ("[a-z]",
// "[!0-9]"). A trailing '/' is dropped: once an item is gone nothing tells
// whether it was a directory.
//
// Nothing here depends on the program or the system, so the change sources
// of a platform can call PathExcluded while they walk a tree.
#pragma once

#include <cstddef>

// Patterns and the text they point into, of fixed size.
constexpr size_t MAX_EXCLUDES = 1024;
constexpr size_t EXCLUDE_TEXT_BYTES = 64 * 1024;

struct ExcludePattern {
    const char* text; // without its leading and trailing '/'
    bool anchored;    // held a '/': matched from the top
};

struct ExcludeList {
    ExcludePattern patterns[MAX_EXCLUDES];
    size_t count;
    char text[EXCLUDE_TEXT_BYTES];
    size_t textUsed;
};

void ClearExcludes(ExcludeList* list);

// Adds one pattern of `length` bytes. `isSeparator` says which characters
// part a path on this system; each becomes '/'. Returns false when the
// pattern is empty (after its '/' are dropped) or the list is full;
// `*full` then tells which.
bool AddExclude(ExcludeList* list, const char* pattern, size_t length, bool (*isSeparator)(char), bool* full);

// True when a pattern matches `relativePath` or one of the directories
// that lead to it.
bool PathExcluded(const ExcludeList& list, const char* relativePath);
