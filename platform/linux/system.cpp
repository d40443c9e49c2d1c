#include "system.h"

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

// The inotify source skips an excluded directory in its walks (no watch,
// nothing below it); the fanotify source still lists what happens there and
// the program drops it after the read. A refusal changes nothing the user
// sees, as the program filters every read itself.
void SystemExcludeFromWatch(HANDLE directory, ExcludedPathTest excluded, const void* context)
{
    SetChangeReadExclusion(directory, excluded, context);
}
