// The change report: one line per change record of a completed read.
#pragma once

#include "win32.h"

// Longest name listed, in bytes: 259 UTF-16 units, so the 260-unit wide
// buffer always keeps a terminating zero after the name.
constexpr DWORD MAX_NAME_BYTES = 518;

// Lists the records of one batch: `buffer` as the system filled it and
// `count`, the number of bytes it wrote (above 0). The walk never reads past
// `count` and stops at the first link of the chain that does not make sense.
void ReportChanges(const void* buffer, DWORD count);

// The action word of a record, "(unknown)" for any value outside 1 to 5.
const char* ActionWord(DWORD action);
