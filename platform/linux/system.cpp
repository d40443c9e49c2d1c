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

// Not yet used by the change sources: the program filters every read's
// records itself. The inotify source is to skip an excluded directory in its
// walks (no watch, nothing below it), the fanotify source to put an ignore
// mark on it when it first meets it; both then keep the test with the
// directory's handle until it is closed.
void SystemExcludeFromWatch(HANDLE, ExcludedPathTest, const void*)
{
}
