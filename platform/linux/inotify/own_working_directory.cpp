#include "own_working_directory.h"

#include <sched.h>
#include <unistd.h>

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
