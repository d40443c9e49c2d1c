// The marks: one per file system below the watched directory, and the
// ignore marks that have the kernel drop the changes of entries of
// directories known to lie outside the tree.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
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

// The mount point and file system type of one line of mountinfo.
bool ReadMountLine(const char* line, std::string* path, std::string* type)
{
    char point[4096];
    char kind[256];
    if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
        return false;
    const char* dash = strstr(line, " - ");
    if (dash == nullptr || sscanf(dash + 3, "%255s", kind) != 1)
        return false;
    *path = Unescape(point);
    *type = kind;
    return true;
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
    if (fanotify_mark(source.fanotifyFd.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, fd, nullptr) != 0)
        return false;
    UniqueFd kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!kept.Valid())
        return false;
    source.mountOfFsid[fsid] = (int)source.mountFds.size();
    source.mountFds.push_back(std::move(kept));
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
        std::string path;
        std::string type;
        if (!ReadMountLine(line, &path, &type) || !Below(path, root))
            continue;
        bool under = false;
        for (const std::string& top : skipped)
            under = under || path == top || Below(path, top);
        if (under || IsPseudo(type)) {
            skipped.push_back(path);
            continue;
        }
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ok = fd.Valid() && MarkFileSystem(source, fd.Get(), mask);
    }
    fclose(table);
    return ok;
}

// Forgets every directory known to lie outside, and has the kernel report
// their entries' changes again: one of them may have moved into the tree.
void ForgetOutside(FanotifySource& source)
{
    source.outside.clear();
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
