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

// Both sources pass an excluded directory over: inotify gives it no watch
// and no walk, fanotify keeps it out of the tree and has the kernel drop its
// entries' changes. A refusal changes nothing the user sees, as the program
// filters every read itself.
void SystemExcludeFromWatch(HANDLE directory, ExcludedPathTest excluded, const void* context)
{
    SetChangeReadExclusion(directory, excluded, context);
}
