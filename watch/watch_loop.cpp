#include "watch_loop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "change_report.h"
#include "output.h"
#include "system.h"

typedef std::chrono::steady_clock Clock;

// How a wait for the outstanding read ended.
enum WaitEnd { WAIT_READ_DONE, WAIT_STOPPED, WAIT_TIMED_OUT, WAIT_OUTPUT_FAILED, WAIT_READER_GONE, WAIT_IDLE };

static bool StopRequested(const WatchRequest& request)
{
    return request.stop->load(std::memory_order_relaxed) != 0;
}

static bool ExcludedPath(const void* excludes, const char* relativePath)
{
    return PathExcluded(*static_cast<const ExcludeList*>(excludes), relativePath);
}

static WaitEnd WaitEndOfOutput(OutputState output)
{
    return output == OUTPUT_READER_GONE ? WAIT_READER_GONE : WAIT_OUTPUT_FAILED;
}

// Waits in slices, ticking after each whole one that passes with nothing
// new. The stop flag and the reader of standard output are checked before
// every slice, so that a watcher with nothing to write still ends once
// nobody reads it; a deadline shortens the last slice, which ends the wait
// without a tick. With `untilIdle`, the first whole slice that passes with
// nothing new ends the wait, after its tick.
static WaitEnd WaitForRead(HANDLE event, const WatchRequest& request, bool timed, Clock::time_point deadline,
                           bool untilIdle)
{
    const WatchSettings& settings = *request.settings;
    for (;;) {
        if (StopRequested(request))
            return WAIT_STOPPED;
        if (SystemOutputReaderGone(stdout))
            return WAIT_READER_GONE;
        DWORD slice = TICK_MS;
        if (timed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return WAIT_TIMED_OUT;
            if (left < (long long)slice)
                slice = (DWORD)left;
        }
        if (WaitForSingleObject(event, slice) != WAIT_TIMEOUT)
            return WAIT_READ_DONE;
        if (slice == TICK_MS && ReportIsChatty(settings.report)) {
            printf(".");
            OutputState output = FlushOutput();
            if (output != OUTPUT_WRITTEN)
                return WaitEndOfOutput(output);
        }
        if (slice == TICK_MS && untilIdle)
            return WAIT_IDLE;
    }
}

// Collects a completed read. False when that fails (said so); a count of 0
// is an overflow.
static bool CollectRead(HANDLE directory, OVERLAPPED* overlapped, DWORD* count, const ReportSettings& report)
{
    *count = 0;
    if (GetOverlappedResult(directory, overlapped, count, FALSE))
        return true;
    DWORD error = GetLastError();
    // The system dropped its change queue: that is an overflow.
    if (error == ERROR_NOTIFY_ENUM_DIR) {
        *count = 0;
        return true;
    }
    ReportFailure(report, "GetOverlappedResult", error);
    // After a failed wait the read may still be outstanding: it must be over
    // before its buffer goes away with the caller's frame.
    if (error == ERROR_IO_INCOMPLETE) {
        CancelIo(directory);
        GetOverlappedResult(directory, overlapped, count, TRUE);
    }
    return false;
}

static WatchEnd EndOfWait(WaitEnd wait)
{
    switch (wait) {
    case WAIT_TIMED_OUT: return WATCH_TIMED_OUT;
    case WAIT_OUTPUT_FAILED: return WATCH_OUTPUT_FAILED;
    case WAIT_READER_GONE: return WATCH_READER_GONE;
    default: return WATCH_STOPPED;
    }
}

static WatchEnd WatchWithBuffer(HANDLE directory, HANDLE event, const WatchRequest& request, unsigned char* buffer,
                                DWORD bufferBytes, KeptTree* kept);

// Watches with a buffer of the size asked for.
static WatchEnd WatchOpenDirectory(HANDLE directory, HANDLE event, const WatchRequest& request)
{
    const WatchSettings& settings = *request.settings;
    alignas(4) unsigned char ownBuffer[WATCH_BUFFER_SIZE];
    // A larger buffer than the default does not fit the watcher's stack.
    DWORD bufferBytes = settings.bufferBytes;
    unsigned char* buffer = ownBuffer;
    if (bufferBytes > WATCH_BUFFER_SIZE)
        buffer = static_cast<unsigned char*>(malloc(bufferBytes));
    if (buffer == NULL) {
        ReportFailure(settings.report, "ReadDirectoryChangesW", ERROR_NOT_ENOUGH_MEMORY);
        return WATCH_FAILED;
    }
    KeptTree tree;
    WatchEnd end = WatchWithBuffer(directory, event, request, buffer, bufferBytes, settings.rescan ? &tree : NULL);
    if (buffer != ownBuffer)
        free(buffer);
    return end;
}

// Ends a batch that listed `listed` changes: its mark, its one write, and
// the end of the watch it may bring. False when the watch ends (`*end`).
static bool FinishBatch(int listed, const WatchSettings& settings, Clock::time_point* deadline, WatchEnd* end)
{
    // The mark goes out in the batch's own write.
    if (listed > 0 && settings.batchEnd)
        ReportBatchEnd(settings.report);
    OutputState output = FlushOutput();
    if (output != OUTPUT_WRITTEN) {
        *end = EndOfWait(WaitEndOfOutput(output));
        return false;
    }
    if (listed > 0 && settings.once) {
        *end = WATCH_ONCE_DONE;
        return false;
    }
    if (listed > 0)
        *deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
    return true;
}

// Lists what the disk holds that the kept tree lacks, after an overflow.
static int ListRescan(KeptTree* kept, const ReportSettings& report)
{
    std::vector<KeptChange> changes;
    KeptRescan(kept, &changes);
    return ReportRescan(changes, report);
}

// Once changes stop, the tree is read once more after a rescan: one made
// while the rescan read it (a directory renamed between the listing of its
// parent and its own) can leave the reader's tree wrong, and the reader is
// told so as of an overflow, then what differs. True while such a
// difference was found, as the next quiet moment must look again.
static bool Settle(KeptTree* kept, const WatchSettings& settings, Clock::time_point* deadline, WatchEnd* end,
                   bool* ended)
{
    std::vector<KeptChange> changes;
    KeptRescan(kept, &changes);
    if (changes.empty())
        return false;
    ReportOverflow(settings.report);
    *ended = !FinishBatch(1 + ReportRescan(changes, settings.report), settings, deadline, end);
    return true;
}

// Keeps a read outstanding and lists each batch, until the watch ends.
// With a kept tree (--rescan), the tree is read once the first read is
// issued, and again after each overflow once the next read is: a change
// made meanwhile is then in the disk, or in a later read, or in both.
static WatchEnd WatchWithBuffer(HANDLE directory, HANDLE event, const WatchRequest& request, unsigned char* buffer,
                                DWORD bufferBytes, KeptTree* kept)
{
    const WatchSettings& settings = *request.settings;
    OVERLAPPED overlapped;
    DWORD count = 0;
    bool begun = false;
    // An overflow noted, its batch to finish once the next read is issued.
    bool overflowed = false;
    // A rescan was listed: read the tree once more at the next quiet moment.
    bool unsettled = false;
    Clock::time_point deadline;

    for (;;) {
        ResetEvent(event);
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        if (!ReadDirectoryChangesW(directory, buffer, bufferBytes, WATCH_SUBTREE, WATCH_FILTER, NULL,
                                   &overlapped, NULL)) {
            ReportFailure(settings.report, "ReadDirectoryChangesW", GetLastError());
            return WATCH_FAILED;
        }
        // The first read returns once the whole tree is watched.
        OutputState ready = OUTPUT_WRITTEN;
        if (!begun) {
            begun = true;
            if (kept != NULL)
                KeptStart(kept, RequestedDirectory(request), settings.report.excludes, request.stop);
            deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
            ReportReady(settings.report);
            ready = FlushOutput();
        }
        WatchEnd end;
        bool ended = false;
        if (overflowed) {
            overflowed = false;
            unsettled = true;
            ended = !FinishBatch(1 + ListRescan(kept, settings.report), settings, &deadline, &end);
        }
        WaitEnd wait = WAIT_IDLE;
        while (!ended && wait == WAIT_IDLE) {
            wait = ready == OUTPUT_WRITTEN
                       ? WaitForRead(event, request, settings.timeoutMs != 0, deadline, unsettled)
                       : WaitEndOfOutput(ready);
            if (wait == WAIT_IDLE)
                unsettled = Settle(kept, settings, &deadline, &end, &ended);
        }
        if (ended) {
            CancelIo(directory);
            WaitForSingleObject(event, INFINITE);
            return end;
        }

        // A stop request wins over a read that completed at the same moment;
        // output that cannot be written ends the watch as a failure does.
        if (wait == WAIT_READ_DONE && StopRequested(request))
            wait = WAIT_STOPPED;
        if (wait != WAIT_READ_DONE) {
            CancelIo(directory);
            WaitForSingleObject(event, INFINITE);
            return EndOfWait(wait);
        }

        if (!CollectRead(directory, &overlapped, &count, settings.report))
            return WATCH_FAILED;
        int listed = 1;
        if (count == 0)
            ReportOverflow(settings.report);
        else if (kept != NULL)
            listed = ReportKeptBatch(buffer, count, settings.report, bufferBytes, kept);
        else
            listed = ReportBatch(buffer, count, settings.report, bufferBytes);
        if (count == 0 && kept != NULL) {
            overflowed = true;
            continue;
        }
        if (!FinishBatch(listed, settings, &deadline, &end))
            return end;
    }
}

const char* RequestedDirectory(const WatchRequest& request)
{
    return request.longPath != NULL ? request.longPath : request.path;
}

unsigned WINAPI WatchDirectory(void* param)
{
    WatchRequest* request = static_cast<WatchRequest*>(param);
    const WatchSettings& settings = *request->settings;
    request->end = WATCH_FAILED;

    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        ReportFailure(settings.report, "CreateEventA", GetLastError());
        return (unsigned)-2;
    }

    const char* call = "CreateFileA";
    HANDLE directory = SystemOpenDirectory(RequestedDirectory(*request),
                                           FILE_LIST_DIRECTORY,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, &call);
    if (directory == INVALID_HANDLE_VALUE) {
        ReportFailure(settings.report, call, GetLastError());
        CloseHandle(event);
        return (unsigned)-1;
    }

    const ExcludeList* excludes = settings.report.excludes;
    if (excludes != NULL && excludes->count > 0)
        SystemExcludeFromWatch(directory, ExcludedPath, excludes);
    request->end = WatchOpenDirectory(directory, event, *request);

    CloseHandle(event);
    CloseHandle(directory);
    return 0;
}
