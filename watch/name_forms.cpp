// The forms of a changed item's path. UTF-8 comes from the system's own
// encoder (WideCharToMultiByte with CP_UTF8) for every run of whole
// characters; a lone surrogate, which that encoder would replace, is written
// as the system writes it in a name.
#include "name_forms.h"

#include <cstdio>

#include "system.h"

static const WCHAR DEFAULT_CHAR = '?';
// Units a JSON string encodes at a time, three bytes at most each.
static const size_t JSON_RUN_UNITS = 128;

static bool IsHighSurrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

static bool IsLowSurrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

static bool IsControlChar(WCHAR unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

// A high surrogate followed by a low one is a pair; any other is alone.
static bool IsLoneSurrogate(const WCHAR* wide, size_t units, size_t at)
{
    if (IsHighSurrogate(wide[at]))
        return at + 1 == units || !IsLowSurrogate(wide[at + 1]);
    if (IsLowSurrogate(wide[at]))
        return at == 0 || !IsHighSurrogate(wide[at - 1]);
    return false;
}

static bool NeedsJsonEscape(WCHAR unit)
{
    return unit == '"' || unit == '\\' || unit < 0x20;
}

// The end of the run from `at` of at most `most` units that the system's
// UTF-8 encoder can take whole: no lone surrogate, no pair cut in two and,
// for `json`, nothing to escape.
static size_t EncodableRunEnd(const WCHAR* wide, size_t units, size_t at, size_t most, bool json)
{
    size_t limit = units - at < most ? units : at + most;
    size_t end = at;
    while (end < limit && !IsLoneSurrogate(wide, units, end) && !(json && NeedsJsonEscape(wide[end])))
        end++;
    if (end < units && IsLowSurrogate(wide[end]) && !IsLoneSurrogate(wide, units, end))
        end--;
    return end;
}

// UTF-8 of a run that EncodableRunEnd gave, into `out` with room for three
// bytes a unit; returns the length.
static size_t EncodeRun(const WCHAR* wide, size_t units, char* out)
{
    int written = WideCharToMultiByte(CP_UTF8, 0, wide, (int)units, out, (int)(units * 3), NULL, NULL);
    return written > 0 ? (size_t)written : 0;
}

size_t NameBytes(const WCHAR* wide, size_t units, bool slashes, char* out)
{
    size_t length = 0;
    size_t at = 0;
    // A character is taken while four bytes and the terminator still fit.
    while (at < units && length + 5 <= NAME_BYTES_LIMIT) {
        if (IsLoneSurrogate(wide, units, at)) {
            length += SystemLoneSurrogateBytes(wide[at++], out + length);
            continue;
        }
        // Three bytes at most a unit: the run ends before the limit above
        // would stop it, and near the limit a character is taken alone.
        size_t most = (NAME_BYTES_LIMIT - 4 - length) / 3;
        if (most < 2)
            most = IsHighSurrogate(wide[at]) ? 2 : 1;
        size_t end = EncodableRunEnd(wide, units, at, most, false);
        size_t written = EncodeRun(wide + at, end - at, out + length);
        // UTF-8 gives an ASCII byte for an ASCII character alone.
        for (size_t i = length; slashes && i < length + written; i++) {
            if ((unsigned char)out[i] < 0x80 && SystemIsSeparator(out[i]))
                out[i] = '/';
        }
        length += written;
        at = end;
    }
    out[length] = '\0';
    return length;
}

void PrintJsonString(const WCHAR* wide, size_t units)
{
    char bytes[JSON_RUN_UNITS * 3];
    size_t at = 0;
    putchar('"');
    while (at < units) {
        WCHAR unit = wide[at];
        if (unit == '"' || unit == '\\') {
            putchar('\\');
            putchar(unit);
            at++;
        } else if (unit < 0x20 || IsLoneSurrogate(wide, units, at)) {
            printf("\\u%04x", (unsigned)unit);
            at++;
        } else {
            size_t end = EncodableRunEnd(wide, units, at, JSON_RUN_UNITS, true);
            fwrite(bytes, 1, EncodeRun(wide + at, end - at, bytes), stdout);
            at = end;
        }
    }
    putchar('"');
}

// Converts to the ANSI code page. Should a character set ever need more
// room than NARROW_NAME_BYTES gives, keeps the longest run of whole
// characters that fits, so the narrow name is always terminated and never
// ends inside a multi-byte sequence.
void NarrowName(WCHAR* wide, DWORD units, char* narrow)
{
    for (DWORD i = 0; i < units; i++) {
        if (IsControlChar(wide[i]))
            wide[i] = DEFAULT_CHAR;
    }
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, NARROW_NAME_BYTES, NULL, NULL) > 0)
        return;
    for (int keep = (int)units; keep > 0; keep--) {
        if (IsHighSurrogate(wide[keep - 1]))
            continue;
        int written = WideCharToMultiByte(CP_ACP, 0, wide, keep, narrow, NARROW_NAME_BYTES - 1, NULL, NULL);
        if (written > 0) {
            narrow[written] = '\0';
            return;
        }
    }
    narrow[0] = '\0';
}
