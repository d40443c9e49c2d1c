// A working directory of a thread's own. Walks add watches more cheaply
// through "." after fchdir than through /proc/self/fd/N, but only a thread
// whose working directory is apart from the process's may move it.
#pragma once

// Gives the calling thread, one of the layer's own, a working directory
// apart from the process's. Never on a thread of the program.
void TakeOwnWorkingDirectory();
// True when the calling thread may move its working directory.
bool HasOwnWorkingDirectory();
