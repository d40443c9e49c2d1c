// A working directory of a thread's own. Walks add watches more cheaply
// through "." after fchdir than through /proc/self/fd/N, but only a thread
// whose working directory is apart from the process's may move it.
#pragma once

namespace inotify {

// Gives the calling thread, one of the layer's own, a working directory
// apart from the process's. Never on a thread of the program.
void TakeOwnWorkingDirectory();
// True when the calling thread may move its working directory.
bool HasOwnWorkingDirectory();

// Moves the working directory of a thread that owns one for as long as it
// lives, and back to `home` at its end: a working directory left inside the
// tree would keep its file system from being unmounted.
class WorkingDirectoryVisit {
public:
    explicit WorkingDirectoryVisit(int home) : home_(home) {}
    WorkingDirectoryVisit(const WorkingDirectoryVisit&) = delete;
    WorkingDirectoryVisit& operator=(const WorkingDirectoryVisit&) = delete;
    ~WorkingDirectoryVisit();

    // Makes the directory open as `fd` the working one. False when the
    // calling thread may not move its working directory, or it failed.
    bool Enter(int fd);

private:
    int home_;
    bool moved_ = false;
};

} // namespace inotify
