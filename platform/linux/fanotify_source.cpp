// The change source for a privileged process: one fanotify mark per file
// system covers the whole tree, whatever its size, so starting costs the
// same for ten directories or a million.
//
// The kernel names each change by the file handle of its directory and an
// entry name. Directories of the tree are kept by handle, each with its
// parent and name, and moved as the events say, so a path is always the one
// the change had when it happened. A directory first met in an event is
// placed once, by opening its handle; one found outside the tree is
// remembered as such in a bounded cache, so changes elsewhere on the file
// system cost one lookup and print nothing.
//
// Refused (so that the inotify tree takes over) without CAP_SYS_ADMIN, on a
// kernel without rename events (before 5.17), and when a file system below
// the watched directory cannot be marked (one without file handles).
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "change_source.h"
#include "change_filter.h"

namespace {

const int ROOT_SLOT = 0;
const int NO_SLOT = -1;
// The parent of a directory that moved out of the tree.
const int OUTSIDE_SLOT = -2;
// Directories known to lie outside the tree; the cache is emptied when full.
const size_t OUTSIDE_CACHE_LIMIT = 64 * 1024;
const int OPEN_DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The changes of entries of a directory outside the tree that the kernel is
// asked to drop.
const uint64_t IGNORED_OUTSIDE = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;
const unsigned INIT_FLAGS = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                            FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID;

// File systems whose changes no notification reports: left out.
const char* const PSEUDO_FILE_SYSTEMS[] = {
    "proc",  "sysfs",   "cgroup", "cgroup2",   "devpts",   "securityfs",  "debugfs",  "tracefs",   "pstore",
    "bpf",   "mqueue",  "configfs", "fusectl", "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "nsfs",
    "rpc_pipefs", "hugetlbfs"};

struct Directory {
    int parent = NO_SLOT;
    std::string name;
    std::string handle; // key in handleSlots
};

// One entry of an event: a directory's handle and, maybe, a name in it.
struct Entry {
    bool present = false;
    std::string handle;
    std::string name;
    bool hasName = false;
};

} // namespace

struct FanotifySource {
    int fanotifyFd = -1;
    int rootFd = -1;
    bool subtree = true;
    DWORD filter = 0;
    bool rootGone = false;
    std::vector<int> mountFds; // one per file system marked, for opening handles
    std::unordered_map<std::string, int> mountOfFsid;

    std::vector<Directory> directories; // by slot; slot 0 is the watched directory
    std::vector<int> freeSlots;
    std::unordered_map<std::string, int> handleSlots;
    std::unordered_set<std::string> outside;
    // Entries listed by the walk of a directory moved in, until the queue
    // is drained: their own creation events must not list them again.
    std::unordered_set<std::string> walked;

    std::vector<const std::string*> components;
    Entry where, from, to, child; // of the event being translated
};

namespace {

std::string FsidKey(const void* fsid)
{
    return std::string(static_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
}

// A handle as the kernel reports it: the file system's id, then the
// file_handle's type and bytes.
std::string HandleKey(const __kernel_fsid_t& fsid, const file_handle& handle)
{
    std::string key = FsidKey(&fsid);
    key.append(reinterpret_cast<const char*>(&handle.handle_type), sizeof handle.handle_type);
    key.append(reinterpret_cast<const char*>(handle.f_handle), handle.handle_bytes);
    return key;
}

// The handle of the directory at `path` under `dirFd` ("" for dirFd itself).
bool HandleOf(int dirFd, const char* path, std::string* key)
{
    struct {
        file_handle handle;
        unsigned char bytes[MAX_HANDLE_SZ];
    } buffer;
    buffer.handle.handle_bytes = MAX_HANDLE_SZ;
    int mountId;
    int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
    if (name_to_handle_at(dirFd, path, &buffer.handle, &mountId, flags) != 0)
        return false;
    struct statfs info;
    if (fstatfs(dirFd, &info) != 0)
        return false;
    __kernel_fsid_t fsid;
    memcpy(&fsid, &info.f_fsid, sizeof fsid);
    *key = HandleKey(fsid, buffer.handle);
    return true;
}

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

// True when `slot` is `top` or below it, or when the chain up from `slot`
// is damaged.
bool IsWithin(const FanotifySource& source, int slot, int top)
{
    for (size_t steps = 0; steps <= source.directories.size(); steps++) {
        if (slot == top)
            return true;
        if (slot < 0)
            return false;
        slot = source.directories[slot].parent;
    }
    return true;
}

bool InTree(const FanotifySource& source, int slot)
{
    // A moved directory is relinked, never made its own ancestor, so the
    // walk up ends; the bound guards against a damaged chain all the same.
    for (size_t steps = 0; steps <= source.directories.size(); steps++) {
        if (slot == ROOT_SLOT)
            return true;
        if (slot < 0)
            return false;
        slot = source.directories[slot].parent;
    }
    return false;
}

// Forgets every directory known to lie outside, and has the kernel report
// their entries' changes again: one of them may have moved into the tree.
void ForgetOutside(FanotifySource& source)
{
    source.outside.clear();
    fanotify_mark(source.fanotifyFd, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

void RememberOutside(FanotifySource& source, const std::string& handle)
{
    if (source.outside.size() >= OUTSIDE_CACHE_LIMIT)
        ForgetOutside(source);
    source.outside.insert(handle);
}

std::string PathOfFd(int fd)
{
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string path(PATH_MAX, '\0');
    ssize_t length = readlink(link, &path[0], path.size());
    if (length <= 0)
        return std::string();
    path.resize((size_t)length);
    return path;
}

// The name under which the directory `child` stands in the directory open
// as `parentFd`, found by its inode; at a mount point the entry's own inode
// is the one covered, so every subdirectory is looked at then.
bool NameIn(int parentFd, const struct stat& child, std::string* name)
{
    int fd = openat(parentFd, ".", OPEN_DIRECTORY_FLAGS);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool found = false;
    for (int pass = 0; pass < 2 && !found; pass++) {
        rewinddir(listing);
        while (dirent* entry = readdir(listing)) {
            struct stat status;
            if ((pass == 0 ? entry->d_ino == child.st_ino : entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
                strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
                fstatat(parentFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                status.st_ino == child.st_ino && status.st_dev == child.st_dev) {
                *name = entry->d_name;
                found = true;
                break;
            }
        }
    }
    closedir(listing);
    return found;
}

int OpenHandle(const FanotifySource& source, const std::string& handle)
{
    auto mount = source.mountOfFsid.find(handle.substr(0, sizeof(__kernel_fsid_t)));
    std::string raw = handle.substr(sizeof(__kernel_fsid_t));
    if (mount == source.mountOfFsid.end() || raw.size() < sizeof(int) || raw.size() - sizeof(int) > MAX_HANDLE_SZ)
        return -1;
    struct {
        file_handle header;
        unsigned char bytes[MAX_HANDLE_SZ];
    } buffer;
    buffer.header.handle_bytes = (unsigned)(raw.size() - sizeof(int));
    memcpy(&buffer.header.handle_type, raw.data(), sizeof(int));
    memcpy(buffer.header.f_handle, raw.data() + sizeof(int), buffer.header.handle_bytes);
    return open_by_handle_at(source.mountFds[mount->second], &buffer.header, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One step up from the directory open as `fd`, which it closes: the parent
// open, or -1 at the top of the file system or on failure.
int Climb(int fd, std::string* parentHandle, std::string* name)
{
    int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat here;
    struct stat above;
    bool ok = parent >= 0 && fstat(fd, &here) == 0 && fstat(parent, &above) == 0 &&
              !(here.st_ino == above.st_ino && here.st_dev == above.st_dev) && HandleOf(parent, "", parentHandle) &&
              (name == nullptr || NameIn(parent, here, name));
    close(fd);
    if (!ok && parent >= 0)
        close(parent);
    return ok ? parent : -1;
}

// Places a directory met for the first time: opens it by its handle and
// climbs through ".." until a directory it knows. No path is read, so depth
// does not matter. Inside the tree, it climbs once more for the names and
// registers each directory on the way. NO_SLOT when it lies outside the
// tree or is gone; the directories climbed through are then remembered as
// outside too.
int Place(FanotifySource& source, const std::string& handle)
{
    std::vector<std::string> climbed{handle};
    int fd = OpenHandle(source, handle);
    while (fd >= 0 && !source.handleSlots.count(climbed.back()) && !source.outside.count(climbed.back())) {
        std::string parent;
        fd = Climb(fd, &parent, nullptr);
        if (fd >= 0)
            climbed.push_back(parent);
    }
    if (fd >= 0)
        close(fd);
    auto top = source.handleSlots.find(climbed.back());
    if (top == source.handleSlots.end() || !InTree(source, top->second)) {
        for (const std::string& outside : climbed)
            RememberOutside(source, outside);
        // The kernel drops the later changes of its entries itself, so a
        // busy directory elsewhere costs nothing more. Renames still come:
        // one may bring a directory into the tree.
        fd = OpenHandle(source, handle);
        if (fd >= 0) {
            fanotify_mark(source.fanotifyFd, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, IGNORED_OUTSIDE, fd, nullptr);
            close(fd);
        }
        return NO_SLOT;
    }
    std::vector<std::string> names(climbed.size());
    fd = OpenHandle(source, handle);
    for (size_t i = 0; i + 1 < climbed.size() && fd >= 0; i++) {
        std::string parent;
        fd = Climb(fd, &parent, &names[i]);
    }
    if (fd < 0)
        return NO_SLOT;
    close(fd);
    int slot = top->second;
    for (size_t i = climbed.size() - 1; i-- > 0;) {
        auto kept = source.handleSlots.find(climbed[i]);
        slot = kept != source.handleSlots.end() ? kept->second : NewSlot(source, slot, names[i], climbed[i]);
    }
    return slot;
}

// The slot of a directory of the tree, NO_SLOT for one outside it.
int Resolve(FanotifySource& source, const std::string& handle)
{
    auto known = source.handleSlots.find(handle);
    if (known != source.handleSlots.end())
        return InTree(source, known->second) ? known->second : NO_SLOT;
    if (source.outside.count(handle))
        return NO_SLOT;
    return Place(source, handle);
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

// Lists everything below a directory that moved in: it became part of the
// tree, and nothing in it was listed before.
void ListMovedIn(FanotifySource& source, int slot, RecordQueue& out)
{
    std::vector<std::pair<int, std::string>> pending; // slot, path below the root
    std::string path;
    size_t depth = 0;
    for (int at = slot; at > ROOT_SLOT; at = source.directories[at].parent) {
        if (++depth > source.directories.size())
            return;
        path = source.directories[at].name + (path.empty() ? "" : "/" + path);
    }
    pending.emplace_back(slot, path);
    while (!pending.empty()) {
        auto [parent, relative] = pending.back();
        pending.pop_back();
        int fd = openat(source.rootFd, relative.c_str(), OPEN_DIRECTORY_FLAGS);
        DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
        if (listing == nullptr) {
            if (fd >= 0)
                close(fd);
            continue;
        }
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
            if (isDirectory && HandleOf(source.rootFd, below.c_str(), &key)) {
                auto known = source.handleSlots.find(key);
                // A bind mount of a directory inside itself is walked once.
                if (known != source.handleSlots.end() && IsWithin(source, parent, known->second))
                    continue;
                int child = known != source.handleSlots.end() ? known->second : NewSlot(source, parent, name, key);
                source.directories[child].parent = parent;
                source.directories[child].name = name;
                pending.emplace_back(child, below);
            }
        }
        closedir(listing);
    }
}

// A directory entered the tree as `name` in `parent`.
void DirectoryArrived(FanotifySource& source, const Entry& child, int parent, const std::string& name, bool movedIn,
                      RecordQueue& out)
{
    if (!child.present)
        return;
    auto known = source.handleSlots.find(child.handle);
    int slot = known != source.handleSlots.end() ? known->second : NewSlot(source, parent, name, child.handle);
    // No directory moves below itself; a damaged stream may say so.
    if (IsWithin(source, parent, slot))
        return;
    source.directories[slot].parent = parent;
    source.directories[slot].name = name;
    if (movedIn) {
        // What lay below it may be known as outside.
        ForgetOutside(source);
        ListMovedIn(source, slot, out);
    }
}

void Renamed(FanotifySource& source, const Entry& from, const Entry& to, const Entry& child, bool isDirectory,
             RecordQueue& out)
{
    if (!from.present || !to.present || !ValidName(from.name) || !ValidName(to.name))
        return;
    if (child.present && child.handle == source.directories[ROOT_SLOT].handle)
        return; // the watched directory itself moved: it stays the root
    int fromSlot = Resolve(source, from.handle);
    int toSlot = Resolve(source, to.handle);
    bool wanted = NameWanted(source, isDirectory);
    if (fromSlot != NO_SLOT && toSlot != NO_SLOT) {
        if (wanted) {
            Emit(source, out, FILE_ACTION_RENAMED_OLD_NAME, fromSlot, from.name);
            Emit(source, out, FILE_ACTION_RENAMED_NEW_NAME, toSlot, to.name);
        }
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name, false, out);
    } else if (fromSlot != NO_SLOT) {
        if (wanted)
            Emit(source, out, FILE_ACTION_REMOVED, fromSlot, from.name);
        auto known = child.present ? source.handleSlots.find(child.handle) : source.handleSlots.end();
        if (isDirectory && known != source.handleSlots.end())
            source.directories[known->second].parent = OUTSIDE_SLOT;
    } else if (toSlot != NO_SLOT) {
        if (wanted && !source.walked.erase(WalkedKey(toSlot, to.name)))
            Emit(source, out, FILE_ACTION_ADDED, toSlot, to.name);
        if (isDirectory)
            DirectoryArrived(source, child, toSlot, to.name, true, out);
    }
}

void Changed(FanotifySource& source, uint64_t mask, const Entry& where, const Entry& child, RecordQueue& out)
{
    if (!where.present || !where.hasName)
        return;
    bool isDirectory = (mask & FAN_ONDIR) != 0;
    if (child.present && child.handle == source.directories[ROOT_SLOT].handle) {
        // The watched directory deleted: its watch ends.
        struct stat status;
        if ((mask & FAN_DELETE) && fstat(source.rootFd, &status) == 0 && status.st_nlink == 0) {
            source.rootGone = true;
            RecordQueueMark(out, RECORD_MARK_ROOT_GONE);
        }
        return;
    }
    int slot = Resolve(source, where.handle);
    if (slot == NO_SLOT)
        return;
    std::string name = where.name;
    if (name == ".") {
        // A change of a directory itself: listed as an entry of its parent.
        if (slot == ROOT_SLOT || !(mask & (FAN_MODIFY | FAN_ATTRIB)))
            return;
        name = source.directories[slot].name;
        slot = source.directories[slot].parent;
        if (slot < 0)
            return;
    }
    if (!ValidName(name))
        return;
    if (!source.subtree && slot != ROOT_SLOT)
        return;
    bool wanted = NameWanted(source, isDirectory);
    if (mask & FAN_CREATE) {
        if (wanted && !source.walked.erase(WalkedKey(slot, name)))
            Emit(source, out, FILE_ACTION_ADDED, slot, name);
        if (isDirectory)
            DirectoryArrived(source, child, slot, name, false, out);
    }
    if (mask & (FAN_MODIFY | FAN_ATTRIB))
        Emit(source, out, FILE_ACTION_MODIFIED, slot, name);
    if (mask & FAN_DELETE) {
        source.walked.erase(WalkedKey(slot, name));
        if (wanted)
            Emit(source, out, FILE_ACTION_REMOVED, slot, name);
        auto known = child.present ? source.handleSlots.find(child.handle) : source.handleSlots.end();
        if (isDirectory && known != source.handleSlots.end() && known->second != ROOT_SLOT)
            FreeSlot(source, known->second);
    }
}

// Reads one information record of an event; false when it is damaged.
bool ReadInfo(const unsigned char* record, size_t length, Entry* entry, bool withName)
{
    const size_t fixed = sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t) + sizeof(file_handle);
    if (length < fixed)
        return false;
    __kernel_fsid_t fsid;
    memcpy(&fsid, record + sizeof(fanotify_event_info_header), sizeof fsid);
    const unsigned char* handleAt = record + sizeof(fanotify_event_info_header) + sizeof fsid;
    file_handle header;
    memcpy(&header, handleAt, sizeof header);
    if (header.handle_bytes > MAX_HANDLE_SZ || header.handle_bytes > length - fixed)
        return false;
    // The key as HandleKey makes it, assigned in place: no allocation once
    // the entry's string has grown.
    entry->present = true;
    entry->handle.assign(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    entry->handle.append(reinterpret_cast<const char*>(&header.handle_type), sizeof header.handle_type);
    entry->handle.append(reinterpret_cast<const char*>(handleAt + sizeof header), header.handle_bytes);
    entry->hasName = withName;
    if (withName) {
        const char* name = reinterpret_cast<const char*>(handleAt + sizeof header + header.handle_bytes);
        size_t room = length - fixed - header.handle_bytes;
        size_t size = strnlen(name, room);
        if (size == room)
            return false; // no terminator within the record
        entry->name.assign(name, size);
    }
    return true;
}

void HandleEvent(FanotifySource& source, const fanotify_event_metadata& event, const unsigned char* infos,
                 size_t length, RecordQueue& out)
{
    if (event.mask & FAN_Q_OVERFLOW) {
        RecordQueueMark(out, RECORD_MARK_OVERFLOW);
        return;
    }
    // Kept in the source, so their strings are not made afresh per event.
    Entry& where = source.where;
    Entry& from = source.from;
    Entry& to = source.to;
    Entry& child = source.child;
    where.present = from.present = to.present = child.present = false;
    for (size_t at = 0; length - at >= sizeof(fanotify_event_info_header);) {
        fanotify_event_info_header info;
        memcpy(&info, infos + at, sizeof info);
        if (info.len < sizeof info || info.len > length - at)
            return;
        const unsigned char* record = infos + at;
        bool ok = true;
        switch (info.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME: ok = ReadInfo(record, info.len, &where, true); break;
        case FAN_EVENT_INFO_TYPE_DFID: ok = ReadInfo(record, info.len, &where, false); break;
        case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: ok = ReadInfo(record, info.len, &from, true); break;
        case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: ok = ReadInfo(record, info.len, &to, true); break;
        case FAN_EVENT_INFO_TYPE_FID: ok = ReadInfo(record, info.len, &child, false); break;
        default: break; // a kind this source does not use
        }
        if (!ok)
            return;
        at += info.len;
    }
    if (event.mask & FAN_RENAME)
        Renamed(source, from, to, child, (event.mask & FAN_ONDIR) != 0, out);
    else
        Changed(source, event.mask, where, child, out);
}

uint64_t MaskFor(DWORD filter)
{
    uint64_t mask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
    if (FilterWantsWrites(filter))
        mask |= FAN_MODIFY;
    if (FilterWantsAttributes(filter))
        mask |= FAN_ATTRIB;
    return mask;
}

// Octal escapes of /proc/self/mountinfo (a blank is \040).
std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            plain += (char)((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

bool IsPseudo(const std::string& type)
{
    for (const char* pseudo : PSEUDO_FILE_SYSTEMS) {
        if (type == pseudo)
            return true;
    }
    return false;
}

bool Below(const std::string& path, const std::string& top)
{
    return top == "/" ? path.size() > 1 : path.compare(0, top.size() + 1, top + "/") == 0;
}

// Marks the file system open as `fd` and keeps a descriptor on it for
// opening handles.
bool MarkFileSystem(FanotifySource& source, int fd, uint64_t mask)
{
    struct statfs info;
    if (fstatfs(fd, &info) != 0)
        return false;
    std::string fsid = FsidKey(&info.f_fsid);
    if (source.mountOfFsid.count(fsid))
        return true;
    if (fanotify_mark(source.fanotifyFd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, fd, nullptr) != 0)
        return false;
    int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        return false;
    source.mountOfFsid[fsid] = (int)source.mountFds.size();
    source.mountFds.push_back(kept);
    return true;
}

// Marks every file system mounted below the watched directory, but the
// pseudo ones and what is mounted on them.
bool MarkMountsBelow(FanotifySource& source, const std::string& root, uint64_t mask)
{
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return false;
    std::vector<std::string> skipped;
    bool ok = true;
    char line[4096];
    while (ok && fgets(line, sizeof line, table)) {
        char point[4096];
        char type[256];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
            continue;
        const char* dash = strstr(line, " - ");
        if (dash == nullptr || sscanf(dash + 3, "%255s", type) != 1)
            continue;
        std::string path = Unescape(point);
        if (!Below(path, root))
            continue;
        bool under = false;
        for (const std::string& top : skipped)
            under = under || path == top || Below(path, top);
        if (under || IsPseudo(type)) {
            skipped.push_back(path);
            continue;
        }
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = fd >= 0 && MarkFileSystem(source, fd, mask);
        if (fd >= 0)
            close(fd);
    }
    fclose(table);
    return ok;
}

FanotifySource& Of(ChangeSource* source)
{
    return *static_cast<FanotifySource*>(static_cast<void*>(source));
}

const FanotifySource& Of(const ChangeSource* source)
{
    return *static_cast<const FanotifySource*>(static_cast<const void*>(source));
}

void Release(FanotifySource* source)
{
    if (source == nullptr)
        return;
    if (source->fanotifyFd >= 0)
        close(source->fanotifyFd);
    for (int fd : source->mountFds)
        close(fd);
    delete source;
}

void Stop(ChangeSource* source)
{
    Release(&Of(source));
}

ChangeSource* Start(int rootFd, BOOL subtree, DWORD filter, const PathExclusion&, DWORD* error)
{
    FanotifySource* source = new FanotifySource();
    source->rootFd = rootFd;
    source->subtree = subtree != FALSE;
    source->filter = filter;
    uint64_t mask = MaskFor(filter);
    std::string rootHandle;
    source->fanotifyFd = fanotify_init(INIT_FLAGS, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    bool ok = source->fanotifyFd >= 0 && HandleOf(rootFd, "", &rootHandle) && MarkFileSystem(*source, rootFd, mask) &&
              MarkMountsBelow(*source, PathOfFd(rootFd), mask);
    if (!ok) {
        Release(source);
        *error = ERROR_SOURCE_TRY_NEXT;
        return nullptr;
    }
    NewSlot(*source, NO_SLOT, std::string(), rootHandle);
    return static_cast<ChangeSource*>(static_cast<void*>(source));
}

int Descriptor(const ChangeSource* source)
{
    return Of(source).fanotifyFd;
}

void Translate(ChangeSource* kept, const void* events, size_t length, RecordQueue& out)
{
    FanotifySource& source = Of(kept);
    const unsigned char* bytes = static_cast<const unsigned char*>(events);
    for (size_t at = 0; length - at >= sizeof(fanotify_event_metadata);) {
        fanotify_event_metadata event;
        memcpy(&event, bytes + at, sizeof event);
        if (event.event_len < sizeof event || event.event_len > length - at || event.metadata_len < sizeof event ||
            event.metadata_len > event.event_len || event.vers != FANOTIFY_METADATA_VERSION)
            return;
        if (!source.rootGone)
            HandleEvent(source, event, bytes + at + event.metadata_len, event.event_len - event.metadata_len, out);
        at += event.event_len;
    }
}

void Drained(ChangeSource* source, RecordQueue&)
{
    // Every creation older than the walks has been read by now.
    Of(source).walked.clear();
}

} // namespace

// A rename comes as one event: nothing waits for a deadline.
const ChangeSourceKind FANOTIFY_SOURCE = {"fanotify", Start,   Stop, Descriptor, Translate,
                                          nullptr,    nullptr, Drained, nullptr};
