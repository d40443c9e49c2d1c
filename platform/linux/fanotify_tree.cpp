// The kept tree of the whole-file-system source: a slot per directory of
// the tree known so far (its handle, parent and name), the path of a record
// built from it, and the walk that lists a directory moved in.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "change_filter.h"
#include "fanotify_source.h"

namespace {

const int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists the entries of the directory `relative` to `topFd`, which stands
// at `parent`, and adds its subdirectories to `pending`.
void ListOne(FanotifySource& source, int topFd, int parent, const std::string& relative,
             std::vector<std::pair<int, std::string>>& pending, RecordQueue& out)
{
    UniqueFd fd(openat(topFd, relative.c_str(), OPEN_DIRECTORY_FLAGS));
    DIR* listing = fd.Valid() ? fdopendir(fd.Get()) : nullptr;
    if (listing == nullptr)
        return;
    fd.Release(); // the listing owns it now
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDirectory = entry->d_type == DT_DIR;
        if (NameWanted(source, isDirectory))
            Emit(source, out, FILE_ACTION_ADDED, parent, name);
        source.walked.insert(WalkedKey(parent, name));
        std::string key;
        std::string below = relative + "/" + name;
        if (!isDirectory || !HandleOf(topFd, below.c_str(), &key))
            continue;
        auto known = source.handleSlots.find(key);
        // A bind mount of a directory inside itself is walked once.
        if (known != source.handleSlots.end() && IsWithin(source, parent, known->second))
            continue;
        int child = known != source.handleSlots.end() ? known->second : NewSlot(source, parent, name, key);
        source.directories[child].parent = parent;
        source.directories[child].name = name;
        pending.emplace_back(child, below);
    }
    closedir(listing);
}

} // namespace

int NewSlot(FanotifySource& source, int parent, const std::string& name, const std::string& handle)
{
    int slot;
    if (!source.freeSlots.empty()) {
        slot = source.freeSlots.back();
        source.freeSlots.pop_back();
    } else {
        source.directories.emplace_back();
        slot = (int)source.directories.size() - 1;
    }
    Directory& directory = source.directories[slot];
    directory.parent = parent;
    directory.name = name;
    directory.handle = handle;
    source.handleSlots[handle] = slot;
    return slot;
}

void FreeSlot(FanotifySource& source, int slot)
{
    source.handleSlots.erase(source.directories[slot].handle);
    source.directories[slot] = Directory();
    source.freeSlots.push_back(slot);
}

namespace {

// True when `slot` is `top` or below it; `damaged` when the chain up from
// `slot` does not end. A moved directory is relinked, never made its own
// ancestor, so the walk up ends; the bound guards against a damaged chain
// all the same.
bool Reaches(const FanotifySource& source, int slot, int top, bool damaged)
{
    for (size_t steps = 0; steps <= source.directories.size(); steps++) {
        if (slot == top)
            return true;
        if (slot < 0)
            return false;
        slot = source.directories[slot].parent;
    }
    return damaged;
}

} // namespace

bool IsWithin(const FanotifySource& source, int slot, int top)
{
    return Reaches(source, slot, top, true);
}

bool InTree(const FanotifySource& source, int slot)
{
    return Reaches(source, slot, ROOT_SLOT, false);
}

void Emit(FanotifySource& source, RecordQueue& out, DWORD action, int slot, const std::string& name)
{
    std::vector<const std::string*>& parts = source.components;
    parts.clear();
    parts.push_back(&name);
    for (int at = slot; at > ROOT_SLOT; at = source.directories[at].parent) {
        // Only a damaged stream could link a directory below itself.
        if (parts.size() > source.directories.size())
            return;
        parts.push_back(&source.directories[at].name);
    }
    for (size_t i = 0, j = parts.size() - 1; i < j; i++, j--)
        std::swap(parts[i], parts[j]);
    RecordQueueAppend(out, action, parts.data(), parts.size());
}

bool NameWanted(const FanotifySource& source, bool isDirectory)
{
    return FilterWantsNames(source.filter, isDirectory);
}

bool ValidName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string WalkedKey(int slot, const std::string& name)
{
    std::string key(reinterpret_cast<const char*>(&slot), sizeof slot);
    return key + name;
}

// True when `name` in `slot` was listed by a walk not yet drained: its own
// creation is not listed again. Forgets it.
bool TakeWalked(FanotifySource& source, int slot, const std::string& name)
{
    return !source.walked.empty() && source.walked.erase(WalkedKey(slot, name)) > 0;
}

// Lists everything below a directory that moved in: it became part of the
// tree, and nothing in it was listed before. It is opened by its handle:
// the names kept for it and its parents may be stale by now.
void ListMovedIn(FanotifySource& source, int slot, const std::string& handle, RecordQueue& out)
{
    UniqueFd top = OpenHandle(source, handle);
    if (!top.Valid())
        return;
    std::vector<std::pair<int, std::string>> pending{{slot, "."}}; // slot, path below the directory moved in
    while (!pending.empty()) {
        auto [parent, relative] = pending.back();
        pending.pop_back();
        ListOne(source, top.Get(), parent, relative, pending, out);
    }
}
