#include "watch_loop.h"

#include <cstdio>
#include <cstring>

#include "change_report.h"
#include "output.h"
#include "stop_request.h"

static bool QuitRequested()
{
    return g_quit.load(std::memory_order_relaxed) != 0;
}

static void ReportFailure(const char* call, DWORD error)
{
    printf("%s failed: 0x%08lX\n", call, (unsigned long)error);
}

unsigned WINAPI WatchDirectory(void* param)
{
    const char* path = static_cast<const char*>(param);
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
    OVERLAPPED overlapped;
    DWORD count = 0;

    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        ReportFailure("CreateEventA", GetLastError());
        return (unsigned)-2;
    }

    HANDLE directory = CreateFileA(path, FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
    if (directory == INVALID_HANDLE_VALUE) {
        ReportFailure("CreateFileA", GetLastError());
        CloseHandle(event);
        return (unsigned)-1;
    }

    for (;;) {
        ResetEvent(event);
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        if (!ReadDirectoryChangesW(directory, buffer, WATCH_BUFFER_SIZE, WATCH_SUBTREE, WATCH_FILTER, NULL,
                                   &overlapped, NULL)) {
            ReportFailure("ReadDirectoryChangesW", GetLastError());
            break;
        }

        bool written = true;
        while (written && !QuitRequested()) {
            if (WaitForSingleObject(event, TICK_MS) != WAIT_TIMEOUT)
                break;
            printf(".");
            written = FlushOutput();
        }

        // A stop request wins over a read that completed at the same moment;
        // output that cannot be written ends the watch as a failure does.
        if (!written || QuitRequested()) {
            CancelIo(directory);
            WaitForSingleObject(event, INFINITE);
            break;
        }

        count = 0;
        if (!GetOverlappedResult(directory, &overlapped, &count, FALSE)) {
            DWORD error = GetLastError();
            if (error != ERROR_NOTIFY_ENUM_DIR) {
                ReportFailure("GetOverlappedResult", error);
                // After a failed wait the read may still be outstanding: it
                // must be over before its buffer goes away with this frame.
                if (error == ERROR_IO_INCOMPLETE) {
                    CancelIo(directory);
                    GetOverlappedResult(directory, &overlapped, &count, TRUE);
                }
                break;
            }
            // The system dropped its change queue: that is an overflow.
            count = 0;
        }

        printf("\nret_size: %lu\n", (unsigned long)count);
        if (count == 0)
            printf("buffer overflow\n");
        else
            ReportChanges(buffer, count);
        if (!FlushOutput())
            break;
    }

    CloseHandle(event);
    CloseHandle(directory);
    return 0;
}
