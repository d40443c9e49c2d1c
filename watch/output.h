// Standard output's writes: one that cannot be done ends the run.
#pragma once

// Writes out what standard output holds. When that fails, says why in one
// line on standard error and returns false; the stream's error indicator
// then stays set. A broken pipe is left to SIGPIPE, which keeps its default
// action; where a write reports it instead (SIGPIPE ignored, or on
// Windows), the run goes on.
bool FlushOutput();
