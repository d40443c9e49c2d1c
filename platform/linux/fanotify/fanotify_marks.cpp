// The fanotify group and its marks: one mark per file system below the
// watched directory, found in the mount table. The watched directory's own
// file system is kept open; one mounted below is kept by its mount point's
// path and opened only while a handle is opened through it, so that it can
// be unmounted. A mark removed goes through another mount of its file
// system when there is one.
#include "fanotify_marks.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "change_filter.h"
#include "change_source.h"
#include "fanotify_mountinfo.h"
#include "open_files.h"

namespace fanotify {

namespace {

const unsigned INIT_FLAGS = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                            FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID;

// Calls `visit` on each visible mount below `top` ("" for every mount), but
// the pseudo file systems and what is mounted on them, until it returns
// false. False then, or when the table cannot be read.
template <typename Visit>
bool ForEachMountBelow(const std::string& top, Visit visit)
{
    std::vector<MountLine> mounts;
    if (!ReadVisibleMountsBelow(top, &mounts))
        return false;
    for (const MountLine& mount : mounts) {
        if (!visit(mount))
            return false;
    }
    return true;
}

bool FsidOfFd(int fd, std::string* fsid)
{
    struct statfs info;
    if (fstatfs(fd, &info) != 0)
        return false;
    *fsid = FsidKey(&info.f_fsid);
    return true;
}

// The events a mark asks for: names always, as the tree follows them.
uint64_t EventMaskFor(DWORD filter)
{
    uint64_t mask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
    if (FilterWantsWrites(filter))
        mask |= FAN_MODIFY;
    if (FilterWantsAttributes(filter))
        mask |= FAN_ATTRIB;
    return mask;
}

bool AddMark(FileSystemMarks& marks, int fd, const std::string& fsid, MarkedFileSystem marked)
{
    if (fanotify_mark(marks.fanotifyFd.Get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, marks.mask, fd, nullptr) != 0)
        return false;
    marks.markOfFsid[fsid] = (int)marks.marked.size();
    marks.marked.push_back(std::move(marked));
    return true;
}

// Marks the watched directory's file system, open as `fd`, and keeps a
// descriptor on it for opening handles.
bool MarkFileSystem(FileSystemMarks& marks, int fd)
{
    std::string fsid;
    if (!FsidOfFd(fd, &fsid))
        return false;
    if (marks.markOfFsid.count(fsid))
        return true;
    MarkedFileSystem marked;
    marked.fd.Reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return marked.fd.Valid() && AddMark(marks, fd, fsid, std::move(marked));
}

// The path of `path`, below `top`, relative to it.
std::string RelativeTo(const std::string& top, const std::string& path)
{
    return path.substr(top == "/" ? 1 : top.size() + 1);
}

// Marks the file system of `mount`, below the watched directory `top`.
// Refuses a bind of a directory, and a file system met twice: a
// directory's place is found by climbing "..", which leads from a bind's
// contents to their own place, and the same directory would stand at two
// places in the tree.
bool MarkMount(FileSystemMarks& marks, const std::string& top, const MountLine& mount)
{
    UniqueFd fd(open(mount.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string fsid;
    if (mount.root != "/" || !fd.Valid() || !FsidOfFd(fd.Get(), &fsid) || marks.markOfFsid.count(fsid))
        return false;
    MarkedFileSystem marked;
    marked.below = RelativeTo(top, mount.path);
    marked.mountId = mount.id;
    marked.device = mount.device;
    return AddMark(marks, fd.Get(), fsid, std::move(marked));
}

// Marks every file system mounted below the watched directory, but the
// pseudo ones and what is mounted on them. Those passed over go by path,
// so that a mount comes before those mounted below it whatever the table's
// order.
bool MarkMountsBelow(FileSystemMarks& marks, const std::string& top)
{
    std::vector<MountLine> mounts;
    if (!ReadVisibleMountsBelow(top, &mounts))
        return false;
    if (marks.passOver)
        std::stable_sort(mounts.begin(), mounts.end(),
                         [](const MountLine& a, const MountLine& b) { return a.path < b.path; });
    for (const MountLine& mount : mounts) {
        std::string below = RelativeTo(top, mount.path);
        if (marks.passOver && PassedOver(marks, below))
            continue;
        if (MarkMount(marks, top, mount))
            continue;
        if (!marks.passOver)
            return false;
        marks.passedOver.push_back(mount);
        marks.passedOver.back().path = below;
    }
    return true;
}

// The mount point `below` the watched directory opened, if the file system
// of `fsid` is still mounted there: another may have taken its place.
UniqueFd OpenMountPoint(const FileSystemMarks& marks, const std::string& below, const std::string& fsid)
{
    UniqueFd fd(openat(marks.rootFd, below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string found;
    return fd.Valid() && FsidOfFd(fd.Get(), &found) && found == fsid ? std::move(fd) : UniqueFd();
}

// The mount point of the file system of `fsid` looked up again below the
// watched directory, wherever it now stands.
bool FindMountPoint(const FileSystemMarks& marks, const std::string& fsid, std::string* below)
{
    std::string top = PathOfOpenFile(marks.rootFd);
    bool found = false;
    ForEachMountBelow(top, [&](const MountLine& mount) {
        std::string relative = RelativeTo(top, mount.path);
        found = OpenMountPoint(marks, relative, fsid).Valid();
        if (found)
            *below = relative;
        return !found;
    });
    return found;
}

} // namespace

std::string FsidKey(const void* fsid)
{
    return std::string(static_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
}

DWORD MarkFileSystems(FileSystemMarks& marks, int rootFd, DWORD filter)
{
    marks.rootFd = rootFd;
    marks.mask = EventMaskFor(filter);
    marks.fanotifyFd.Reset(fanotify_init(INIT_FLAGS, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!marks.fanotifyFd.Valid()) {
        if (errno == EPERM)
            return ERROR_SOURCE_NOT_PERMITTED;
        // A flag the kernel does not know yet.
        return errno == EINVAL || errno == ENOSYS ? ERROR_SOURCE_OLD_KERNEL : ERROR_SOURCE_NO_GROUP;
    }
    if (!MarkFileSystem(marks, rootFd))
        return errno == EINVAL ? ERROR_SOURCE_OLD_KERNEL : ERROR_SOURCE_CANNOT_PLACE;
    return MarkMountsBelow(marks, PathOfOpenFile(rootFd)) ? ERROR_SUCCESS : ERROR_SOURCE_CANNOT_PLACE;
}

bool PassedOver(const FileSystemMarks& marks, const std::string& below)
{
    for (const MountLine& passed : marks.passedOver) {
        const std::string& mount = passed.path;
        if (below.compare(0, mount.size(), mount) == 0 && (below.size() == mount.size() || below[mount.size()] == '/'))
            return true;
    }
    return false;
}

bool ReachFileSystem(const FileSystemMarks& marks, const std::string& fsid, int* fd, UniqueFd* owned)
{
    auto found = marks.markOfFsid.find(fsid);
    if (found == marks.markOfFsid.end())
        return false;
    const MarkedFileSystem& marked = marks.marked[found->second];
    if (marked.fd.Valid()) {
        *fd = marked.fd.Get();
        return true;
    }
    *owned = OpenMountPoint(marks, marked.below, fsid);
    if (!owned->Valid() && FindMountPoint(marks, fsid, &marked.below))
        *owned = OpenMountPoint(marks, marked.below, fsid);
    *fd = owned->Get();
    return owned->Valid();
}

bool MountsBelow(const FileSystemMarks& marks, std::vector<MountLine>* mounts)
{
    std::string top = PathOfOpenFile(marks.rootFd);
    if (top.empty() || !ReadVisibleMountsBelow(top, mounts))
        return false;
    for (MountLine& mount : *mounts)
        mount.path = RelativeTo(top, mount.path);
    return true;
}

bool MarkMountMade(FileSystemMarks& marks, const MountLine& mount)
{
    std::string top = PathOfOpenFile(marks.rootFd);
    MountLine placed = mount;
    placed.path = top == "/" ? "/" + mount.path : top + "/" + mount.path;
    return !top.empty() && !PassedOver(marks, mount.path) && MarkMount(marks, top, placed);
}

void Unmark(FileSystemMarks& marks, size_t index)
{
    MarkedFileSystem& marked = marks.marked[index];
    marked.mountId = -1;
    std::string fsid;
    for (const auto& kept : marks.markOfFsid)
        if (kept.second == (int)index)
            fsid = kept.first;
    marks.markOfFsid.erase(fsid);
    // Where the file system left the system, the kernel dropped the mark.
    ForEachMountBelow("", [&](const MountLine& mount) {
        if (mount.device != marked.device)
            return true;
        UniqueFd fd(open(mount.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string found;
        if (!fd.Valid() || !FsidOfFd(fd.Get(), &found) || found != fsid)
            return true;
        fanotify_mark(marks.fanotifyFd.Get(), FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, marks.mask, fd.Get(), nullptr);
        return false;
    });
}

} // namespace fanotify
