// The command line: treewatch [OPTION]... [DIRECTORY]
#pragma once

#include <cstdio>

#include "watch_loop.h"

// Exit statuses, one per way a run ends.
constexpr int EXIT_STOPPED = 0;      // Ctrl+C, or --once saw a change, or --help, --version
constexpr int EXIT_FAILED = 1;       // a call failed, or standard output could not be written
constexpr int EXIT_USAGE = 2;        // the command line was refused
constexpr int EXIT_TIMED_OUT = 3;    // --timeout: nothing listed for that long
// Ctrl+C with --once or --timeout: no change came, and a script waiting for
// one must not take the stop for it. 128 + SIGINT, as shells give.
constexpr int EXIT_INTERRUPTED = 130;
// Nobody reads standard output any more. 128 + SIGPIPE: what a shell shows
// when a write to that reader ends the process first.
constexpr int EXIT_READER_GONE = 141;

enum ParseOutcome { PARSE_RUN, PARSE_HELP, PARSE_VERSION, PARSE_ERROR };

struct Options {
    const char* directory; // NULL: none given
    WatchSettings watch;
    ExcludeList excludes;  // watch.report.excludes points here
    bool nullEnded;        // -0: the records end in NUL
    // --source: the way the system tells of changes, by name ("fanotify",
    // "inotify"); NULL for the system's own choice (auto).
    const char* source;
};

// Reads the arguments into `options`. On PARSE_ERROR standard error has
// one line naming what was refused, and a second pointing to --help.
ParseOutcome ParseArguments(int argc, char** argv, Options* options);

// The text of --help.
void PrintUsage(FILE* stream);
