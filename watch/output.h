// Standard output's writes: one that cannot be done ends the run.
#pragma once

// How writing out standard output went.
enum OutputState {
    OUTPUT_WRITTEN,
    OUTPUT_FAILED,      // said why in one line on standard error
    OUTPUT_READER_GONE, // a pipe nobody reads any more: nothing said
};

// Writes out what standard output holds. On a failure the stream's error
// indicator stays set. A broken pipe is left to SIGPIPE, which keeps its
// default action; where a write reports it instead (SIGPIPE ignored, or on
// Windows), the reader is gone.
OutputState FlushOutput();
