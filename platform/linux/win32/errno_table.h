// The one mapping from errno values to Win32 error codes.
#pragma once

#include "win32_layer.h"

// What failed: the same errno means another code for each.
enum class ErrnoUse {
    OpenPath,    // opening a path (CreateFileA)
    Watch,       // setting up the kernel's change notification
    StartThread, // starting a thread
};

DWORD Win32ErrorOf(int error, ErrnoUse use);
