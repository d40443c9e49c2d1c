#include "entry.h"

#include <clocale>
#include <cstdio>
#include <cstring>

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

    // Ticks carry no line break, so a terminal must get every byte at once.
    // Redirected output stays block-buffered; the watcher flushes each batch.
    if (_isatty(_fileno(stdout)))
        setvbuf(stdout, NULL, _IONBF, 0);

    printf("Press Ctrl+C to quit\n\n");

    unsigned threadId = 0;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, WATCHER_STACK_SIZE, WatchDirectory, path, 0, &threadId);
    if (thread == 0) {
        // Nothing to wait for: report it and end in order.
        printf("_beginthreadex failed: 0x%08lX\n", (unsigned long)GetLastError());
    } else {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    printf("quit\n\n");
    fflush(stdout);
    return 0;
}
