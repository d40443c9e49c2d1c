// The Win32 calls treewatch makes, provided on Linux.
//
// Covered, with the behaviour the program relies on:
//   Handles   CloseHandle, GetLastError (per thread), SetLastError.
//   Events    CreateEventA (manual or auto reset, unnamed), SetEvent,
//             ResetEvent, WaitForSingleObject on events and threads, with a
//             timeout in milliseconds or INFINITE.
//   Threads   _beginthreadex: the stack size is a minimum, rounded up to
//             what this layer allows (LAYER_MIN_STACK_SIZE).
//   Console   SetConsoleCtrlHandler: SIGINT calls the handlers, newest first,
//             with CTRL_C_EVENT on a thread of the layer's own; when all of
//             them return FALSE the signal's default action follows. A NULL
//             handler with TRUE ignores Ctrl+C. When SIGINT is ignored at
//             the first call (inherited so), it stays ignored: handlers are
//             still registered and the call succeeds, but Ctrl+C never calls
//             them. No other signal is touched.
//   Strings   lstrcpynA; WideCharToMultiByte for CP_ACP (the character set
//             of the locale setlocale selected, '?' for what it lacks) and
//             CP_UTF8. MultiByteToWideChar for either takes a path's bytes:
//             a byte that is not UTF-8 becomes U+DC80 to U+DCFF, as in the
//             change records, so that a path read back names the same file.
//   Listing   FindFirstFileW, FindNextFileW, FindClose: a path whose last
//             component is "*" lists that directory, "." and ".." included,
//             in the order the file system gives; any other path gives the
//             one entry it names. No other wildcard. Symbolic links are not
//             followed: one shows as FILE_ATTRIBUTE_REPARSE_POINT. Sizes and
//             times come from lstat (creation: the status change time); an
//             entry gone between the listing and its lstat is left out.
//   Files     CreateFileA with OPEN_EXISTING only: opens a directory (or a
//             file, whose change read is then refused).
//             ReadDirectoryChangesW, asynchronous only (an OVERLAPPED with
//             an event, no completion routine), one read outstanding per
//             handle; the first read's subtree flag and filter hold for the
//             handle's life. A process with CAP_SYS_ADMIN on kernel 5.17 or
//             later watches the whole tree with one fanotify mark per file
//             system below it (pseudo file systems such as proc and sysfs
//             left out) and lists only what happens inside the tree; any
//             other process, or a tree holding a file system that cannot
//             be marked, gets one inotify watch per directory. Symbolic
//             links are not followed; with inotify, directories that
//             cannot be opened are passed over. A directory moved in is
//             listed with what it holds.
//             SetChangeReadExclusion, no Win32 call but this layer's own:
//             before a handle's first change read, the test of the paths the
//             program leaves out. The inotify source then neither watches
//             nor walks an excluded directory; the whole-file-system source
//             keeps no excluded directory, and the kernel drops the changes
//             of its entries as it does for directories outside the tree.
//             SetChangeSourceKind, the layer's own too: before the first
//             CreateFileA, the one kind of source every handle opened later
//             uses, "fanotify" or "inotify" (NULL: the first kind that can
//             serve, as without the call; another name: 87). Given a
//             directory, the kind is tried on it at once: FALSE when it
//             cannot serve it here, with the reason as the error code (1314
//             without CAP_SYS_ADMIN, 1150 on a kernel older than 5.17, 50
//             for a tree holding a mount that a mark cannot place, 1450 when
//             no fanotify group is left). Any other failure, as a directory
//             that cannot be opened, is left to the calls that follow.
//             GetOverlappedResult, CancelIo. A wait on the event of an
//             outstanding change read reads the kernel's changes on the
//             waiting thread itself, so a change reaches it without a thread
//             switch: that thread also watches and scans each new directory,
//             however large the tree below it. Once nobody has waited for
//             10 ms, a thread of the layer's own reads them into the queue
//             below. ../README.md maps the layer's folders and files.
//
// Error codes follow Windows' numbering. The ones this layer gives:
//   2  ERROR_FILE_NOT_FOUND       last component of the path missing
//   3  ERROR_PATH_NOT_FOUND       empty path, a middle component missing
//                                 or not a directory
//   4  ERROR_TOO_MANY_OPEN_FILES  the process is out of descriptors
//   5  ERROR_ACCESS_DENIED        permission denied; a read on a directory
//                                 that was deleted while watched
//   6  ERROR_INVALID_HANDLE       not a handle of this layer, or the wrong kind
//   8  ERROR_NOT_ENOUGH_MEMORY    no memory, or no thread could be started
//   18 ERROR_NO_MORE_FILES        a listing has no entry left
//   50 ERROR_NOT_SUPPORTED        SetChangeSourceKind: the directory lies on
//                                 a file system that the kind cannot watch
//   87 ERROR_INVALID_PARAMETER    change read on a file, a second read while
//                                 one is outstanding, unsupported arguments
//   122 ERROR_INSUFFICIENT_BUFFER conversion output too small
//   206 ERROR_FILENAME_EXCED_RANGE path too long
//   995 ERROR_OPERATION_ABORTED   the read was cancelled
//   996 ERROR_IO_INCOMPLETE       collected while still outstanding
//   1150 ERROR_OLD_WIN_VERSION    SetChangeSourceKind: the kernel is too old
//                                 for the kind
//   1314 ERROR_PRIVILEGE_NOT_HELD SetChangeSourceKind: the kind needs
//                                 CAP_SYS_ADMIN
//   1450 ERROR_NO_SYSTEM_RESOURCES SetChangeSourceKind: no fanotify group left
//   1816 ERROR_NOT_ENOUGH_QUOTA   inotify's limit of watches or instances
//                                 reached while the first read sets up the tree
//
// Changes that arrive while no read is outstanding wait in a queue of up to
// LAYER_QUEUE_LIMIT bytes. A read completes with 0 bytes (an overflow) when
// that queue or the kernel's queue overflowed, when a single record is larger
// than the caller's buffer, when a directory created later cannot get a
// watch, or when a move shows that the kept tree missed earlier changes.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef char16_t WCHAR;
typedef uintptr_t ULONG_PTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCCH;
typedef const WCHAR* LPCWCH;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#define WINAPI

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_INCOMPLETE 996u
#define ERROR_NOTIFY_ENUM_DIR 1022u
#define ERROR_OLD_WIN_VERSION 1150u
#define ERROR_PRIVILEGE_NOT_HELD 1314u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

#define FILE_LIST_DIRECTORY 0x00000001u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

#define FILE_ACTION_ADDED 1u
#define FILE_ACTION_REMOVED 2u
#define FILE_ACTION_MODIFIED 3u
#define FILE_ACTION_RENAMED_OLD_NAME 4u
#define FILE_ACTION_RENAMED_NEW_NAME 5u

#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

#define CP_ACP 0u
#define CP_UTF8 65001u

// The smallest thread stack this layer gives: glibc carves a thread's TLS out
// of its stack, and sanitizer builds need several times the plain frames.
#define LAYER_MIN_STACK_SIZE (128u * 1024u)
// Changes kept while no read is outstanding.
#define LAYER_QUEUE_LIMIT (32u * 1024u * 1024u)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal holds the read's status (a Win32 error code, or pending);
// InternalHigh the number of bytes written.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;

// 100-nanosecond intervals since 1601-01-01 UTC.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);
typedef unsigned (*_beginthreadex_proc_type)(void* arg);

DWORD GetLastError(void);
void SetLastError(DWORD error);
BOOL CloseHandle(HANDLE object);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

uintptr_t _beginthreadex(void* security, unsigned stackSize, _beginthreadex_proc_type start, void* arg,
                         unsigned initFlags, unsigned* threadId);

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideUnits, LPSTR narrow, int narrowBytes,
                        LPCCH defaultChar, LPBOOL usedDefaultChar);
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowBytes, LPWSTR wide, int wideUnits);

HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferBytes, BOOL watchSubtree, DWORD filter,
                           LPDWORD bytesReturned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
BOOL SetChangeReadExclusion(HANDLE directory, bool (*excluded)(const void* context, const char* relativePath),
                            const void* context);
BOOL SetChangeSourceKind(LPCSTR kind, LPCSTR directory);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait);
BOOL CancelIo(HANDLE file);

