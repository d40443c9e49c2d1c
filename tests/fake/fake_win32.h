// A scripted stand-in for the platform calls, linked in place of the layer.
// Every call is logged with its arguments, in a readable form, and answers
// from a script: replies queued per call name, taken in order; a call with
// no reply left behaves as a quiet, working system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win32.h"

namespace fake {

// The handles the fake hands out; the log shows them by name.
extern const HANDLE EVENT;
extern const HANDLE DIRECTORY;
extern const HANDLE THREAD;

struct Reply {
    uintptr_t result = 0;
    DWORD error = 0;                   // set as the last error when not 0
    DWORD count = 0;                   // GetOverlappedResult: bytes collected
    std::vector<unsigned char> batch;  // GetOverlappedResult: copied into the read's buffer
    std::function<void()> effect;      // runs inside the call, before it returns
};

// Forgets the log, the script and the names.
void Reset();
// Queues the reply for the next unanswered call of that name. Timed and
// untimed waits are told apart: "WaitForSingleObject" is a wait with a
// timeout, "WaitForSingleObject(INFINITE)" one without.
void Script(const std::string& call, Reply reply);
// Runs when a timed wait has no reply left, before it times out.
void OnIdleSlice(std::function<void()> effect);
// Shows the pointer under this name in the log.
void Name(const void* pointer, const std::string& name);

const std::vector<std::string>& Calls();
// What the routine given to _beginthreadex returned (it runs at once,
// inside the call).
unsigned ThreadResult();

} // namespace fake
