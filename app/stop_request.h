// The stop request: Ctrl+C turns into the quit flag that the watcher tests.
#pragma once

#include <atomic>

#include "win32.h"

// Set to 1 on Ctrl+C and never cleared. A relaxed atomic is enough: the flag
// only goes from 0 to 1 and guards no other data.
extern std::atomic<LONG> g_quit;

// Registered with SetConsoleCtrlHandler. Claims Ctrl+C; every other console
// signal goes on to the system's default.
BOOL WINAPI ConsoleCtrlHandler(DWORD ctrlType);
