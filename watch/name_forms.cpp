#include "name_forms.h"

#include <cstdio>

#include "system.h"

static const int NARROW_NAME_BYTES = 260;
static const WCHAR DEFAULT_CHAR = '?';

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

// The code point at wide[*at], moving *at past it; an unpaired surrogate
// comes back as itself, for the caller to tell apart.
static unsigned TakeCodePoint(const WCHAR* wide, size_t units, size_t* at)
{
    unsigned unit = wide[(*at)++];
    if (IsHighSurrogate(unit) && *at < units && IsLowSurrogate(wide[*at]))
        return 0x10000 + ((unit - 0xD800) << 10) + (wide[(*at)++] - 0xDC00);
    return unit;
}

static size_t EncodeUtf8(unsigned code, char* out)
{
    if (code < 0x80) {
        out[0] = (char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (char)(0xC0 | (code >> 6));
        out[1] = (char)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (char)(0xE0 | (code >> 12));
        out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
        out[2] = (char)(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (code >> 18));
    out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[3] = (char)(0x80 | (code & 0x3F));
    return 4;
}

size_t NameBytes(const WCHAR* wide, size_t units, bool slashes, char* out)
{
    size_t length = 0;
    size_t at = 0;
    // Four bytes at most per step, and the terminator.
    while (at < units && length + 5 <= NAME_BYTES_LIMIT) {
        unsigned code = TakeCodePoint(wide, units, &at);
        if (IsHighSurrogate(code) || IsLowSurrogate(code)) {
            length += SystemLoneSurrogateBytes((WCHAR)code, out + length);
        } else if (code < 0x80 && slashes && SystemIsSeparator((char)code)) {
            out[length++] = '/';
        } else {
            length += EncodeUtf8(code, out + length);
        }
    }
    out[length] = '\0';
    return length;
}

void PrintJsonString(const WCHAR* wide, size_t units)
{
    char bytes[4];
    size_t at = 0;
    putchar('"');
    while (at < units) {
        unsigned code = TakeCodePoint(wide, units, &at);
        if (code == '"' || code == '\\') {
            putchar('\\');
            putchar((int)code);
        } else if (code < 0x20 || IsHighSurrogate(code) || IsLowSurrogate(code)) {
            printf("\\u%04x", code);
        } else {
            fwrite(bytes, 1, EncodeUtf8(code, bytes), stdout);
        }
    }
    putchar('"');
}

// Converts to the ANSI code page. When the whole name does not fit, keeps
// the longest run of whole characters that does, so the narrow name is
// always terminated and never ends inside a multi-byte sequence.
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
