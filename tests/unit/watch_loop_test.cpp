// The watch loop, the entry and the stop request against the scripted fake:
// exact arguments, call order, output and results, including the turns a
// real system cannot be made to take on demand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "batch_builder.h"
#include "capture_stdout.h"
#include "command_line.h"
#include "entry.h"
#include "fake_win32.h"
#include "name_forms.h"
#include "named_case.h"
#include "stop_request.h"
#include "watch_loop.h"

namespace {

using Calls = std::vector<std::string>;

// Each string is the exact text the fake records for one call; the expected call lists are built
// from them, so any change in an argument or in the order shows as a mismatch.
const std::string CREATE_EVENT = "CreateEventA(NULL, TRUE, FALSE, NULL)";
const std::string OPEN = "CreateFileA(\"w\", 0x1, 0x7, NULL, 3, 0x42000000, NULL)";
const std::string RESET = "ResetEvent(event)";
// The length is what the fixture's default buffer setting gives; READ_LARGE is the same read with
// the largest buffer.
const std::string READ = "ReadDirectoryChangesW(dir, buffer, 7680, TRUE, 0x5F, NULL, overlapped{event}, NULL)";
// One wait slice of 500 ms. A slice that times out prints a tick "." unless the output is quiet or
// JSON.
const std::string SLICE = "WaitForSingleObject(event, 500)";
const std::string COLLECT = "GetOverlappedResult(dir, overlapped, &count, FALSE)";
// On a stop with a read still outstanding, the loop cancels it and then waits on the event without
// a limit before closing anything.
const std::string CANCEL = "CancelIo(dir)";
const std::string WAIT_CANCELLED = "WaitForSingleObject(event, INFINITE)";
// Room for the longest name a batch holds, in any character set.
const std::string CONVERT =
    "WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, " + std::to_string(NARROW_NAME_BYTES) + ", NULL, NULL)";
// A one-unit name to UTF-8 (CP_UTF8), for JSON.
const std::string ENCODE_NAME = "WideCharToMultiByte(65001, 0, wide, 1, narrow, 3, NULL, NULL)";
const std::string CLOSE_EVENT = "CloseHandle(event)";
const std::string CLOSE_DIR = "CloseHandle(dir)";
// Entry copies the operand into the watch path; this is the first call of a run given "w".
const std::string COPY = "lstrcpynA(path, \"w\", 260)";
const std::string HANDLER = "SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE)";
// The fake prints registered function names, which is why SetUp names WatchDirectory and
// ConsoleCtrlHandler.
const std::string START = "_beginthreadex(NULL, 0x2600, WatchDirectory, \"w\", 0, &id)";
const std::string JOIN = "WaitForSingleObject(thread, INFINITE)";
const std::string CLOSE_THREAD = "CloseHandle(thread)";

// The results WatchDirectory returns when the event or the directory cannot be made, written as
// unsigned -2 and -1.
const unsigned RESULT_NO_EVENT = (unsigned)-2;
const unsigned RESULT_NO_DIRECTORY = (unsigned)-1;

// Sets the shared stop flag just as ConsoleCtrlHandler does on Ctrl+C, so a scripted reply can
// stop the loop at an exact point.
void Quit()
{
    g_quit.store(1);
}

// The reply the fake gives for one call: the value returned, the last error it reports, and an
// effect run when that call is answered, which a case uses to quit, break writes or lose the
// reader at that moment.
fake::Reply Returns(uintptr_t result, DWORD error = 0, std::function<void()> effect = nullptr)
{
    fake::Reply reply;
    reply.result = result;
    reply.error = error;
    reply.effect = std::move(effect);
    return reply;
}

// A successful collect whose byte count is the batch size, so the loop lists exactly that batch.
fake::Reply Collected(const std::vector<unsigned char>& batch, std::function<void()> effect = nullptr)
{
    fake::Reply reply = Returns(TRUE, 0, std::move(effect));
    reply.batch = batch;
    reply.count = (DWORD)batch.size();
    return reply;
}

// TO_WIDE and FIND appear only when rescan is on: the root is widened once, and each read of the
// tree starts with FindFirstFileW.
const std::string TO_WIDE = "MultiByteToWideChar(0, 0, \"w\", -1, wide, 2)";
const std::string FIND = "FindFirstFileW(path, data)";
const std::string READ_LARGE =
    "ReadDirectoryChangesW(dir, buffer, 65536, TRUE, 0x5F, NULL, overlapped{event}, NULL)";

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; i++)
        out += text;
    return out;
}

Calls RepeatCall(const std::string& call, size_t times)
{
    return Calls(times, call);
}

// Joins three call lists into one; used where a run of 400 identical CONVERT calls sits between
// fixed calls.
Calls With(Calls head, const Calls& middle, const Calls& tail)
{
    head.insert(head.end(), middle.begin(), middle.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// 400 records of 20 bytes: more than the default buffer holds.
std::vector<unsigned char> LargeBatch()
{
    Batch batch;
    // Each record is the same modified name, so the expected text is one line repeated 400 times.
    for (int i = 0; i < 400; i++)
        batch.Add(FILE_ACTION_MODIFIED, u"abcd");
    return batch.Bytes();
}
// Built once at load and shared by every case that needs it.
const std::vector<unsigned char> LARGE_BATCH = LargeBatch();

const std::vector<unsigned char> ONE_RECORD = Batch().Add(FILE_ACTION_ADDED, u"a").Bytes();
// The nested name "sub/c" shows that a record's path is listed as given, separator included.
const std::vector<unsigned char> THREE_RECORDS = Batch()
                                                     .Add(FILE_ACTION_ADDED, u"a")
                                                     .Add(FILE_ACTION_RENAMED_OLD_NAME, u"b")
                                                     .Add(FILE_ACTION_RENAMED_NEW_NAME, u"sub/c")
                                                     .Bytes();

// From here on, until the capture stops, standard output is a pipe whose
// reader is gone. SIGPIPE stays ignored for the rest of the binary, so that
// a write says EPIPE instead of ending it.
void LoseStdoutReader()
{
    // Ignored first, so that the writes made after the swap come back as EPIPE and do not end the
    // test binary.
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    // Without a pipe the test cannot go on at all, so it aborts.
    if (pipe2(ends, O_CLOEXEC) != 0)
        abort();
    // With the read end closed at once there is no reader left, so every write to this pipe fails.
    close(ends[0]);
    // Standard output now refers to the pipe's write end.
    dup2(ends[1], STDOUT_FILENO);
    // The duplicate on STDOUT_FILENO keeps the pipe open; the original write descriptor is not
    // needed.
    close(ends[1]);
}

// Each test starts with the stop flag clear, the fake emptied, the two function names registered
// for call text, and the quit-on-idle hook, so no script can leave the loop waiting forever.
class FakePlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_quit is shared by every test, so a stop left over from one test would end the next
        // test's loop at once; it is cleared here and again in TearDown.
        g_quit.store(0);
        fake::Reset();
        fake::Name((const void*)WatchDirectory, "WatchDirectory");
        fake::Name((const void*)ConsoleCtrlHandler, "ConsoleCtrlHandler");
        // An unscripted slice is one in which the user pressed Ctrl+C.
        fake::OnIdleSlice(Quit);
    }
    void TearDown() override { g_quit.store(0); }

    // Watches "w" with `settings`; `end` gets how the watch ended.
    unsigned Watch()
    {
        // Zeroed first, so every request field the test does not set is zero.
        WatchRequest request;
        memset(&request, 0, sizeof request);
        // "w" is the path that OPEN, READ and the other expected calls name.
        strcpy(request.path, "w");
        request.settings = &settings;
        // The loop watches the same flag that Quit and ConsoleCtrlHandler set.
        request.stop = &g_quit;
        unsigned result = WatchDirectory(&request);
        // How the watch ended is read back from the request after it returns.
        end = request.end;
        return result;
    }

    // The defaults: text output, not quiet, every event, no exclusions, the default buffer, and
    // every other flag off.
    WatchSettings settings{{FORMAT_TEXT, false, EVENTS_ALL, NULL}, false, 0, false, WATCH_BUFFER_SIZE, false};
    // Replaced by each Watch call; the table's own default is WATCH_STOPPED too.
    WatchEnd end = WATCH_STOPPED;
};

// The line standard error gets once FailStdoutWrites makes writes fail with no space left.
const std::string NO_SPACE = "treewatch: standard output: No space left on device\n";

// script queues the fake's replies, output and errors are the expected standard output and
// standard error, result is WatchDirectory's return value, calls is the exact call list, and
// configure changes the settings for that one case.
struct LoopCase : NamedCase {
    std::function<void()> script;
    std::string output;
    unsigned result;
    Calls calls;
    std::string errors = "";
    WatchEnd end = WATCH_STOPPED;
    std::function<void(WatchSettings&)> configure = nullptr;
};

class WatchLoop : public FakePlatform, public ::testing::WithParamInterface<LoopCase> {};

// The script is queued before configure runs, and both happen before the captures start, so only
// the watch's own output is compared.
TEST_P(WatchLoop, PrintsAndCallsAsScripted)
{
    const LoopCase& c = GetParam();
    c.script();
    if (c.configure)
        c.configure(settings);
    CaptureStdout capture;
    CaptureStderr errors;
    unsigned result = Watch();
    EXPECT_EQ(c.errors, errors.Stop());
    EXPECT_EQ(c.output, capture.Stop());
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.calls, fake::Calls());
    EXPECT_EQ(c.end, end);
}

// A text batch that is not quiet starts with a blank line and the byte count, then has one line
// per record.
const std::string THREE_LISTED = "\nret_size: " + std::to_string(THREE_RECORDS.size()) +
                                 "\nadded: a\nrenamed old: b\nrenamed new: sub/c\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchLoop,
    ::testing::Values(
        LoopCase{"IdleTicksUntilCtrlC",
                 [] {
                     // Two scripted timeouts and then the unscripted third slice make three
                     // slices; the third prints its tick too before the quit is seen, hence three
                     // dots.
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                 },
                 "...",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, SLICE, SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT,
                  CLOSE_DIR}},
        LoopCase{"BatchAfterATickThenTheNextRead",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                     // The completed read is collected at once and each of its three records
                     // converted; a fresh reset and read are issued before the next slice.
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     fake::Script("GetOverlappedResult", Collected(THREE_RECORDS));
                 },
                 "." + THREE_LISTED + ".",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, SLICE, COLLECT, CONVERT, CONVERT, CONVERT, RESET, READ,
                  SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR}},
        LoopCase{"StopBeforeTheFirstSlice",
                 [] { Quit(); },
                 "",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR}},
        LoopCase{"StopAsAReadCompletesDropsTheBatch",
                 [] { fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0, 0, Quit)); },
                 "",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR}},
        LoopCase{"StopWhileListingCancelsTheNextReadWithoutATick",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // Quitting while the batch is collected still lists it and issues the next
                     // read; the loop then stops without a slice, so there is no tick.
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD, Quit));
                 },
                 "\nret_size: " + std::to_string(ONE_RECORD.size()) + "\nadded: a\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CONVERT, RESET, READ, CANCEL, WAIT_CANCELLED,
                  CLOSE_EVENT, CLOSE_DIR}},
        LoopCase{"OverflowAsCountZeroGoesOn",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // Success with a byte count of zero is an overflow: it is listed with
                     // ret_size 0, and the loop goes on reading.
                     fake::Script("GetOverlappedResult", Returns(TRUE));
                 },
                 "\nret_size: 0\nbuffer overflow\n.",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED,
                  CLOSE_EVENT, CLOSE_DIR}},
        // A batch larger than the default buffer is read and listed whole.
        LoopCase{"LargerBufferTakesALargerBatch",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // With WATCH_BUFFER_MAX the reads ask for 65536 bytes, so the 400-record
                     // batch arrives and is listed in one piece.
                     fake::Script("GetOverlappedResult", Collected(LARGE_BATCH, Quit));
                 },
                 "\nret_size: " + std::to_string(LARGE_BATCH.size()) + "\n" + Repeat("modified: abcd\n", 400),
                 0,
                 With({CREATE_EVENT, OPEN, RESET, READ_LARGE, SLICE, COLLECT}, RepeatCall(CONVERT, 400),
                      {RESET, READ_LARGE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR}),
                 "",
                 WATCH_STOPPED,
                 [](WatchSettings& s) { s.bufferBytes = WATCH_BUFFER_MAX; }},
        // The tree is read once the first read is issued, and again after an
        // overflow only once the next one is, so that nothing made meanwhile
        // is missed; the rescan's lines end the overflow's batch. The first
        // quiet slice after it reads the tree once more.
        LoopCase{"RescanReadsTheTreeAfterTheNextReadIsIssued",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     fake::Script("GetOverlappedResult", Returns(TRUE));
                     // This timeout is the quiet slice that reads the tree a third time; the
                     // unscripted slice after it quits. With batchEnd on, the overflow's batch
                     // ends in an empty line before the two ticks.
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                 },
                 "\nret_size: 0\nbuffer overflow\n\n..",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, TO_WIDE, FIND, SLICE, COLLECT, RESET, READ, FIND, SLICE, FIND,
                  SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR},
                 "",
                 WATCH_STOPPED,
                 [](WatchSettings& s) { s.rescan = true, s.batchEnd = true; }},
        LoopCase{"OverflowAsNotifyEnumDirGoesOn",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // A failed collect with ERROR_NOTIFY_ENUM_DIR is treated as an overflow and
                     // gives the same output as a count of zero.
                     fake::Script("GetOverlappedResult", Returns(FALSE, ERROR_NOTIFY_ENUM_DIR));
                 },
                 "\nret_size: 0\nbuffer overflow\n.",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED,
                  CLOSE_EVENT, CLOSE_DIR}},
        LoopCase{"OnceEndsAfterTheFirstListedBatchWithoutANextRead",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // With once set the first listed batch ends the watch: there is no further
                     // reset or read, so nothing is left to cancel.
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD));
                 },
                 "\nret_size: " + std::to_string(ONE_RECORD.size()) + "\nadded: a\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CONVERT, CLOSE_EVENT, CLOSE_DIR},
                 "",
                 WATCH_ONCE_DONE,
                 [](WatchSettings& s) { s.once = true; }},
        LoopCase{"OnceWaitsOnPastABatchFilteredOut",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // The only record is an addition, which the removed-only filter drops, so the
                     // batch prints nothing, not even its ret_size header; once keeps waiting, and
                     // the unscripted slice ticks and quits.
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD));
                 },
                 ".",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED,
                  CLOSE_EVENT, CLOSE_DIR},
                 "",
                 WATCH_STOPPED,
                 [](WatchSettings& s) { s.once = true, s.report.events = EVENT_REMOVED; }},
        LoopCase{"OnceEndsOnAnOverflow",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // An overflow counts as a listed batch for once. Quiet output drops the
                     // ret_size header and puts the ready line on standard error.
                     fake::Script("GetOverlappedResult", Returns(TRUE));
                 },
                 "buffer overflow\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CLOSE_EVENT, CLOSE_DIR},
                 "treewatch: ready\n",
                 WATCH_ONCE_DONE,
                 [](WatchSettings& s) { s.once = true, s.report.quiet = true; }},
        LoopCase{"QuietSaysReadyOnStandardErrorAndNeverTicks",
                 [] {
                     // Quiet output prints no tick for the timed-out slice and no batch header,
                     // only the record lines.
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     fake::Script("GetOverlappedResult", Collected(THREE_RECORDS));
                 },
                 "added: a\nrenamed old: b\nrenamed new: sub/c\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, SLICE, COLLECT, CONVERT, CONVERT, CONVERT, RESET, READ,
                  SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR},
                 "treewatch: ready\n",
                 WATCH_STOPPED,
                 [](WatchSettings& s) { s.report.quiet = true; }},
        LoopCase{"JsonReadyRecordComesFirst",
                 [] {
                     // JSON puts a ready record first and prints no ticks, even for the unscripted
                     // slice.
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD));
                 },
                 "{\"event\":\"ready\"}\n{\"event\":\"added\",\"path\":\"a\"}\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, ENCODE_NAME, RESET, READ, SLICE, CANCEL,
                  WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR},
                 "",
                 WATCH_STOPPED,
                 [](WatchSettings& s) { s.report.format = FORMAT_JSON; }},
        // Standard output carries only what the format holds.
        LoopCase{"QuietFailureGoesToStandardError",
                 [] { fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND)); },
                 "",
                 RESULT_NO_DIRECTORY,
                 {CREATE_EVENT, OPEN, CLOSE_EVENT},
                 "treewatch: CreateFileA failed: 0x00000002\n",
                 WATCH_FAILED,
                 [](WatchSettings& s) { s.report.format = FORMAT_NULL; }},
        LoopCase{"EventNotCreated",
                 [] { fake::Script("CreateEventA", Returns(0, ERROR_NOT_ENOUGH_MEMORY)); },
                 "CreateEventA failed: 0x00000008\n",
                 RESULT_NO_EVENT,
                 {CREATE_EVENT}, "", WATCH_FAILED},
        LoopCase{"DirectoryNotOpened",
                 [] { fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND)); },
                 "CreateFileA failed: 0x00000002\n",
                 RESULT_NO_DIRECTORY,
                 {CREATE_EVENT, OPEN, CLOSE_EVENT}, "", WATCH_FAILED},
        LoopCase{"ReadRefused",
                 [] { fake::Script("ReadDirectoryChangesW", Returns(FALSE, ERROR_INVALID_PARAMETER)); },
                 "ReadDirectoryChangesW failed: 0x00000057\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, CLOSE_EVENT, CLOSE_DIR}, "", WATCH_FAILED},
        LoopCase{"CollectRefused",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // A collect that fails with any other error ends the watch; with no read
                     // outstanding there is no cancel, only the two handles closed.
                     fake::Script("GetOverlappedResult", Returns(FALSE, ERROR_ACCESS_DENIED));
                 },
                 "GetOverlappedResult failed: 0x00000005\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CLOSE_EVENT, CLOSE_DIR}, "", WATCH_FAILED},
        // The read may still be outstanding: it must be over before the
        // buffer goes away with the watcher's frame.
        LoopCase{"FailedWaitCancelsAndWaitsBeforeClosing",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_FAILED, ERROR_INVALID_HANDLE));
                     fake::Script("GetOverlappedResult", Returns(FALSE, ERROR_IO_INCOMPLETE));
                     // The failed wait leaves the read's state unknown. The first collect, which
                     // does not wait, finds it still running, so the loop cancels it and collects
                     // again with waiting on before the handles close.
                     fake::Script("GetOverlappedResult", Returns(FALSE, ERROR_OPERATION_ABORTED));
                 },
                 "GetOverlappedResult failed: 0x000003E4\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CANCEL,
                  "GetOverlappedResult(dir, overlapped, &count, TRUE)", CLOSE_EVENT, CLOSE_DIR}, "", WATCH_FAILED},
        // Output that cannot be written ends the watch as a failure does.
        LoopCase{"TickNotWrittenCancelsTheReadAndEnds",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT));
                     // The second timeout breaks the writes, so only the first tick reaches the
                     // output; the read is still cancelled and waited for, and the watch ends as
                     // an output failure.
                     fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT, 0, FailStdoutWrites));
                 },
                 ".",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR},
                 NO_SPACE, WATCH_OUTPUT_FAILED},
        LoopCase{"BatchNotWrittenEndsWithoutTheNextRead",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // Writes fail while the batch is collected: none of its text reaches the
                     // output, and no next read is issued, so there is none to cancel.
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD, FailStdoutWrites));
                 },
                 "",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, CONVERT, CLOSE_EVENT, CLOSE_DIR},
                 NO_SPACE, WATCH_OUTPUT_FAILED},
        // A reader that went away ends the watch without a word, whether the
        // system tells it before a slice or a write finds it.
        LoopCase{"ReaderGoneEndsTheWaitBeforeTheNextSlice",
                 [] { fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT, 0, LoseStdoutReader)); },
                 "",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED, CLOSE_EVENT, CLOSE_DIR},
                 "treewatch: ready\n",
                 WATCH_READER_GONE,
                 [](WatchSettings& s) { s.report.quiet = true; }},
        LoopCase{"BatchToAReaderGoneEndsWithoutTheNextRead",
                 [] {
                     fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
                     // The JSON ready record was written before the reader went; the batch that
                     // meets the gone reader ends the watch with nothing on standard error.
                     fake::Script("GetOverlappedResult", Collected(ONE_RECORD, LoseStdoutReader));
                 },
                 "{\"event\":\"ready\"}\n",
                 0,
                 {CREATE_EVENT, OPEN, RESET, READ, SLICE, COLLECT, ENCODE_NAME, CLOSE_EVENT, CLOSE_DIR},
                 "",
                 WATCH_READER_GONE,
                 [](WatchSettings& s) { s.report.format = FORMAT_JSON; }}),
    CaseName());

// --batch-end: a mark after every batch that lists something, an overflow
// included, and none after a batch the filters leave empty.
TEST_F(FakePlatform, BatchEndFollowsEveryListedBatch)
{
    // The byte count of the one-record batch, as its ret_size header shows it.
    const std::string size = std::to_string(ONE_RECORD.size());
    struct Case {
        OutputFormat format;
        bool quiet;
        std::string output;
    };
    // Per case: an added batch that is listed and marked, a removed batch that the added-only
    // filter empties and leaves unmarked, then an overflow, which is marked. NUL output ends each
    // record and each mark with a NUL, and its string is given a length of 27 so the embedded NULs
    // stay in.
    for (const Case& c :
         {Case{FORMAT_TEXT, true, "added: a\n\nbuffer overflow\n\n"},
          Case{FORMAT_TEXT, false, "\nret_size: " + size + "\nadded: a\n\n\nret_size: 0\nbuffer overflow\n\n."},
          Case{FORMAT_NULL, false, std::string("added: a\0\0buffer overflow\0\0", 27)},
          Case{FORMAT_JSON, false,
               "{\"event\":\"ready\"}\n{\"event\":\"added\",\"path\":\"a\"}\n{\"event\":\"batch end\"}\n"
               "{\"event\":\"overflow\"}\n{\"event\":\"batch end\"}\n"}}) {
        // The fixture's SetUp runs once for the whole loop, so each case empties the fake and sets
        // the quit-on-idle hook again itself.
        fake::Reset();
        fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
        fake::Script("GetOverlappedResult", Collected(ONE_RECORD));
        fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
        fake::Script("GetOverlappedResult", Collected(Batch().Add(FILE_ACTION_REMOVED, u"r").Bytes()));
        fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
        fake::Script("GetOverlappedResult", Returns(TRUE));
        fake::OnIdleSlice(Quit);
        settings.report.format = c.format;
        settings.report.quiet = c.quiet;
        settings.report.events = EVENT_ADDED;
        settings.batchEnd = true;
        CaptureStdout capture;
        CaptureStderr errors;
        Watch();
        // Cleared so that the next case's watch does not stop at its first check.
        g_quit.store(0);
        EXPECT_EQ(c.output, capture.Stop()) << c.format << c.quiet;
    }
}

// Output is block-buffered: each batch must still reach the reader while
// the watcher goes on.
TEST_F(FakePlatform, EveryBatchIsFlushedBeforeTheNextWait)
{
    // Flushed() reads what has reached the capture so far, while the watch still runs; the idle
    // hook runs it after both batches.
    CaptureStdout capture;
    std::string seenAtNextSlice;
    fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
    fake::Script("GetOverlappedResult", Collected(ONE_RECORD));
    fake::Script("WaitForSingleObject", Returns(WAIT_OBJECT_0));
    fake::Script("GetOverlappedResult", Returns(TRUE));
    fake::OnIdleSlice([&] {
        seenAtNextSlice = capture.Flushed();
        Quit();
    });
    Watch();
    capture.Stop();
    EXPECT_EQ("\nret_size: " + std::to_string(ONE_RECORD.size()) + "\nadded: a\n\nret_size: 0\nbuffer overflow\n",
              seenAtNextSlice);
}

// A tick carries no line break, yet must show the moment it is printed.
TEST_F(FakePlatform, EveryTickIsFlushedAtOnce)
{
    CaptureStdout capture;
    std::vector<std::string> seenAtSlice;
    fake::OnIdleSlice([&] {
        seenAtSlice.push_back(capture.Flushed());
        if (seenAtSlice.size() == 3)
            Quit();
    });
    Watch();
    capture.Stop();
    // The first slice sees nothing, because a tick is printed only after its slice returns; each
    // later slice sees the ticks before it.
    EXPECT_EQ((std::vector<std::string>{"", ".", ".."}), seenAtSlice);
}

// Printed by the entry before the watcher starts, unless the run is quiet.
const std::string BANNER = "Press Ctrl+C to quit\n\n";

// Runs the entry with a full argument vector, including the program name, and returns the calls
// the fake recorded; the exit status and standard output come back through the pointers.
std::vector<std::string> RunEntry(std::vector<std::string> args, std::string* output, int* result)
{
    CommandLine line(std::move(args));
    CaptureStdout capture;
    *result = RunTreewatch(line.Count(), line.Values());
    *output = capture.Stop();
    return fake::Calls();
}

TEST_F(FakePlatform, EntryStartsTheWatcherAndWaitsForIt)
{
    // The watcher fails at once on CreateFileA, so the run shows the entry's own steps around the
    // thread.
    fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND));
    std::string output;
    int result = -1;
    Calls calls = RunEntry({"treewatch", "w"}, &output, &result);
    EXPECT_EQ(BANNER + "CreateFileA failed: 0x00000002\nquit\n\n", output);
    // A run whose watch failed must not look like a success to a script.
    EXPECT_EQ(1, result);
    // The watcher's calls fall between starting the thread and joining it; the entry closes the
    // thread handle last.
    EXPECT_EQ((Calls{COPY, HANDLER, START, CREATE_EVENT, OPEN, CLOSE_EVENT, JOIN, CLOSE_THREAD}), calls);
    // The fake keeps the watcher's return value, which here is the value for a directory that
    // cannot be opened.
    EXPECT_EQ(RESULT_NO_DIRECTORY, fake::ThreadResult());
}

TEST_F(FakePlatform, EntryReportsAThreadThatCannotStartAndDoesNotWait)
{
    // With no thread started there is no join and no thread handle to close, but "quit" is still
    // printed; with no operand the path is ".".
    fake::Script("_beginthreadex", Returns(0, ERROR_NOT_ENOUGH_MEMORY));
    std::string output;
    int result = -1;
    Calls calls = RunEntry({"treewatch"}, &output, &result);
    EXPECT_EQ(BANNER + "_beginthreadex failed: 0x00000008\nquit\n\n", output);
    EXPECT_EQ(1, result);
    EXPECT_EQ((Calls{HANDLER, "_beginthreadex(NULL, 0x2600, WatchDirectory, \".\", 0, &id)"}),
              calls);
}

// What ends before any watching: nothing is called, and the status says why.
TEST_F(FakePlatform, EntryEndsBeforeWatchingOnHelpVersionOrARefusedLine)
{
    struct Case {
        std::vector<std::string> args;
        std::string outputStart;
        int status;
    };
    for (const Case& c : {Case{{"treewatch", "--version"}, "treewatch 1.0.0\n", 0},
                          Case{{"treewatch", "w", "-h"}, "Usage: treewatch [OPTION]... [DIRECTORY]\n", 0},
                          Case{{"treewatch", "--once=1", "w"}, "", 2}}) {
        fake::Reset();
        CaptureStderr errors;
        std::string output;
        int result = -1;
        Calls calls = RunEntry(c.args, &output, &result);
        std::string error = errors.Stop();
        // Only the start of standard output is compared; help text goes on past its first line.
        EXPECT_EQ(c.outputStart, output.substr(0, c.outputStart.size())) << c.args[1];
        EXPECT_EQ(c.status, result) << c.args[1];
        // None of these runs calls the platform.
        EXPECT_EQ(Calls{}, calls) << c.args[1];
        // Standard error is written exactly when the line is refused, which is status 2.
        EXPECT_EQ(c.status == 2, !error.empty()) << error;
    }
}

// --source is handed on before anything else is called; a way that cannot
// run ends the line with status 2, one line and no banner.
TEST_F(FakePlatform, EntryHandsOnTheSourceAndEndsWhereItCannotRun)
{
    // The fake's text for handing the source kind and path on; it follows the path copy and comes
    // before the handler is installed.
    const std::string choose = "SetChangeSourceKind(inotify, w)";
    struct Case {
        std::vector<std::string> args;
        DWORD refusal;
        int status;
        std::string output;
        std::string errors;
        Calls calls;
    };
    // The two refusals give different messages but the same status 2, with no banner; a refusal of
    // 0 leaves the call unscripted, so it succeeds and the run goes on to the scripted CreateFileA
    // failure and status 1.
    for (const Case& c :
         {Case{{"treewatch", "--source=inotify", "w"}, ERROR_PRIVILEGE_NOT_HELD, 2, "",
               "treewatch: cannot use --source=inotify: it needs CAP_SYS_ADMIN\n", {COPY, choose}},
          Case{{"treewatch", "--source=inotify", "w"}, ERROR_NOT_SUPPORTED, 2, "",
               "treewatch: cannot use --source=inotify for 'w': it lies on a file system that no mark can place "
               "(overlayfs, one without file handles, a btrfs subvolume)\n",
               {COPY, choose}},
          Case{{"treewatch", "--source=inotify", "w"}, 0, 1, BANNER + "CreateFileA failed: 0x00000002\nquit\n\n", "",
               {COPY, choose, HANDLER, START, CREATE_EVENT, OPEN, CLOSE_EVENT, JOIN, CLOSE_THREAD}},
          // auto is the default: nothing is handed on.
          Case{{"treewatch", "--source=auto", "w"}, 0, 1, BANNER + "CreateFileA failed: 0x00000002\nquit\n\n", "",
               {COPY, HANDLER, START, CREATE_EVENT, OPEN, CLOSE_EVENT, JOIN, CLOSE_THREAD}}}) {
        fake::Reset();
        fake::Name((const void*)WatchDirectory, "WatchDirectory");
        fake::Name((const void*)ConsoleCtrlHandler, "ConsoleCtrlHandler");
        // Scripted only for the refusing cases.
        if (c.refusal != 0)
            fake::Script("SetChangeSourceKind", Returns(FALSE, c.refusal));
        fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND));
        CaptureStderr errors;
        std::string output;
        int result = -1;
        Calls calls = RunEntry(c.args, &output, &result);
        EXPECT_EQ(c.errors, errors.Stop());
        EXPECT_EQ(c.output, output);
        EXPECT_EQ(c.status, result);
        EXPECT_EQ(c.calls, calls);
    }
}

// How a run ends is its status: Ctrl+C stops a plain watch (0) but
// interrupts a wait for a change (130); a reader gone is 141.
TEST_F(FakePlatform, EntryStatusOfAStopOrAReaderGone)
{
    struct Case {
        std::vector<std::string> args;
        std::function<void()> atFirstSlice;
        int status;
        std::string output;
    };
    // Quiet with a timeout prints neither the banner nor the quit line. After the reader goes only
    // the banner was written, and no quit line follows.
    for (const Case& c : {Case{{"treewatch", "w"}, Quit, 0, BANNER + ".quit\n\n"},
                          Case{{"treewatch", "--once", "w"}, Quit, 130, BANNER + ".quit\n\n"},
                          Case{{"treewatch", "-q", "--timeout=60", "w"}, Quit, 130, ""},
                          Case{{"treewatch", "w"}, LoseStdoutReader, 141, BANNER}}) {
        fake::Reset();
        fake::Name((const void*)WatchDirectory, "WatchDirectory");
        // The first slice's effect either asks to quit or takes the reader away.
        fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT, 0, c.atFirstSlice));
        CaptureStderr errors;
        std::string output;
        int result = -1;
        RunEntry(c.args, &output, &result);
        // Cleared between cases so that the next run is not stopped before it starts.
        g_quit.store(0);
        EXPECT_EQ(c.status, result) << c.args[1];
        EXPECT_EQ(c.output, output) << c.args[1];
    }
}

// script breaks the writes at a chosen call; output is what was written before that, and calls is
// the run's exact call list.
struct UnwrittenCase : NamedCase {
    std::function<void()> script;
    std::string output;
    Calls calls;
};

class EntryOutputNotWritten : public FakePlatform, public ::testing::WithParamInterface<UnwrittenCase> {};

// Whatever write fails, the run ends with status 1 and one line naming the
// cause, and writes nothing more.
TEST_P(EntryOutputNotWritten, EndsWithStatusOneAndOneLine)
{
    const UnwrittenCase& c = GetParam();
    c.script();
    CaptureStderr errors;
    std::string output;
    int result = -1;
    Calls calls = RunEntry({"treewatch", "w"}, &output, &result);
    EXPECT_EQ(NO_SPACE, errors.Stop());
    EXPECT_EQ(c.output, output);
    EXPECT_EQ(1, result);
    EXPECT_EQ(c.calls, calls);
}

// The breaks come, in turn, as the handler is installed (no watcher is started at all), at the
// first tick (the banner is out, but no quit line follows), and as CreateFileA fails (neither the
// failure report nor the quit line is written).
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryOutputNotWritten,
    ::testing::Values(
        UnwrittenCase{"BannerStartsNoWatcher",
                      [] { fake::Script("SetConsoleCtrlHandler", Returns(TRUE, 0, FailStdoutWrites)); },
                      "",
                      {COPY, HANDLER}},
        UnwrittenCase{"TickEndsTheWatcherAndNoQuitFollows",
                      [] { fake::Script("WaitForSingleObject", Returns(WAIT_TIMEOUT, 0, FailStdoutWrites)); },
                      BANNER,
                      {COPY, HANDLER, START, CREATE_EVENT, OPEN, RESET, READ, SLICE, CANCEL, WAIT_CANCELLED,
                       CLOSE_EVENT, CLOSE_DIR, JOIN, CLOSE_THREAD}},
        UnwrittenCase{"QuitAfterAFailureReport",
                      [] {
                          fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND,
                                                              FailStdoutWrites));
                      },
                      BANNER,
                      {COPY, HANDLER, START, CREATE_EVENT, OPEN, CLOSE_EVENT, JOIN, CLOSE_THREAD}}),
    CaseName());

struct ArgumentCase : NamedCase {
    std::vector<std::string> args;
    std::string watched;
};

class EntryArguments : public FakePlatform, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(EntryArguments, PickTheWatchedPath)
{
    const ArgumentCase& c = GetParam();
    // ERROR_PATH_NOT_FOUND makes every row end the same way, so only the opened path differs
    // between rows.
    fake::Script("CreateFileA", Returns((uintptr_t)INVALID_HANDLE_VALUE, ERROR_PATH_NOT_FOUND));
    std::vector<std::string> args{"treewatch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string output;
    int result = -1;
    Calls calls = RunEntry(args, &output, &result);
    EXPECT_EQ(BANNER + "CreateFileA failed: 0x00000003\nquit\n\n", output);
    EXPECT_EQ(1, result);
    // Built from the whole expected name, so a path cut at any length would not match.
    const std::string open = "CreateFileA(\"" + c.watched + "\", 0x1, 0x7, NULL, 3, 0x42000000, NULL)";
    // Exactly one open of the whole name: not missing, and not also opened under another name.
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), open)) << "expected " << open;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryArguments,
    ::testing::Values(ArgumentCase{"NoneWatchesTheCurrentDirectory", {}, "."},
                      ArgumentCase{"OnlyTheFirstCounts", {"w", "x", "y"}, "w"},
                      ArgumentCase{"EmptyStaysEmpty", {""}, ""},
                      // Never cut short, which would name another directory.
                      ArgumentCase{"Of259CharactersWhole", {std::string(259, 'a')}, std::string(259, 'a')},
                      ArgumentCase{"Of260CharactersWhole", {std::string(260, 'b')}, std::string(260, 'b')},
                      ArgumentCase{"Of4000CharactersWhole", {std::string(4000, 'c')}, std::string(4000, 'c')}),
    CaseName());

TEST_F(FakePlatform, OnlyCtrlCIsClaimedAndSetsTheFlag)
{
    // Break, close, logoff, shutdown and the unknown value 7 are all declined with FALSE and leave
    // the flag clear.
    for (DWORD other : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT, 7u}) {
        EXPECT_EQ(FALSE, ConsoleCtrlHandler(other)) << other;
        EXPECT_EQ(0, g_quit.load()) << other;
    }
    EXPECT_EQ(TRUE, ConsoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(1, g_quit.load());
    // A second Ctrl+C is claimed too, and the flag stays at 1.
    EXPECT_EQ(TRUE, ConsoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(1, g_quit.load());
}

} // namespace
