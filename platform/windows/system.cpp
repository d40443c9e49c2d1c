#include "system.h"

#include <fcntl.h>
#include <io.h>

#include <cstring>

bool SystemHelpArgument(const char* argument)
{
    return strcmp(argument, "/?") == 0;
}

bool SystemIsSeparator(char c)
{
    return c == '/' || c == '\\';
}

size_t SystemLoneSurrogateBytes(WCHAR unit, char* out)
{
    out[0] = (char)(0xE0 | (unit >> 12));
    out[1] = (char)(0x80 | ((unit >> 6) & 0x3F));
    out[2] = (char)(0x80 | (unit & 0x3F));
    return 3;
}

void SystemUseBinaryOutput(FILE* stream)
{
    _setmode(_fileno(stream), _O_BINARY);
}

// Windows reads the whole tree; the program filters what it reads.
void SystemExcludeFromWatch(HANDLE, ExcludedPathTest, const void*)
{
}
