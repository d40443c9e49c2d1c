#include "system.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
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

// Not asked here: the documented calls on a pipe's write end say nothing of
// its reader. The program learns it from the next write that fails (EPIPE),
// at its next change or tick.
bool SystemOutputReaderGone(FILE*)
{
    return false;
}

// Wine's C runtime gives EINVAL for a pipe without a reader (the system's
// ERROR_PIPE_NOT_CONNECTED); the runtime keeps the system's own error of the
// failed write in _doserrno.
bool SystemWriteErrorIsReaderGone(int error)
{
    unsigned long system = _doserrno;
    return error == EPIPE || system == ERROR_BROKEN_PIPE || system == ERROR_NO_DATA ||
           system == ERROR_PIPE_NOT_CONNECTED;
}

// Windows reads the whole tree; the program filters what it reads.
void SystemExcludeFromWatch(HANDLE, ExcludedPathTest, const void*)
{
}

// The system has one way of telling of changes: there is nothing to choose.
bool SystemUseChangeSource(const char* source, const char*)
{
    fprintf(stderr, "treewatch: cannot use --source=%s: Windows has one way of watching, 'auto'\n", source);
    return false;
}
