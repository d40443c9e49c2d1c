#include "entry.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "output.h"
#include "stop_request.h"
#include "watch_loop.h"

int RunTreewatch(int argc, char** argv)
{
    char path[MAX_PATH];
    memset(path, 0, sizeof path);
    path[0] = '.';
    if (argc >= 2)
        lstrcpynA(path, argv[1], MAX_PATH);

    setlocale(LC_ALL, "");
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);

    // The watcher flushes every tick and every batch itself, so that a batch
    // reaches a terminal or a pipe whole, in one write, the moment it is read.
    setvbuf(stdout, NULL, _IOFBF, OUTPUT_BUFFER_BYTES);

    printf("Press Ctrl+C to quit\n\n");
    if (!FlushOutput())
        return 1;

    unsigned threadId = 0;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, WATCHER_STACK_SIZE, WatchDirectory, path, 0, &threadId);
    if (thread == 0) {
        // Nothing to wait for: report it and end in order.
        printf("_beginthreadex failed: 0x%08lX\n", (unsigned long)GetLastError());
    } else {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    // The watcher has said why its output failed; nothing more can be written.
    if (ferror(stdout))
        return 1;
    printf("quit\n\n");
    return FlushOutput() ? 0 : 1;
}
