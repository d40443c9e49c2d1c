/*
 * Every platform call the program makes is logged as one readable line and answered from a queue
 * of scripted replies kept per call name; when that queue is empty, the call returns a working
 * default. The fake handles are fixed sentinel pointers, so Pointer can print them by name, along
 * with any pointer registered through Name. A test calls Reset, then Script, OnIdleSlice and Name,
 * runs the code under test, and compares Calls. ReadDirectoryChangesW records its OVERLAPPED,
 * buffer and size, so that a later GetOverlappedResult can copy a scripted batch into that buffer.
 * Thread routines run to completion inside _beginthreadex.
 */
#include "fake_win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace fake {

// These handles are only ever compared by identity, never dereferenced; the log prints them as
// "event", "dir" and "thread".
const HANDLE EVENT = reinterpret_cast<HANDLE>(0xE0);
const HANDLE DIRECTORY = reinterpret_cast<HANDLE>(0xD0);
const HANDLE THREAD = reinterpret_cast<HANDLE>(0x70);

namespace {

// A loop that never ends would hang the test; no script needs this many.
const size_t CALL_LIMIT = 1000;

// The log, in call order.
std::vector<std::string> calls;
// One queue of replies per call name, consumed from the front.
std::map<std::string, std::deque<Reply>> script;
// Labels that Pointer looks up after it has checked NULL and the fixed handles.
std::map<const void*, std::string> names;
std::function<void()> idleEffect;
DWORD lastError = 0;
unsigned threadResult = 0;
// The last read's OVERLAPPED, buffer and size. GetOverlappedResult uses them to tell whether it
// was asked about the same OVERLAPPED, and to find where the batch goes.
LPOVERLAPPED readOverlapped = nullptr;
void* readBuffer = nullptr;
DWORD readBytes = 0;

std::string Hex(uintptr_t value)
{
    char text[32];
    // For example, Hex(0x4000) gives "0x4000".
    snprintf(text, sizeof text, "0x%lX", (unsigned long)value);
    return text;
}

std::string Bool(BOOL value)
{
    // A BOOL that is neither TRUE nor FALSE prints as its number, so 2 shows as "2" rather than
    // passing for TRUE.
    return value == TRUE ? "TRUE" : value == FALSE ? "FALSE" : std::to_string(value);
}

std::string Pointer(const void* pointer)
{
    // The fixed checks come before the names map, so a name registered for one of these values
    // never appears in the log.
    if (pointer == nullptr)
        return "NULL";
    if (pointer == EVENT)
        return "event";
    if (pointer == DIRECTORY)
        return "dir";
    if (pointer == THREAD)
        return "thread";
    if (pointer == INVALID_HANDLE_VALUE)
        return "INVALID_HANDLE_VALUE";
    auto found = names.find(pointer);
    return found != names.end() ? found->second : Hex((uintptr_t)pointer);
}

std::string Quoted(const char* text)
{
    return text == nullptr ? "NULL" : "\"" + std::string(text) + "\"";
}

// An OVERLAPPED as the read expects it: all zero but the event.
std::string Overlapped(const OVERLAPPED* overlapped)
{
    if (overlapped == nullptr)
        return "NULL";
    // Any nonzero field adds "dirty, " to the line, which shows whether the program zeroed the
    // struct before the read.
    bool clean = overlapped->Internal == 0 && overlapped->InternalHigh == 0 && overlapped->Offset == 0 &&
                 overlapped->OffsetHigh == 0;
    return std::string("overlapped{") + (clean ? "" : "dirty, ") + Pointer(overlapped->hEvent) + "}";
}

void Log(const std::string& call)
{
    calls.push_back(call);
    // The 1001st call aborts the test instead of letting it hang.
    if (calls.size() > CALL_LIMIT) {
        fprintf(stderr, "fake: more than %zu platform calls, the loop does not end\n", CALL_LIMIT);
        abort();
    }
}

// The next reply for `name`, if the script has one; runs its effect.
bool Next(const std::string& name, Reply* reply)
{
    // A missing queue and an empty queue both fall through to the caller's default.
    auto found = script.find(name);
    if (found == script.end() || found->second.empty())
        return false;
    *reply = std::move(found->second.front());
    found->second.pop_front();
    // A reply whose error is 0 leaves the earlier last error as it was.
    if (reply->error != 0)
        lastError = reply->error;
    // The effect runs after the error is set and before the caller sees the result.
    if (reply->effect)
        reply->effect();
    return true;
}

} // namespace

void Reset()
{
    // Clearing the read record sets readBytes to zero, so a nonempty scripted batch that arrives
    // before any read aborts instead of being copied.
    calls.clear();
    script.clear();
    names.clear();
    idleEffect = nullptr;
    lastError = 0;
    threadResult = 0;
    readOverlapped = nullptr;
    readBuffer = nullptr;
    readBytes = 0;
}

void Script(const std::string& call, Reply reply)
{
    script[call].push_back(std::move(reply));
}

void OnIdleSlice(std::function<void()> effect)
{
    idleEffect = std::move(effect);
}

void Name(const void* pointer, const std::string& name)
{
    names[pointer] = name;
}

const std::vector<std::string>& Calls()
{
    return calls;
}

unsigned ThreadResult()
{
    return threadResult;
}

} // namespace fake

using namespace fake;

DWORD GetLastError(void)
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

BOOL CloseHandle(HANDLE object)
{
    Log("CloseHandle(" + Pointer(object) + ")");
    Reply reply;
    return Next("CloseHandle", &reply) ? (BOOL)reply.result : TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    Log("CreateEventA(" + Pointer(attributes) + ", " + Bool(manualReset) + ", " + Bool(initialState) + ", " +
        Quoted(name) + ")");
    Reply reply;
    return Next("CreateEventA", &reply) ? (HANDLE)reply.result : EVENT;
}

BOOL ResetEvent(HANDLE event)
{
    Log("ResetEvent(" + Pointer(event) + ")");
    Reply reply;
    return Next("ResetEvent", &reply) ? (BOOL)reply.result : TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    bool infinite = milliseconds == INFINITE;
    Log("WaitForSingleObject(" + Pointer(object) + ", " + (infinite ? "INFINITE" : std::to_string(milliseconds)) +
        ")");
    Reply reply;
    // Timed and untimed waits draw from separate queues.
    if (Next(infinite ? "WaitForSingleObject(INFINITE)" : "WaitForSingleObject", &reply))
        return (DWORD)reply.result;
    // An unanswered untimed wait is signalled at once.
    if (infinite)
        return WAIT_OBJECT_0;
    // The idle effect stays set, so it runs on every unanswered timed wait. This lets a test
    // change state between slices.
    if (idleEffect)
        idleEffect();
    return WAIT_TIMEOUT;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start, void* arg,
                         unsigned initFlags, unsigned* threadId)
{
    // arg is printed as a nul-terminated string.
    Log("_beginthreadex(" + Pointer(security) + ", " + Hex(stackSize) + ", " + Pointer((const void*)start) + ", " +
        Quoted(static_cast<const char*>(arg)) + ", " + std::to_string(initFlags) + ", " +
        (threadId ? "&id" : "NULL") + ")");
    Reply reply;
    // A scripted reply returns without running the routine, and threadResult keeps its earlier
    // value.
    if (Next("_beginthreadex", &reply))
        return reply.result;
    // The routine runs to its end right here, so the log stays in one order.
    threadResult = start(arg);
    return (uintptr_t)THREAD;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    Log("SetConsoleCtrlHandler(" + Pointer((const void*)handler) + ", " + Bool(add) + ")");
    Reply reply;
    return Next("SetConsoleCtrlHandler", &reply) ? (BOOL)reply.result : TRUE;
}

LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxChars)
{
    Log("lstrcpynA(path, " + Quoted(src) + ", " + std::to_string(maxChars) + ")");
    int copied = 0;
    // At most maxChars - 1 characters are copied, and the result is always terminated; for
    // example, "abcdef" with maxChars 4 gives "abc".
    while (copied < maxChars - 1 && src[copied] != '\0') {
        dst[copied] = src[copied];
        copied++;
    }
    dst[copied] = '\0';
    return dst;
}

// ASCII only: enough for the names the loop's tests list.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideUnits, LPSTR narrow, int narrowBytes,
                        LPCCH defaultChar, LPBOOL usedDefaultChar)
{
    Log("WideCharToMultiByte(" + std::string(codePage == CP_ACP ? "CP_ACP" : std::to_string(codePage)) + ", " +
        std::to_string(flags) + ", wide, " + std::to_string(wideUnits) + ", narrow, " + std::to_string(narrowBytes) +
        ", " + Pointer(defaultChar) + ", " + Pointer(usedDefaultChar) + ")");
    std::string out;
    // A negative wideUnits copies up to and including the terminator, so the returned count
    // includes it. Any unit at 0x80 or above becomes '?'.
    for (int i = 0; wideUnits < 0 ? true : i < wideUnits; i++) {
        out.push_back(wide[i] < 0x80 ? (char)wide[i] : '?');
        if (wideUnits < 0 && wide[i] == 0)
            break;
    }
    // Output longer than narrowBytes sets ERROR_INSUFFICIENT_BUFFER and returns 0, and nothing is
    // written.
    if ((int)out.size() > narrowBytes) {
        lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    memcpy(narrow, out.data(), out.size());
    return (int)out.size();
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile)
{
    Log("CreateFileA(" + Quoted(path) + ", " + Hex(access) + ", " + Hex(shareMode) + ", " + Pointer(attributes) +
        ", " + std::to_string(disposition) + ", " + Hex(flags) + ", " + Pointer(templateFile) + ")");
    Reply reply;
    return Next("CreateFileA", &reply) ? (HANDLE)reply.result : DIRECTORY;
}

BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferBytes, BOOL watchSubtree, DWORD filter,
                           LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine)
{
    // The line flags a buffer whose address is not a multiple of 4.
    Log("ReadDirectoryChangesW(" + Pointer(directory) + ", " +
        ((uintptr_t)buffer % 4 == 0 ? "buffer" : "misaligned buffer") + ", " + std::to_string(bufferBytes) + ", " +
        Bool(watchSubtree) + ", " + Hex(filter) + ", " + Pointer(bytesReturned) + ", " + Overlapped(overlapped) +
        ", " + Pointer((const void*)completionRoutine) + ")");
    // These are recorded before the reply is taken, so a read that is scripted to fail still
    // replaces them.
    readOverlapped = overlapped;
    readBuffer = buffer;
    readBytes = bufferBytes;
    Reply reply;
    return Next("ReadDirectoryChangesW", &reply) ? (BOOL)reply.result : TRUE;
}

BOOL SetChangeReadExclusion(HANDLE directory, bool (*excluded)(const void* context, const char* relativePath),
                            const void* context)
{
    Log("SetChangeReadExclusion(" + Pointer(directory) + ", " + Pointer((const void*)excluded) + ", " +
        Pointer(context) + ")");
    Reply reply;
    return Next("SetChangeReadExclusion", &reply) ? (BOOL)reply.result : TRUE;
}

BOOL SetChangeSourceKind(LPCSTR kind, LPCSTR directory)
{
    Log(std::string("SetChangeSourceKind(") + (kind ? kind : "NULL") + ", " + (directory ? directory : "NULL") + ")");
    Reply reply;
    return Next("SetChangeSourceKind", &reply) ? (BOOL)reply.result : TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait)
{
    // The line says "other overlapped" when the pointer differs from the one the last read was
    // given.
    Log("GetOverlappedResult(" + Pointer(file) + ", " +
        (overlapped == readOverlapped ? "overlapped" : "other overlapped") + ", " + (bytes ? "&count" : "NULL") +
        ", " + Bool(wait) + ")");
    Reply reply;
    // With no reply left, *bytes is not written, so the caller's count stays as it was.
    if (!Next("GetOverlappedResult", &reply))
        return TRUE;
    // The size check runs before the copy. The batch is copied even when the scripted result is
    // FALSE, but the count is written only on success.
    if (reply.batch.size() > readBytes) {
        fprintf(stderr, "fake: scripted batch larger than the read's buffer\n");
        abort();
    }
    if (!reply.batch.empty())
        memcpy(readBuffer, reply.batch.data(), reply.batch.size());
    if (reply.result)
        *bytes = reply.count;
    return (BOOL)reply.result;
}

BOOL CancelIo(HANDLE file)
{
    Log("CancelIo(" + Pointer(file) + ")");
    Reply reply;
    return Next("CancelIo", &reply) ? (BOOL)reply.result : TRUE;
}

// The listing calls answer as for a directory that cannot be read: a rescan
// then claims no difference. Their own behaviour is tested on a real tree.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowBytes, LPWSTR wide, int wideUnits)
{
    // Each byte becomes one unit, whatever the code page and narrowBytes. Copying stops at the
    // terminator or at wideUnits - 1 units, and the result is always terminated. For example, "ab"
    // with wideUnits 10 returns 3.
    Log("MultiByteToWideChar(" + std::to_string(codePage) + ", " + std::to_string(flags) + ", " + Quoted(narrow) +
        ", " + std::to_string(narrowBytes) + ", wide, " + std::to_string(wideUnits) + ")");
    int units = 0;
    for (; narrow[units] != '\0' && units + 1 < wideUnits; units++)
        wide[units] = (WCHAR)(unsigned char)narrow[units];
    wide[units] = 0;
    return units + 1;
}

HANDLE FindFirstFileW(LPCWSTR, LPWIN32_FIND_DATAW)
{
    Log("FindFirstFileW(path, data)");
    // The first lookup fails as access denied, so the tree reads as unreadable and a rescan
    // reports no difference.
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW)
{
    Log("FindNextFileW(" + Pointer(find) + ", data)");
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

BOOL FindClose(HANDLE find)
{
    Log("FindClose(" + Pointer(find) + ")");
    return TRUE;
}
