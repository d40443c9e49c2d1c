// The marks: one per file system below the watched directory, and the
// ignore marks that have the kernel drop the changes of entries of
// directories known to lie outside the tree.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "change_filter.h"
#include "fanotify_source.h"

namespace {

// Directories known to lie outside the tree; the cache is emptied when full.
const size_t OUTSIDE_CACHE_LIMIT = 64 * 1024;
// The changes of entries of a directory outside the tree that the kernel is
// asked to drop.
const uint64_t IGNORED_OUTSIDE = FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;

// File systems whose changes no notification reports: left out.
const char* const PSEUDO_FILE_SYSTEMS[] = {
    "proc",  "sysfs",   "cgroup", "cgroup2",   "devpts",   "securityfs",  "debugfs",  "tracefs",   "pstore",
    "bpf",   "mqueue",  "configfs", "fusectl", "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "nsfs",
    "rpc_pipefs", "hugetlbfs"};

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

struct MountLine {
    int id = -1;
    dev_t device = 0;
    std::string root; // the directory of its file system shown there: "/" unless a bind
    std::string path;
    std::string type;
};

bool ReadMountLine(const char* line, MountLine* mount)
{
    char root[4096];
    char point[4096];
    char kind[256];
    unsigned major = 0;
    unsigned minor = 0;
    if (sscanf(line, "%d %*s %u:%u %4095s %4095s", &mount->id, &major, &minor, root, point) != 5)
        return false;
    mount->device = makedev(major, minor);
    const char* dash = strstr(line, " - ");
    if (dash == nullptr || sscanf(dash + 3, "%255s", kind) != 1)
        return false;
    mount->root = Unescape(root);
    mount->path = Unescape(point);
    mount->type = kind;
    return true;
}

// Calls `visit` on each mount below `top` ("" for every mount), but the
// pseudo file systems and what is mounted on them, until it returns false.
// False then, or when the table cannot be read.
template <typename Visit>
bool ForEachMountBelow(const std::string& top, Visit visit)
{
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr)
        return false;
    std::vector<std::string> skipped;
    bool ok = true;
    char line[4096];
    MountLine mount;
    while (ok && fgets(line, sizeof line, table)) {
        if (!ReadMountLine(line, &mount) || (!top.empty() && !Below(mount.path, top)))
            continue;
        bool under = false;
        for (const std::string& pseudo : skipped)
            under = under || mount.path == pseudo || Below(mount.path, pseudo);
        if (under || IsPseudo(mount.type))
            skipped.push_back(mount.path);
        else
            ok = visit(mount);
    }
    fclose(table);
    return ok;
}

bool FsidOfFd(int fd, std::string* fsid)
{
    struct statfs info;
    if (fstatfs(fd, &info) != 0)
        return false;
    *fsid = FsidKey(&info.f_fsid);
    return true;
}

bool AddMark(FanotifySource& source, int fd, const std::string& fsid, uint64_t mask, MarkedFileSystem marked)
{
    if (fanotify_mark(source.fanotifyFd.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, fd, nullptr) != 0)
        return false;
    source.mountOfFsid[fsid] = (int)source.marked.size();
    source.marked.push_back(std::move(marked));
    return true;
}

// The mount point `below` the watched directory opened, if the file system
// of `fsid` is still mounted there: another may have taken its place.
UniqueFd OpenMountPoint(const FanotifySource& source, const std::string& below, const std::string& fsid)
{
    UniqueFd fd(openat(source.rootFd, below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string found;
    return fd.Valid() && FsidOfFd(fd.Get(), &found) && found == fsid ? std::move(fd) : UniqueFd();
}

// The mount point of the file system of `fsid` looked up again below the
// watched directory, wherever it now stands.
bool FindMountPoint(const FanotifySource& source, const std::string& fsid, std::string* below)
{
    std::string top = PathOfFd(source.rootFd);
    bool found = false;
    ForEachMountBelow(top, [&](const MountLine& mount) {
        std::string relative = mount.path.substr(top == "/" ? 1 : top.size() + 1);
        found = OpenMountPoint(source, relative, fsid).Valid();
        if (found)
            *below = relative;
        return !found;
    });
    return found;
}

} // namespace

uint64_t MaskFor(DWORD filter)
{
    uint64_t mask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
    if (FilterWantsWrites(filter))
        mask |= FAN_MODIFY;
    if (FilterWantsAttributes(filter))
        mask |= FAN_ATTRIB;
    return mask;
}

// Marks the watched directory's file system, open as `fd`, and keeps a
// descriptor on it for opening handles.
bool MarkFileSystem(FanotifySource& source, int fd, uint64_t mask)
{
    std::string fsid;
    if (!FsidOfFd(fd, &fsid))
        return false;
    if (source.mountOfFsid.count(fsid))
        return true;
    MarkedFileSystem marked;
    marked.fd.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return marked.fd.Valid() && AddMark(source, fd, fsid, mask, std::move(marked));
}

// Marks every file system mounted below the watched directory, but the
// pseudo ones and what is mounted on them. Refuses a bind of a directory,
// and a file system met twice: a directory's place is found by climbing
// "..", which leads from a bind's contents to their own place, and the
// same directory would stand at two places in the tree.
bool MarkMountsBelow(FanotifySource& source, const std::string& root, uint64_t mask)
{
    return ForEachMountBelow(root, [&](const MountLine& mount) {
        UniqueFd fd(open(mount.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string fsid;
        if (mount.root != "/" || !fd.Valid() || !FsidOfFd(fd.Get(), &fsid) || source.mountOfFsid.count(fsid))
            return false;
        MarkedFileSystem marked;
        marked.below = mount.path.substr(root == "/" ? 1 : root.size() + 1);
        marked.mountId = mount.id;
        marked.device = mount.device;
        return AddMark(source, fd.Get(), fsid, mask, std::move(marked));
    });
}

bool MountsBelow(const FanotifySource& source, std::unordered_map<int, dev_t>* mounts)
{
    std::string top = PathOfFd(source.rootFd);
    return !top.empty() && ForEachMountBelow(top, [&](const MountLine& mount) {
        (*mounts)[mount.id] = mount.device;
        return true;
    });
}

void Unmark(FanotifySource& source, size_t index)
{
    MarkedFileSystem& marked = source.marked[index];
    marked.mountId = -1;
    std::string fsid;
    for (const auto& kept : source.mountOfFsid)
        if (kept.second == (int)index)
            fsid = kept.first;
    source.mountOfFsid.erase(fsid);
    // Where the file system left the system, the kernel dropped the mark.
    ForEachMountBelow("", [&](const MountLine& mount) {
        if (mount.device != marked.device)
            return true;
        UniqueFd fd(open(mount.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string found;
        if (!fd.Valid() || !FsidOfFd(fd.Get(), &found) || found != fsid)
            return true;
        fanotify_mark(source.fanotifyFd.Get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, MaskFor(source.filter), fd.Get(),
                      nullptr);
        return false;
    });
}

bool ReachFileSystem(const FanotifySource& source, const std::string& fsid, int* fd, UniqueFd* owned)
{
    auto found = source.mountOfFsid.find(fsid);
    if (found == source.mountOfFsid.end())
        return false;
    const MarkedFileSystem& marked = source.marked[found->second];
    if (marked.fd.Valid()) {
        *fd = marked.fd.Get();
        return true;
    }
    *owned = OpenMountPoint(source, marked.below, fsid);
    if (!owned->Valid() && FindMountPoint(source, fsid, &marked.below))
        *owned = OpenMountPoint(source, marked.below, fsid);
    *fd = owned->Get();
    return owned->Valid();
}

// Forgets every directory known to lie outside, and has the kernel report
// their entries' changes again: one of them may have moved into the tree.
void ForgetOutside(FanotifySource& source)
{
    source.outside.clear();
    source.flushes++;
    fanotify_mark(source.fanotifyFd.Get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
}

void RememberOutside(FanotifySource& source, const std::string& handle)
{
    if (source.outside.size() >= OUTSIDE_CACHE_LIMIT)
        ForgetOutside(source);
    source.outside.insert(handle);
}

// The kernel drops the later changes of the entries of a directory outside
// the tree itself, so a busy directory elsewhere costs nothing more.
// Renames still come: one may bring a directory into the tree. The
// directory that holds the watched one keeps its deletions: one of them
// may be the watched directory's.
void IgnoreOutside(FanotifySource& source, const std::string& handle)
{
    UniqueFd fd = OpenHandle(source, handle);
    if (!fd.Valid())
        return;
    uint64_t mask = handle == source.holder ? IGNORED_OUTSIDE & ~FAN_DELETE : IGNORED_OUTSIDE;
    fanotify_mark(source.fanotifyFd.Get(), FAN_MARK_ADD | FAN_MARK_IGNORE_SURV, mask, fd.Get(), nullptr);
}

// The watched directory moved to another directory: the new holder may
// carry an ignore mark that drops its deletions.
void HolderChanged(FanotifySource& source, const std::string& holder)
{
    if (holder == source.holder)
        return;
    source.holder = holder;
    ForgetOutside(source);
}
