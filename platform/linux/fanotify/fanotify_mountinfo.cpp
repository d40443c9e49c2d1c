// The mount table, and which of its mounts a path lookup reaches. A mount
// stacked on another at the same place covers it, and with it everything
// mounted below it; so does a mount over one of its places' ancestors.
// The table still lists the covered ones, but no change made through this
// tree's paths can reach them: they are no part of it. A lookup is played
// from the table alone: from the root mount, at each component of a path,
// down into the mount last made at that place on the current one, as the
// kernel follows mounts.
#include "fanotify_mountinfo.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

#include "unique_fd.h"

namespace fanotify {

namespace {

const char MOUNT_TABLE[] = "/proc/self/mountinfo";

// File systems whose changes no notification reports: left out.
const char* const PSEUDO_FILE_SYSTEMS[] = {
    "proc",  "sysfs",   "cgroup", "cgroup2",   "devpts",   "securityfs",  "debugfs",  "tracefs",   "pstore",
    "bpf",   "mqueue",  "configfs", "fusectl", "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "nsfs",
    "rpc_pipefs", "hugetlbfs"};

// Octal escapes of the table (a blank is \040).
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

bool ReadMountLine(const std::string& line, MountLine* mount)
{
    char root[4096];
    char point[4096];
    char kind[256];
    unsigned major = 0;
    unsigned minor = 0;
    if (sscanf(line.c_str(), "%d %d %u:%u %4095s %4095s", &mount->id, &mount->parent, &major, &minor, root,
               point) != 6)
        return false;
    mount->device = makedev(major, minor);
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || sscanf(line.c_str() + dash + 3, "%255s", kind) != 1)
        return false;
    mount->root = Unescape(root);
    mount->path = Unescape(point);
    mount->type = kind;
    return true;
}

// The mounts by parent and place, the last made at a place winning, and
// the root mount: the one at "/" whose parent the table does not list.
struct MountsByPlace {
    int root = -1;
    std::map<std::pair<int, std::string>, int> on;
};

MountsByPlace IndexByPlace(const std::vector<MountLine>& mounts)
{
    std::unordered_set<int> ids;
    for (const MountLine& mount : mounts)
        ids.insert(mount.id);
    MountsByPlace index;
    for (const MountLine& mount : mounts) {
        if (index.root < 0 && mount.path == "/" && ids.count(mount.parent) == 0)
            index.root = mount.id;
        else
            index.on[{mount.parent, mount.path}] = mount.id;
    }
    return index;
}

// Into each mount stacked at `place` on `mount`, up to the last made.
int Down(const MountsByPlace& index, int mount, const std::string& place)
{
    for (auto found = index.on.find({mount, place}); found != index.on.end();
         found = index.on.find({mount, place}))
        mount = found->second;
    return mount;
}

// The mount a lookup of `path` ends in.
int MountAt(const MountsByPlace& index, const std::string& path)
{
    int current = Down(index, index.root, "/");
    for (size_t end = path.find('/', 1); path.size() > 1; end = path.find('/', end + 1)) {
        current = Down(index, current, path.substr(0, end));
        if (end == std::string::npos)
            break;
    }
    return current;
}

} // namespace

std::vector<MountLine> VisibleMountsBelow(const std::string& table, const std::string& top)
{
    std::vector<MountLine> all;
    MountLine mount;
    for (size_t start = 0; start < table.size();) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        if (ReadMountLine(table.substr(start, end - start), &mount))
            all.push_back(mount);
        start = end + 1;
    }
    // Without a root to start from, every mount counts.
    MountsByPlace index = IndexByPlace(all);
    std::vector<MountLine> visible;
    std::vector<std::string> skipped;
    for (const MountLine& line : all) {
        if ((!top.empty() && !Below(line.path, top)) || (index.root >= 0 && MountAt(index, line.path) != line.id))
            continue;
        bool under = false;
        for (const std::string& pseudo : skipped)
            under = under || line.path == pseudo || Below(line.path, pseudo);
        if (under || IsPseudo(line.type))
            skipped.push_back(line.path);
        else
            visible.push_back(line);
    }
    return visible;
}

bool ReadVisibleMountsBelow(const std::string& top, std::vector<MountLine>* mounts)
{
    UniqueFd fd(open(MOUNT_TABLE, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    std::string table;
    char chunk[16384];
    for (;;) {
        ssize_t got = read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        table.append(chunk, (size_t)got);
    }
    *mounts = VisibleMountsBelow(table, top);
    return true;
}

} // namespace fanotify
