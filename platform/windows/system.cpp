#include "system.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The path in UTF-16, through the code page the runtime read it in.
static bool WidePath(const char* path, std::wstring* wide)
{
    int units = MultiByteToWideChar(CP_ACP, 0, path, -1, NULL, 0);
    if (units <= 0)
        return false;
    wide->assign((size_t)units, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, &(*wide)[0], units) <= 0)
        return false;
    wide->resize((size_t)units - 1);
    return true;
}

// The full path, its separators and its "." and ".." settled as the narrow
// call would settle them, for the long form takes the path as it stands.
static bool FullPath(const std::wstring& path, std::wstring* full)
{
    DWORD units = GetFullPathNameW(path.c_str(), 0, NULL, NULL);
    if (units == 0)
        return false;
    full->assign(units, L'\0');
    DWORD written = GetFullPathNameW(path.c_str(), units, &(*full)[0], NULL);
    if (written == 0 || written >= units)
        return false;
    full->resize(written);
    return true;
}

static bool StartsWith(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

// "\\?\" and "\\.\" paths go to the system as they stand.
static bool IsSystemForm(const std::wstring& path)
{
    return StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\");
}

HANDLE SystemOpenDirectory(const char* path, DWORD access, DWORD share, DWORD flags, const char** call)
{
    std::wstring full;
    const char* failed = "MultiByteToWideChar";
    bool made = WidePath(path, &full);
    if (made && !IsSystemForm(full)) {
        std::wstring given = full;
        failed = "GetFullPathNameW";
        made = FullPath(given, &full);
    }
    // What the narrow call can take goes to it as ever, and so does a short
    // path the system cannot make full: the narrow call says what is wrong.
    // A short relative path may still make a full path too long for it.
    *call = "CreateFileA";
    if (strlen(path) < MAX_PATH && (!made || full.size() < MAX_PATH))
        return CreateFileA(path, access, share, NULL, OPEN_EXISTING, flags, NULL);
    *call = failed;
    if (!made)
        return INVALID_HANDLE_VALUE;
    if (!IsSystemForm(full))
        full = StartsWith(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    *call = "CreateFileW";
    return CreateFileW(full.c_str(), access, share, NULL, OPEN_EXISTING, flags, NULL);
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
