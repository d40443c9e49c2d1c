// The process entry: reads the command line, installs the stop request, runs
// the watcher on a thread of its own and waits for it.
#pragma once

#include "win32.h"

// Stack size asked for the watcher thread; the platform may round it up.
constexpr unsigned WATCHER_STACK_SIZE = 0x2600;
// Holds the lines of the largest batch, so that each leaves in one write.
constexpr size_t OUTPUT_BUFFER_BYTES = 32 * 1024;

// Runs the whole program with the process's arguments. Returns the exit
// status (options.h).
int RunTreewatch(int argc, char** argv);
