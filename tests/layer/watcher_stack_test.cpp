// How much stack the watcher thread really uses. Its stack is painted before
// the watch loop runs; the deepest byte that changed marks the peak. The loop
// sets up a tree, lists batches with long and non-ASCII names, notes an
// overflow and ends on a stop request, as in a run.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "capture_stdout.h"
#include "entry.h"
#include "scratch_tree.h"
#include "stop_request.h"
#include "touch.h"
#include "watch_loop.h"

namespace {

const unsigned char PAINT = 0xA5;
// Kept clear below the painting routine's own frame.
const size_t PAINT_MARGIN = 512;
const int DEEP_LEVELS = 2000;

struct Measure {
    std::string path;
    size_t stackSize = 0;
    size_t room = 0; // from the routine's frame down to the stack's end
    size_t peak = 0; // used below the routine's frame
};

__attribute__((noinline, no_sanitize_address, no_sanitize_thread)) void Paint(unsigned char* low)
{
    unsigned char* high = static_cast<unsigned char*>(__builtin_frame_address(0)) - PAINT_MARGIN;
    for (volatile unsigned char* at = low; at < high; at++)
        *at = PAINT;
}

__attribute__((noinline, no_sanitize_address, no_sanitize_thread)) size_t Untouched(const unsigned char* low)
{
    const volatile unsigned char* at = low;
    while (*at == PAINT)
        at++;
    return (size_t)(at - low);
}

unsigned WINAPI MeasuredWatcher(void* param)
{
    Measure* measure = static_cast<Measure*>(param);
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 1;
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    // Above this frame sit the thread's start and its thread-local storage,
    // which a sanitizer's runtime makes large.
    size_t room = (size_t)(static_cast<unsigned char*>(__builtin_frame_address(0)) - static_cast<unsigned char*>(low));
    Paint(static_cast<unsigned char*>(low));
    // With --rescan: the reads of the tree run on the watcher thread too.
    WatchSettings settings{{FORMAT_TEXT, false, EVENTS_ALL, NULL}, false, 0, false, WATCH_BUFFER_SIZE, true};
    WatchRequest request;
    memset(&request, 0, sizeof request);
    lstrcpynA(request.path, measure->path.c_str(), MAX_PATH);
    request.settings = &settings;
    request.stop = &g_quit;
    unsigned result = WatchDirectory(&request);
    measure->stackSize = size;
    measure->room = room;
    measure->peak = room - Untouched(static_cast<unsigned char*>(low));
    return result;
}

// A chain of directories made relative to the last one: its path is far
// longer than any the system takes whole.
void MakeDeepChain(const std::string& top, int levels)
{
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; i++) {
        mkdirat(fd, "level", 0755);
        int next = openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(fd);
}

bool WaitForText(const CaptureStdout& capture, const std::string& text, int milliseconds = 60000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (capture.Flushed().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs the watcher on a thread started as the program starts it, over a
// tree with `levels` of depth, and returns what it used.
Measure RunWatcher(int levels)
{
    ScratchTree scratch("stack");
    Measure measure;
    measure.path = scratch.Root();
    MakeDeepChain(measure.path, levels);
    g_quit.store(0);
    {
        CaptureStdout capture;
        unsigned id = 0;
        HANDLE thread = (HANDLE)_beginthreadex(NULL, WATCHER_STACK_SIZE, MeasuredWatcher, &measure, 0, &id);
        EXPECT_NE(nullptr, thread);
        if (thread == nullptr)
            return measure;
        // Names past the listing's limit, names that fill the narrow name,
        // and a record larger than the buffer (an overflow).
        const std::string wide = "\xe4\xb8\x80";
        std::string longest;
        for (int i = 0; i < 80; i++)
            longest += wide;
        // The first read is up once a probe file is listed.
        for (int round = 0; round < 300; round++) {
            Touch(measure.path + "/probe" + std::to_string(round));
            if (WaitForText(capture, "added: probe" + std::to_string(round) + "\n", 200))
                break;
        }
        Touch(measure.path + "/" + longest);
        Touch(measure.path + "/" + std::string(250, 'n'));
        mkdir((measure.path + "/" + std::string(250, 'd')).c_str(), 0755);
        Touch(measure.path + "/" + std::string(250, 'd') + "/" + std::string(250, 'e'));
        std::string deep = measure.path;
        for (int i = 0; i < levels && i < 30; i++)
            deep += "/level";
        mkdir((deep + "/new").c_str(), 0755);
        Touch(measure.path + "/end");
        EXPECT_TRUE(WaitForText(capture, "added: end\n")) << capture.Flushed();
        g_quit.store(1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        std::string output = capture.Stop();
        EXPECT_NE(std::string::npos, output.find("added: " + longest + "\n"));
    }
    return measure;
}

TEST(WatcherStack, FitsTheStackItIsGivenWhateverTheDepth)
{
    setlocale(LC_ALL, "C.UTF-8");
    Measure flat = RunWatcher(1);
    Measure deep = RunWatcher(DEEP_LEVELS);
    setlocale(LC_ALL, "C");
    fprintf(stderr,
            "watcher stack: %zu bytes given for %u asked, %zu left to the routine; "
            "peak use %zu bytes (flat tree), %zu bytes (%d levels)\n",
            flat.stackSize, WATCHER_STACK_SIZE, flat.room, flat.peak, deep.peak, DEEP_LEVELS);
    RecordProperty("stack_size", (int)flat.stackSize);
    RecordProperty("peak_flat", (int)flat.peak);
    RecordProperty("peak_deep", (int)deep.peak);
    ASSERT_GT(flat.stackSize, 0u);
    EXPECT_GE(flat.stackSize, WATCHER_STACK_SIZE);
    // Room to spare: the last quarter stays unused.
    EXPECT_LT(flat.peak, flat.room / 4 * 3);
    EXPECT_LT(deep.peak, deep.room / 4 * 3);
    // A walk that recursed per level would take at least 2,000 frames more.
    EXPECT_LT(deep.peak, flat.peak + 4096);
}

} // namespace
