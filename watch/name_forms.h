// The forms a changed item's UTF-16 path takes in the output: the
// locale's character set for lines, the name's own bytes for NUL-ended
// records and for exclusion patterns, and a JSON string.
#pragma once

#include <cstddef>

#include "change_report.h"
#include "win32.h"

// Bytes of the longest path in UTF-8, MAX_NAME_UNITS of up to 3 bytes each,
// with room to spare for the terminator and the last character's test.
constexpr size_t NAME_BYTES_LIMIT = 3 * MAX_NAME_UNITS + 2;

// The path's own bytes, NUL-terminated, into `out` of NAME_BYTES_LIMIT:
// UTF-8 where the units are valid UTF-16, an unpaired surrogate as the
// system writes it (SystemLoneSurrogateBytes). With `slashes`, each
// separator of the system becomes '/'. Returns the length.
size_t NameBytes(const WCHAR* wide, size_t units, bool slashes, char* out);

// Prints the path as a JSON string: UTF-8, with '"', '\', control
// characters and each unpaired surrogate escaped as \uXXXX, so that the
// string gives back every unit.
void PrintJsonString(const WCHAR* wide, size_t units);

// Bytes of the longest path in the locale's character set, its terminator
// included: no character set takes more than 4 bytes for a UTF-16 unit.
constexpr int NARROW_NAME_BYTES = 4 * (int)MAX_NAME_UNITS + 1;

// The path in the locale's character set (CP_ACP) for a line of output:
// every control character shows as '?', so that no name forges a line or
// drives a terminal. `wide` holds the name and a zero after it, and is
// changed; `narrow`, of NARROW_NAME_BYTES, gets a terminated string.
void NarrowName(WCHAR* wide, DWORD units, char* narrow);
