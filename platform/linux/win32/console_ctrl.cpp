// Console control handlers: SIGINT stands for Ctrl+C.
//
// The signal handler only writes a byte into a pipe; a thread of the layer's
// own reads it and calls the registered handlers, so they run as ordinary
// code, never inside a signal handler. That thread is also the one that takes
// the signal: the thread that registers the first handler, and every thread
// started after it, block SIGINT. A signal left to whichever thread the kernel
// picks could land in one that holds it back for as long as it waits (a
// runtime that defers handlers to safe points does), and the Ctrl+C would be
// lost.
//
// A process started with SIGINT ignored keeps it ignored, as Unix programs
// do and as Windows passes "ignore Ctrl+C" on to a new process: a script's
// background job or a launcher that shields its children stays shielded.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "win32_layer.h"

namespace {

// Never destroyed: the dispatcher thread may still run while the process
// exits, and must not find these gone.
std::mutex& handlersMutex = *new std::mutex;
std::vector<PHANDLER_ROUTINE>& handlers = *new std::vector<PHANDLER_ROUTINE>;
bool ignoreCtrlC = false;
int signalPipe[2] = {-1, -1};

void OnSigint(int)
{
    int savedErrno = errno;
    char byte = 0;
    // A full pipe already holds a pending Ctrl+C; dropping this one is fine.
    ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

// Runs the handlers for one Ctrl+C, newest first, as the console does.
void DispatchCtrlC()
{
    std::vector<PHANDLER_ROUTINE> current;
    {
        std::lock_guard<std::mutex> hold(handlersMutex);
        if (ignoreCtrlC)
            return;
        current = handlers;
    }
    for (auto it = current.rbegin(); it != current.rend(); ++it) {
        if ((*it)(CTRL_C_EVENT))
            return;
    }
    // Nobody claimed it: the system's default ends the process.
    signal(SIGINT, SIG_DFL);
    kill(getpid(), SIGINT);
}

void DispatchLoop()
{
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);
    for (;;) {
        // The wait is a poll: a runtime that runs handlers only at safe points
        // counts a thread waiting there as safe, and not one blocked in read.
        pollfd readable = {signalPipe[0], POLLIN, 0};
        if (poll(&readable, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        char bytes[64];
        ssize_t got = read(signalPipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        for (ssize_t i = 0; i < got; i++)
            DispatchCtrlC();
    }
}

bool SigintIgnored()
{
    struct sigaction current = {};
    return sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool StartDispatcher()
{
    if (SigintIgnored())
        return true;
    if (pipe2(signalPipe, O_CLOEXEC) != 0)
        return false;
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    sigset_t sigint;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
    std::thread(DispatchLoop).detach();

    struct sigaction action = {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    static std::once_flag started;
    static bool ready = false;
    std::call_once(started, [] { ready = StartDispatcher(); });
    if (!ready) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    std::lock_guard<std::mutex> hold(handlersMutex);
    if (handler == NULL) {
        ignoreCtrlC = add != FALSE;
        return TRUE;
    }
    if (add) {
        handlers.push_back(handler);
        return TRUE;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if (*it == handler) {
            handlers.erase(std::next(it).base());
            return TRUE;
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
