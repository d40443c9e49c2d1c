#include "entry.h"

#include <clocale>
#include <cstdio>
#include <cstring>

#include "options.h"
#include "output.h"
#include "stop_request.h"
#include "system.h"
#include "watch_loop.h"

static int ExitStatusOf(WatchEnd end, const WatchSettings& settings)
{
    switch (end) {
    case WATCH_STOPPED: return settings.once || settings.timeoutMs != 0 ? EXIT_INTERRUPTED : EXIT_STOPPED;
    case WATCH_ONCE_DONE: return EXIT_STOPPED;
    case WATCH_TIMED_OUT: return EXIT_TIMED_OUT;
    case WATCH_READER_GONE: return EXIT_READER_GONE;
    default: return EXIT_FAILED;
    }
}

// The status once the last output is written: `status`, unless that write
// failed or found nobody reading.
static int StatusAfterFlush(int status)
{
    switch (FlushOutput()) {
    case OUTPUT_WRITTEN: return status;
    case OUTPUT_READER_GONE: return EXIT_READER_GONE;
    default: return EXIT_FAILED;
    }
}

// --help and --version: their text, then the end.
static int PrintAndEnd(ParseOutcome outcome)
{
    if (outcome == PARSE_HELP)
        PrintUsage(stdout);
    else
        printf("treewatch %s\n", TREEWATCH_VERSION);
    return StatusAfterFlush(EXIT_STOPPED);
}

// Starts the watcher and waits for it; sets the request's end.
static void RunWatcher(WatchRequest* request)
{
    unsigned threadId = 0;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, WATCHER_STACK_SIZE, WatchDirectory, request, 0, &threadId);
    if (thread == 0) {
        // Nothing to wait for: report it and end in order.
        ReportFailure(request->settings->report, "_beginthreadex", GetLastError());
        request->end = WATCH_FAILED;
        return;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

int RunTreewatch(int argc, char** argv)
{
    Options options;
    ParseOutcome outcome = ParseArguments(argc, argv, &options);
    if (outcome == PARSE_ERROR)
        return EXIT_USAGE;
    if (outcome != PARSE_RUN)
        return PrintAndEnd(outcome);

    WatchRequest request;
    memset(&request, 0, sizeof request);
    request.path[0] = '.';
    // A path the buffer cannot hold is opened as given: cut short, it would
    // name another directory.
    if (options.directory != NULL && strlen(options.directory) >= MAX_PATH)
        request.longPath = options.directory;
    else if (options.directory != NULL)
        lstrcpynA(request.path, options.directory, MAX_PATH);
    if (options.source != NULL && !SystemUseChangeSource(options.source, RequestedDirectory(request)))
        return EXIT_USAGE;
    request.settings = &options.watch;
    request.stop = &g_quit;
    const ReportSettings& report = options.watch.report;

    setlocale(LC_ALL, "");
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);

    // The watcher flushes every tick and every batch itself, so that a batch
    // reaches a terminal or a pipe whole, in one write, the moment it is read.
    setvbuf(stdout, NULL, _IOFBF, OUTPUT_BUFFER_BYTES);
    if (report.format == FORMAT_NULL)
        SystemUseBinaryOutput(stdout);

    if (ReportIsChatty(report)) {
        printf("Press Ctrl+C to quit\n\n");
        int status = StatusAfterFlush(EXIT_STOPPED);
        if (status != EXIT_STOPPED)
            return status;
    }
    RunWatcher(&request);

    // Nothing more can be written: nobody reads it, or the watcher has said
    // why its output failed.
    if (request.end == WATCH_READER_GONE)
        return EXIT_READER_GONE;
    if (ferror(stdout))
        return EXIT_FAILED;
    if (ReportIsChatty(report))
        printf("quit\n\n");
    return StatusAfterFlush(ExitStatusOf(request.end, options.watch));
}
