#include "system.h"

#include <poll.h>

#include <cerrno>

bool SystemHelpArgument(const char*)
{
    return false;
}

bool SystemIsSeparator(char c)
{
    return c == '/';
}

// The layer carries each byte of a name that is not UTF-8 as U+DC80 to
// U+DCFF (text.h); it makes no other unpaired surrogate.
size_t SystemLoneSurrogateBytes(WCHAR unit, char* out)
{
    out[0] = unit >= 0xDC80 && unit <= 0xDCFF ? (char)(unit - 0xDC00) : '?';
    return 1;
}

void SystemUseBinaryOutput(FILE*)
{
}

// No events asked for: poll still reports an error or a hang-up, and says
// nothing of a file, a terminal or a pipe that is only full.
bool SystemOutputReaderGone(FILE* stream)
{
    struct pollfd output = {fileno(stream), 0, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

HANDLE SystemOpenDirectory(const char* path, DWORD access, DWORD share, DWORD flags, const char** call)
{
    *call = "CreateFileA";
    return CreateFileA(path, access, share, NULL, OPEN_EXISTING, flags, NULL);
}

// Both sources pass an excluded directory over: inotify gives it no watch
// and no walk, fanotify keeps it out of the tree and has the kernel drop its
// entries' changes. A refusal changes nothing the user sees, as the program
// filters every read itself.
void SystemExcludeFromWatch(HANDLE directory, ExcludedPathTest excluded, const void* context)
{
    SetChangeReadExclusion(directory, excluded, context);
}

bool SystemWriteErrorIsReaderGone(int error)
{
    return error == EPIPE;
}

// The layer tries the kind on the directory and tells why it refused.
bool SystemUseChangeSource(const char* source, const char* directory)
{
    if (SetChangeSourceKind(source, directory))
        return true;
    DWORD error = GetLastError();
    fprintf(stderr, "treewatch: cannot use --source=%s", source);
    switch (error) {
    case ERROR_PRIVILEGE_NOT_HELD: fprintf(stderr, ": it needs CAP_SYS_ADMIN\n"); break;
    case ERROR_OLD_WIN_VERSION: fprintf(stderr, ": it needs Linux 5.17 or later\n"); break;
    case ERROR_NOT_SUPPORTED:
        fprintf(stderr,
                " for '%s': it lies on a file system that no mark can place (overlayfs, one without file handles, "
                "a btrfs subvolume)\n",
                directory);
        break;
    case ERROR_NO_SYSTEM_RESOURCES: fprintf(stderr, ": no fanotify group is left to this user\n"); break;
    default: fprintf(stderr, ": error 0x%08lX\n", (unsigned long)error); break;
    }
    return false;
}
