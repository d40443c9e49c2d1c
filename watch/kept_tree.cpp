// The kept tree: read with the Find calls, followed from the listed
// changes, and compared with the disk after an overflow. Paths are kept
// whole, relative to the root, so that a map in path order puts a
// directory before all that it holds and what it holds in one run.
#include "kept_tree.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "name_forms.h"
#include "system.h"

typedef std::map<WidePath, KeptEntry> Entries;

// The longest relative path kept: the longest a record of a batch holds.
static const size_t MAX_PATH_UNITS = MAX_NAME_UNITS;

static WCHAR Separator()
{
    return SystemIsSeparator('\\') ? (WCHAR)'\\' : (WCHAR)'/';
}

static WidePath Below(const WidePath& path)
{
    return path + Separator();
}

// True when `path` starts with `prefix`, a path and its separator.
static bool IsBelow(const WidePath& path, const WidePath& prefix)
{
    return path.compare(0, prefix.size(), prefix) == 0;
}

// `path` followed by `name`, with a separator between them where the path
// does not end in one (a root, "C:\\") or, on Windows, name a drive's
// current directory ("C:").
static WidePath Joined(const WidePath& path, const WidePath& name)
{
    bool drive = Separator() == (WCHAR)'\\' && !path.empty() && path.back() == (WCHAR)':';
    if (path.empty() || path.back() == Separator() || drive)
        return path + name;
    return path + Separator() + name;
}

// The path the Find calls take for an entry relative to the root.
static WidePath FullPath(const KeptTree& tree, const WidePath& relative)
{
    return relative.empty() ? tree.root : Joined(tree.root, relative);
}

static bool Excluded(const KeptTree& tree, const WidePath& relative)
{
    if (tree.excludes == NULL || tree.excludes->count == 0)
        return false;
    char path[NAME_BYTES_LIMIT];
    NameBytes(relative.data(), relative.size(), true, path);
    return PathExcluded(*tree.excludes, path);
}

static KeptEntry EntryOf(const WIN32_FIND_DATAW& data)
{
    KeptEntry entry;
    entry.known = true;
    // A link to a directory is an entry of its own, not a way into it.
    entry.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entry.size = entry.directory ? 0 : ((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    entry.writeTime = entry.directory ? 0
                                      : ((unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32) |
                                            data.ftLastWriteTime.dwLowDateTime;
    return entry;
}

static bool IsDotName(const WCHAR* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The entries of one directory into `found`; its subdirectories also onto
// `pending`. False when it cannot be listed for another reason than being
// gone.
static bool ListDirectory(const KeptTree& tree, const WidePath& relative, Entries* found,
                          std::vector<WidePath>* pending)
{
    WidePath pattern = Joined(FullPath(tree, relative), WidePath(1, (WCHAR)'*'));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    do {
        if (IsDotName(data.cFileName))
            continue;
        WidePath path = relative.empty() ? WidePath(data.cFileName) : Below(relative) + data.cFileName;
        if (path.size() > MAX_PATH_UNITS || Excluded(tree, path))
            continue;
        KeptEntry entry = EntryOf(data);
        (*found)[path] = entry;
        if (entry.directory)
            pending->push_back(path);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

// What the disk holds below the root. A directory that cannot be read keeps
// what `kept` held below it. False when stopped before the end.
static bool ReadDisk(const KeptTree& tree, const Entries& kept, Entries* found)
{
    std::vector<WidePath> pending(1, WidePath());
    while (!pending.empty()) {
        if (tree.stop != NULL && tree.stop->load(std::memory_order_relaxed) != 0)
            return false;
        WidePath relative = pending.back();
        pending.pop_back();
        if (ListDirectory(tree, relative, found, &pending))
            continue;
        WidePath prefix = relative.empty() ? relative : Below(relative);
        for (Entries::const_iterator at = kept.lower_bound(prefix); at != kept.end() && IsBelow(at->first, prefix);
             ++at)
            (*found)[at->first] = at->second;
    }
    return true;
}

void KeptStart(KeptTree* tree, const char* directory, const ExcludeList* excludes, const std::atomic<LONG>* stop)
{
    std::vector<WCHAR> wide(strlen(directory) + 1);
    int units = MultiByteToWideChar(CP_ACP, 0, directory, -1, wide.data(), (int)wide.size());
    tree->root = units > 0 ? WidePath(wide.data()) : WidePath();
    tree->excludes = excludes;
    tree->stop = stop;
    Entries none;
    tree->entries.clear();
    ReadDisk(*tree, none, &tree->entries);
}

static void EraseBelow(Entries* entries, const WidePath& path)
{
    WidePath prefix = Below(path);
    Entries::iterator at = entries->lower_bound(prefix);
    while (at != entries->end() && IsBelow(at->first, prefix))
        at = entries->erase(at);
}

void KeptAdded(KeptTree* tree, const WidePath& path)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(FullPath(*tree, path).c_str(), &data);
    Entries::iterator kept = tree->entries.find(path);
    if (find == INVALID_HANDLE_VALUE) {
        // Gone already: the reader has it all the same, as it was or of a
        // kind unknown, until it is listed gone.
        if (kept == tree->entries.end())
            tree->entries[path] = KeptEntry{false, false, 0, 0};
        return;
    }
    KeptEntry entry = EntryOf(data);
    FindClose(find);
    if (kept != tree->entries.end() && kept->second.directory && !entry.directory)
        EraseBelow(&tree->entries, path);
    tree->entries[path] = entry;
}

void KeptRemoved(KeptTree* tree, const WidePath& path)
{
    tree->entries.erase(path);
    EraseBelow(&tree->entries, path);
}

void KeptModified(KeptTree* tree, const WidePath& path)
{
    if (tree->entries.count(path) != 0)
        KeptAdded(tree, path);
}

bool KeptRenamed(KeptTree* tree, const WidePath& old, const WidePath& renamed)
{
    Entries::iterator top = tree->entries.find(old);
    if (top == tree->entries.end())
        return false;
    Entries moved;
    moved[renamed] = top->second;
    WidePath prefix = Below(old);
    for (Entries::iterator at = tree->entries.lower_bound(prefix); at != tree->entries.end() && IsBelow(at->first, prefix);
         ++at)
        moved[renamed + at->first.substr(old.size())] = at->second;
    KeptRemoved(tree, old);
    KeptRemoved(tree, renamed);
    tree->entries.insert(moved.begin(), moved.end());
    return true;
}

// The parent of a relative path; empty for an entry of the root.
static WidePath ParentOf(const WidePath& path)
{
    size_t separator = path.find_last_of(Separator());
    return separator == WidePath::npos ? WidePath() : path.substr(0, separator);
}

static bool Replaced(const KeptEntry& before, const Entries& found, const WidePath& path);

// False when the parent is listed gone itself: nothing below it is a line
// of its own.
static bool ParentStays(const Entries& kept, const Entries& found, const WidePath& path)
{
    WidePath parent = ParentOf(path);
    Entries::const_iterator before = kept.find(parent);
    return parent.empty() || before == kept.end() || !Replaced(before->second, found, parent);
}

// An entry the reader must drop: gone, or of another kind than it was
// known to be.
static bool Replaced(const KeptEntry& before, const Entries& found, const WidePath& path)
{
    Entries::const_iterator now = found.find(path);
    return now == found.end() || (before.known && now->second.directory != before.directory);
}

// True when a directory above `path` is listed gone: the reader dropped
// what it held, so all of it that is on disk is new to it.
static bool BelowRemoved(const std::vector<WidePath>& removed, const WidePath& path)
{
    for (WidePath parent = ParentOf(path); !parent.empty(); parent = ParentOf(parent)) {
        std::vector<WidePath>::const_iterator at = std::lower_bound(removed.begin(), removed.end(), parent);
        if (at != removed.end() && *at == parent)
            return true;
    }
    return false;
}

void KeptRescan(KeptTree* tree, std::vector<KeptChange>* changes)
{
    Entries found;
    if (!ReadDisk(*tree, tree->entries, &found))
        return;
    const Entries& kept = tree->entries;
    std::vector<WidePath> removed; // in path order, as the map gives them
    for (Entries::const_iterator at = kept.begin(); at != kept.end(); ++at) {
        if (Replaced(at->second, found, at->first) && ParentStays(kept, found, at->first)) {
            changes->push_back(KeptChange{FILE_ACTION_REMOVED, at->first});
            removed.push_back(at->first);
        }
    }
    for (Entries::const_iterator at = found.begin(); at != found.end(); ++at) {
        Entries::const_iterator before = kept.find(at->first);
        if (before == kept.end() || Replaced(before->second, found, at->first) || BelowRemoved(removed, at->first))
            changes->push_back(KeptChange{FILE_ACTION_ADDED, at->first});
        else if (!at->second.directory && (!before->second.known || before->second.size != at->second.size ||
                                           before->second.writeTime != at->second.writeTime))
            changes->push_back(KeptChange{FILE_ACTION_MODIFIED, at->first});
    }
    tree->entries.swap(found);
}
