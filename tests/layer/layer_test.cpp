// The Linux layer on the real file system: events, waits and threads, the
// console handler, and change reads on directory trees in temporary
// directories. Waits for changes are generous: the machine may be loaded.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "change_report.h"
#include "named_case.h"
#include "scratch_tree.h"
#include "read_records.h"
#include "touch.h"
#include "watch_loop.h"

namespace {

using Lines = std::vector<std::string>;

// As root the watch cases ask for the whole file system, which the layer
// gives a tree as small as these only by name; without CAP_SYS_ADMIN the
// layer chooses, as it does for any user.
struct WholeFileSystemWherePermitted : ::testing::Environment {
    void SetUp() override
    {
        if (!SetChangeSourceKind("fanotify", "/tmp"))
            SetChangeSourceKind(NULL, NULL);
    }
};
::testing::Environment* const WHOLE_FILE_SYSTEM_WHERE_PERMITTED =
    ::testing::AddGlobalTestEnvironment(new WholeFileSystemWherePermitted);

const DWORD CHANGE_WAIT_MS = 30000;

// The watched directory is "w" in a scratch tree, so that steps can move
// entries in from outside it.
struct TempTree : ScratchTree {
    TempTree() : ScratchTree("layer") { Renew("w"); }
};

// A directory handle with one change read at a time, as the watcher uses it.
struct Watcher {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE directory = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool pending = false;
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];

    ~Watcher()
    {
        if (directory != INVALID_HANDLE_VALUE)
            CloseHandle(directory);
        CloseHandle(event);
    }

    bool Open(const std::string& path)
    {
        directory = CreateFileA(path.c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        return directory != INVALID_HANDLE_VALUE;
    }

    BOOL Issue(DWORD bytes = WATCH_BUFFER_SIZE)
    {
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        pending = ReadDirectoryChangesW(directory, buffer, bytes, WATCH_SUBTREE, WATCH_FILTER, NULL, &overlapped, NULL);
        return pending;
    }

    // Waits for the outstanding read and collects it: the records as lines,
    // "overflow" for a count of 0, or what went wrong.
    Lines Collect()
    {
        if (WaitForSingleObject(event, CHANGE_WAIT_MS) != WAIT_OBJECT_0)
            return {"no change arrived"};
        pending = false;
        DWORD count = 0;
        if (!GetOverlappedResult(directory, &overlapped, &count, FALSE))
            return {"error " + std::to_string(GetLastError())};
        if (count == 0)
            return {"overflow"};
        std::vector<ReadRecord> records;
        const char* fault = nullptr;
        if (!WalkRead(buffer, count, &records, &fault))
            return {std::string("bad read: ") + fault};
        Lines lines;
        for (const ReadRecord& record : records) {
            char narrow[1024] = "";
            WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWCH>(record.name.c_str()), -1, narrow, sizeof narrow,
                                NULL, NULL);
            lines.push_back(std::string(ActionWord(record.action)) + ": " + narrow);
        }
        return lines;
    }

    // Creates `sentinel` inside the watched directory and lists every change
    // before it, collecting the outstanding read first. The kernel keeps one
    // order across the tree, so whatever happened before the sentinel and
    // was not listed was lost.
    Lines ListUntilSentinel(const std::string& sentinel)
    {
        Touch(sentinel);
        std::string last = "added: " + sentinel.substr(sentinel.rfind("/w/") + 3);
        Lines lines;
        for (;;) {
            if (!pending && !Issue())
                return {"read refused " + std::to_string(GetLastError())};
            for (const std::string& line : Collect()) {
                if (line == last)
                    return lines;
                lines.push_back(line);
                if (line == "no change arrived" || line.rfind("error ", 0) == 0 || line.rfind("bad read: ", 0) == 0)
                    return lines;
            }
        }
    }
};

TEST(LayerEvents, ManualResetStaysSignalledUntilReset)
{
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 20));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, INFINITE));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 20));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(LayerEvents, AutoResetReleasesOneWait)
{
    HANDLE event = CreateEventA(NULL, FALSE, TRUE, NULL);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

HANDLE go;

unsigned WINAPI WaitForGo(void*)
{
    SetLastError(ERROR_ACCESS_DENIED);
    WaitForSingleObject(go, INFINITE);
    return 7;
}

TEST(LayerThreads, WaitEndsWhenTheRoutineHasReturned)
{
    go = CreateEventA(NULL, TRUE, FALSE, NULL);
    SetLastError(ERROR_SUCCESS);
    unsigned id = 0;
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0x2600, WaitForGo, NULL, 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 20));
    SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
    EXPECT_EQ(ERROR_SUCCESS, GetLastError()) << "the last error is per thread";
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(go);
}

std::atomic<DWORD> ctrlType{0xFFFFFFFFu};
std::atomic<bool> onMainThread{false};
pthread_t mainThread;
HANDLE handled;

BOOL WINAPI Claim(DWORD type)
{
    ctrlType = type;
    onMainThread = pthread_equal(pthread_self(), mainThread) != 0;
    SetEvent(handled);
    return TRUE;
}

BOOL WINAPI PassOn(DWORD)
{
    return FALSE;
}

TEST(LayerConsole, SigintCallsTheHandlerOnAThreadOfItsOwn)
{
    handled = CreateEventA(NULL, TRUE, FALSE, NULL);
    mainThread = pthread_self();
    // The test run may have inherited SIGINT ignored, which the layer keeps.
    signal(SIGINT, SIG_DFL);
    ASSERT_TRUE(SetConsoleCtrlHandler(Claim, TRUE));
    kill(getpid(), SIGINT);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handled, CHANGE_WAIT_MS));
    EXPECT_EQ(CTRL_C_EVENT, ctrlType.load());
    EXPECT_FALSE(onMainThread.load());
    EXPECT_TRUE(SetConsoleCtrlHandler(Claim, FALSE));
}

TEST(LayerConsoleDeathTest, HandlerReturningFalseLeavesTheDefaultAction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_DFL);
            SetConsoleCtrlHandler(PassOn, TRUE);
            kill(getpid(), SIGINT);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST(LayerConsoleDeathTest, SigintIgnoredAtStartStaysIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_IGN);
            if (!SetConsoleCtrlHandler(Claim, TRUE))
                _exit(2);
            kill(getpid(), SIGINT);
            struct sigaction now = {};
            sigaction(SIGINT, nullptr, &now);
            _exit(now.sa_handler == SIG_IGN ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class LayerWatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(watcher.Open(tree.Path("w"))) << GetLastError(); }
    std::string W(const std::string& relative) const { return tree.Path("w/" + relative); }

    TempTree tree;
    Watcher watcher;
};

TEST_F(LayerWatch, CancelledReadCompletesAndTheNextOneWorks)
{
    ASSERT_TRUE(watcher.Issue());
    DWORD count = 1;
    EXPECT_FALSE(GetOverlappedResult(watcher.directory, &watcher.overlapped, &count, FALSE));
    EXPECT_EQ(ERROR_IO_INCOMPLETE, GetLastError());
    EXPECT_TRUE(CancelIo(watcher.directory));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.event, INFINITE));
    EXPECT_FALSE(GetOverlappedResult(watcher.directory, &watcher.overlapped, &count, FALSE));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, GetLastError());
    watcher.pending = false;
    Touch(W("a"));
    EXPECT_EQ(Lines{"added: a"}, watcher.ListUntilSentinel(W("end")));
}

// A thread waiting on the read's event reads the changes itself; cancelling
// or closing from another thread must still end its wait, and nothing may
// reach the buffer afterwards.
TEST_F(LayerWatch, WaitOnTheReadEndsOnCancelOrCloseFromAnotherThread)
{
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "CloseHandle" : "CancelIo");
        if (watcher.directory == INVALID_HANDLE_VALUE) {
            ASSERT_TRUE(watcher.Open(W("")));
        }
        memset(watcher.buffer, 0xA5, sizeof watcher.buffer);
        ASSERT_TRUE(watcher.Issue());
        std::atomic<DWORD> waited{WAIT_FAILED};
        // Without a limit: a wait that is never woken hangs the test.
        std::thread waiter([&] { waited = WaitForSingleObject(watcher.event, INFINITE); });
        // Long enough for the waiter to be polling on a quiet machine; the
        // outcome must be the same if it is not there yet.
        usleep(50 * 1000);
        if (close) {
            EXPECT_TRUE(CloseHandle(watcher.directory));
            watcher.directory = INVALID_HANDLE_VALUE;
        } else {
            EXPECT_TRUE(CancelIo(watcher.directory));
        }
        waiter.join();
        EXPECT_EQ(WAIT_OBJECT_0, waited.load());
        EXPECT_EQ((ULONG_PTR)ERROR_OPERATION_ABORTED, watcher.overlapped.Internal);
        watcher.pending = false;
        Touch(W("late"));
        usleep(50 * 1000);
        EXPECT_EQ(std::string(sizeof watcher.buffer, (char)0xA5),
                  std::string(reinterpret_cast<char*>(watcher.buffer), sizeof watcher.buffer));
        unlink(W("late").c_str());
        // The next round starts on a handle with nothing queued.
        if (watcher.directory != INVALID_HANDLE_VALUE)
            CloseHandle(watcher.directory);
        watcher.directory = INVALID_HANDLE_VALUE;
    }
}

// Steps on the scratch tree; paths are relative to its top, where "w" is
// the watched directory and anything else lies outside it.
struct Step {
    enum Kind { Mkdir, Touch, Write, Rename } kind;
    std::string path;
    std::string to = {};
};

// Steps, then every change they must list up to a sentinel: the first line
// first and, with `anyOrder`, the rest in any order (a new directory's
// entries come from its scan or from their own events), each once.
struct Phase {
    std::vector<Step> steps;
    Lines expected;
    bool anyOrder = false;
};

struct Scenario : NamedCase {
    std::vector<Step> before; // made before the first read
    std::vector<Phase> phases;
};

void Take(const TempTree& tree, const Step& step)
{
    std::string path = tree.Path(step.path);
    switch (step.kind) {
    case Step::Mkdir:
        ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path;
        break;
    case Step::Touch:
        Touch(path);
        break;
    case Step::Write: {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(5, write(fd, "hello", 5)) << path;
        close(fd);
        break;
    }
    case Step::Rename:
        ASSERT_EQ(0, rename(path.c_str(), tree.Path(step.to).c_str())) << path;
        break;
    }
}

std::vector<Step> FilledDirectory()
{
    std::vector<Step> steps{{Step::Mkdir, "w/d"}};
    for (int i = 0; i < 30; i++)
        steps.push_back({Step::Touch, "w/d/f" + std::to_string(i)});
    steps.push_back({Step::Mkdir, "w/d/e"});
    for (int i = 0; i < 10; i++)
        steps.push_back({Step::Touch, "w/d/e/g" + std::to_string(i)});
    return steps;
}

Lines FilledDirectoryListed()
{
    Lines lines{"added: d", "added: d/e"};
    for (int i = 0; i < 30; i++)
        lines.push_back("added: d/f" + std::to_string(i));
    for (int i = 0; i < 10; i++)
        lines.push_back("added: d/e/g" + std::to_string(i));
    return lines;
}

class LayerWatchScenario : public LayerWatch, public ::testing::WithParamInterface<Scenario> {
protected:
    void SetUp() override {}
};

// After every scenario no thread's working directory is inside the tree: one
// left there would keep it from being unmounted, and one changed for the
// whole process would move the caller's.
TEST_P(LayerWatchScenario, ListsEveryChangeOnceUnderItsPath)
{
    const Scenario& scenario = GetParam();
    for (const Step& step : scenario.before)
        Take(tree, step);
    std::string before = std::filesystem::current_path();
    ASSERT_TRUE(watcher.Open(tree.Path("w"))) << GetLastError();
    int round = 0;
    for (const Phase& phase : scenario.phases) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(watcher.pending || watcher.Issue()) << GetLastError();
        for (const Step& step : phase.steps)
            Take(tree, step);
        Lines lines = watcher.ListUntilSentinel(W("end" + std::to_string(round++)));
        Lines expected = phase.expected;
        if (phase.anyOrder) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(expected.front(), lines.front());
            std::sort(lines.begin(), lines.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(expected, lines);
    }
    EXPECT_EQ(before, std::filesystem::current_path().string());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string cwd = std::filesystem::read_symlink(task.path() / "cwd");
        EXPECT_TRUE(cwd == before || cwd == tree.Path("w")) << cwd;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, LayerWatchScenario,
    ::testing::Values(
        // A new directory filled at once is listed whole, once, and watched.
        Scenario{"NewDirectoryFilledAtOnce",
                 {},
                 {{FilledDirectory(), FilledDirectoryListed(), true},
                  {{{Step::Touch, "w/d/e/late"}}, {"added: d/e/late"}}}},
        Scenario{"NestedDirectoriesBeforeAndAfterTheStart",
                 {{Step::Mkdir, "w/a"}, {Step::Mkdir, "w/a/b"}},
                 {{{{Step::Mkdir, "w/c"}, {Step::Mkdir, "w/c/d"}, {Step::Touch, "w/a/b/f"}},
                   {"added: c", "added: c/d", "added: a/b/f"},
                   true}}},
        // A directory moved in is listed with what it holds: all of it became
        // part of the tree, and none of it was listed before. Changes in a
        // renamed directory are listed under its new name.
        Scenario{"MovesInOutAndWithin",
                 {{Step::Mkdir, "out"}, {Step::Mkdir, "out/xd"}, {Step::Touch, "out/x"}, {Step::Touch, "out/xd/y"}},
                 {{{{Step::Rename, "out/x", "w/x"}, {Step::Rename, "out/xd", "w/xd"}},
                   {"added: x", "added: xd", "added: xd/y"}},
                  {{{Step::Touch, "w/xd/z"},
                    {Step::Rename, "w/xd", "w/yd"},
                    {Step::Touch, "w/yd/q"},
                    {Step::Write, "w/yd/q"},
                    {Step::Mkdir, "w/yd/deeper"},
                    {Step::Touch, "w/yd/deeper/r"},
                    {Step::Rename, "w/x", "out/x2"}},
                   {"added: xd/z", "renamed old: xd", "renamed new: yd", "added: yd/q", "modified: yd/q",
                    "added: yd/deeper", "added: yd/deeper/r", "removed: x"}}}}),
    CaseName());

} // namespace
