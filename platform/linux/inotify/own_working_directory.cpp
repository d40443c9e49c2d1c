// A working directory of a layer thread's own: taken once per thread, and
// the visit that moves it for a walk and back at the walk's end.
#include "own_working_directory.h"

#include <sched.h>
#include <unistd.h>

namespace inotify {

namespace {

thread_local bool ownWorkingDirectory = false;

} // namespace

void TakeOwnWorkingDirectory()
{
    ownWorkingDirectory = unshare(CLONE_FS) == 0;
}

bool HasOwnWorkingDirectory()
{
    return ownWorkingDirectory;
}

WorkingDirectoryVisit::~WorkingDirectoryVisit()
{
    if (!moved_)
        return;
    // Should it fail, the thread stays where it is: nothing better is left.
    int ignored = fchdir(home_);
    (void)ignored;
}

bool WorkingDirectoryVisit::Enter(int fd)
{
    if (!ownWorkingDirectory || fchdir(fd) != 0)
        return false;
    moved_ = true;
    return true;
}

} // namespace inotify
