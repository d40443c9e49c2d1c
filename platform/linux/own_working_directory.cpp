#include "own_working_directory.h"

#include <sched.h>

namespace {

thread_local bool ownWorkingDirectory = false;

} // namespace

void TakeOwnWorkingDirectory()
{
    // The flag stays false when unshare fails, so walks fall back to /proc paths.
    ownWorkingDirectory = unshare(CLONE_FS) == 0;
}

bool HasOwnWorkingDirectory()
{
    return ownWorkingDirectory;
}
