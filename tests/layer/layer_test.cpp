// The Linux layer on the real file system: events, waits and threads, the
// console handler, and change reads on directory trees in temporary
// directories. Waits for changes are generous: the machine may be loaded.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "watch_loop.h"

namespace {

using Lines = std::vector<std::string>;

const DWORD CHANGE_WAIT_MS = 30000;
const uid_t NOBODY = 65534;

class TempTree {
public:
    TempTree()
    {
        char name[] = "/tmp/treewatch-layer-XXXXXX";
        root_ = mkdtemp(name);
        chmod(root_.c_str(), 0755);
        mkdir(Path("w").c_str(), 0755);
    }
    ~TempTree() { std::filesystem::remove_all(root_); }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
};

void Touch(const std::string& path)
{
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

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
        Lines lines;
        for (DWORD at = 0;;) {
            const FILE_NOTIFY_INFORMATION* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
            std::u16string wide(record->FileName, record->FileNameLength / 2);
            char narrow[1024] = "";
            WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<LPCWCH>(wide.c_str()), -1, narrow, sizeof narrow, NULL,
                                NULL);
            lines.push_back(std::string(ActionWord(record->Action)) + ": " + narrow);
            if (record->NextEntryOffset == 0 || at + record->NextEntryOffset >= count)
                return lines;
            at += record->NextEntryOffset;
        }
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
                if (line == "no change arrived" || line.rfind("error ", 0) == 0)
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
    ASSERT_TRUE(SetConsoleCtrlHandler(Claim, TRUE));
    raise(SIGINT);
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
            SetConsoleCtrlHandler(PassOn, TRUE);
            raise(SIGINT);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGINT), "");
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

TEST_F(LayerWatch, FileCreatedWrittenRenamedAndDeleted)
{
    ASSERT_TRUE(watcher.Issue());
    Touch(W("a"));
    int fd = open(W("a").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(5, write(fd, "hello", 5));
    close(fd);
    rename(W("a").c_str(), W("b").c_str());
    unlink(W("b").c_str());
    EXPECT_EQ((Lines{"added: a", "modified: a", "renamed old: a", "renamed new: b", "removed: b"}),
              watcher.ListUntilSentinel(W("end")));
}

TEST_F(LayerWatch, NewDirectoryFilledAtOnceIsListedWholeAndOnce)
{
    ASSERT_TRUE(watcher.Issue());
    Lines expected{"added: d", "added: d/e"};
    mkdir(W("d").c_str(), 0755);
    for (int i = 0; i < 30; i++) {
        Touch(W("d/f" + std::to_string(i)));
        expected.push_back("added: d/f" + std::to_string(i));
    }
    mkdir(W("d/e").c_str(), 0755);
    for (int i = 0; i < 10; i++) {
        Touch(W("d/e/g" + std::to_string(i)));
        expected.push_back("added: d/e/g" + std::to_string(i));
    }
    Lines lines = watcher.ListUntilSentinel(W("end"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("added: d", lines.front());
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, lines);

    Touch(W("d/e/late"));
    EXPECT_EQ(Lines{"added: d/e/late"}, watcher.ListUntilSentinel(W("end2")));
}

// A working directory left in the tree would keep it from being unmounted,
// and one changed for the whole process would move the caller's.
TEST_F(LayerWatch, WalksLeaveNoWorkingDirectoryInTheTree)
{
    mkdir(W("a").c_str(), 0755);
    mkdir(W("a/b").c_str(), 0755);
    std::string before = std::filesystem::current_path();
    ASSERT_TRUE(watcher.Issue());
    mkdir(W("c").c_str(), 0755);
    mkdir(W("c/d").c_str(), 0755);
    Lines lines = watcher.ListUntilSentinel(W("end"));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ((Lines{"added: c", "added: c/d"}), lines);

    EXPECT_EQ(before, std::filesystem::current_path().string());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string cwd = std::filesystem::read_symlink(task.path() / "cwd");
        EXPECT_TRUE(cwd == before || cwd == tree.Path("w")) << cwd;
    }
}

TEST_F(LayerWatch, MovesInOutAndWithin)
{
    mkdir(tree.Path("out").c_str(), 0755);
    mkdir(tree.Path("out/xd").c_str(), 0755);
    Touch(tree.Path("out/x"));
    Touch(tree.Path("out/xd/y"));
    ASSERT_TRUE(watcher.Issue());
    rename(tree.Path("out/x").c_str(), W("x").c_str());
    rename(tree.Path("out/xd").c_str(), W("xd").c_str());
    // A directory moved in is listed with what it holds: all of it became
    // part of the tree, and none of it was listed before.
    ASSERT_EQ((Lines{"added: x", "added: xd", "added: xd/y"}), watcher.ListUntilSentinel(W("moved-in")));
    ASSERT_TRUE(watcher.Issue());
    Touch(W("xd/z"));
    rename(W("xd").c_str(), W("yd").c_str());
    Touch(W("yd/q"));
    mkdir(W("yd/deeper").c_str(), 0755);
    Touch(W("yd/deeper/r"));
    rename(W("x").c_str(), tree.Path("out/x2").c_str());
    Lines lines = watcher.ListUntilSentinel(W("end"));
    // The directory created inside may be listed with its file by a scan
    // or by its own event: both orders are fine, nothing twice.
    EXPECT_EQ((Lines{"added: xd/z", "renamed old: xd", "renamed new: yd", "added: yd/q",
                     "added: yd/deeper", "added: yd/deeper/r", "removed: x"}),
              lines);
}

// A record larger than the read's buffer cannot be delivered: the read
// completes with 0 bytes, and watching goes on.
TEST_F(LayerWatch, RecordLargerThanTheBufferIsAnOverflow)
{
    ASSERT_TRUE(watcher.Issue(64));
    Touch(W(std::string(40, 'n')));
    EXPECT_EQ(Lines{"overflow"}, watcher.Collect());
    Touch(W("after"));
    EXPECT_EQ(Lines{"added: after"}, watcher.ListUntilSentinel(W("end")));
}

TEST_F(LayerWatch, DeletedWatchedDirectoryEndsTheReadWithAccessDenied)
{
    ASSERT_TRUE(watcher.Issue());
    ASSERT_EQ(0, rmdir(W("").c_str()));
    EXPECT_EQ(Lines{"error 5"}, watcher.Collect());
}

TEST_F(LayerWatch, SymbolicLinksAreNotFollowed)
{
    mkdir(tree.Path("target").c_str(), 0755);
    ASSERT_EQ(0, symlink(tree.Path("target").c_str(), W("link").c_str()));
    ASSERT_TRUE(watcher.Issue());
    ASSERT_EQ(0, symlink(tree.Path("target").c_str(), W("link2").c_str()));
    Touch(tree.Path("target/through-link"));
    EXPECT_EQ(Lines{"added: link2"}, watcher.ListUntilSentinel(W("end")));
}

TEST(LayerOpen, ErrorCodesOfCreateFile)
{
    TempTree tree;
    Touch(tree.Path("file"));
    const std::vector<std::pair<std::string, DWORD>> cases{
        {tree.Path("missing"), ERROR_FILE_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
        {tree.Path("missing/w"), ERROR_PATH_NOT_FOUND},
        {tree.Path("file/w"), ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        Watcher watcher;
        EXPECT_FALSE(watcher.Open(c.first)) << c.first;
        EXPECT_EQ(c.second, GetLastError()) << c.first;
    }
}

TEST(LayerOpen, RegularFileOpensButItsReadIsRefused)
{
    TempTree tree;
    Touch(tree.Path("file"));
    Watcher watcher;
    ASSERT_TRUE(watcher.Open(tree.Path("file")));
    EXPECT_FALSE(watcher.Issue());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Root reads everything, so these run in a child that has become nobody.
// The child's exit status names the first step that went wrong.
int AsNobody(int (*steps)(const TempTree&), const TempTree& tree)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(77);
        _exit(steps(tree));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LayerPermissions, DeniedDirectoryAndUnreadableSubdirectory)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    TempTree tree;
    mkdir(tree.Path("locked").c_str(), 0700);
    for (const char* dir : {"w", "w/closed", "w/closed/inner", "w/open"}) {
        mkdir(tree.Path(dir).c_str(), 0755);
        ASSERT_EQ(0, chown(tree.Path(dir).c_str(), NOBODY, NOBODY));
    }
    chmod(tree.Path("w/closed").c_str(), 0);

    int failedStep = AsNobody(
        [](const TempTree& t) {
            Watcher denied;
            if (denied.Open(t.Path("locked")) || GetLastError() != ERROR_ACCESS_DENIED)
                return 1;
            Watcher watcher;
            if (!watcher.Open(t.Path("w")) || !watcher.Issue())
                return 2;
            Touch(t.Path("w/open/f"));
            Lines lines = watcher.ListUntilSentinel(t.Path("w/end"));
            if (lines == Lines{"added: open/f"})
                return 0;
            for (const std::string& line : lines)
                fprintf(stderr, "listed as nobody: %s\n", line.c_str());
            return 3;
        },
        tree);
    if (failedStep == 77)
        GTEST_SKIP() << "cannot become nobody here";
    EXPECT_EQ(0, failedStep) << "1: open of a denied directory; 2: watch over an unreadable subdirectory; "
                                "3: changes beside it";
}

} // namespace
