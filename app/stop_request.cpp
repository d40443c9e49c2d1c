/*
 * Ctrl+C sets the process-wide quit flag; the handler claims no other signal.
 */
#include "stop_request.h"

std::atomic<LONG> g_quit{0};

BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType)
{
    if (ctrlType == CTRL_C_EVENT) {
        g_quit.store(1, std::memory_order_relaxed);
        return TRUE;
    }
    return FALSE;
}
