// Strings: copying, UTF-8 to UTF-16 for the records, and UTF-16 to the
// code pages for the program. WideCharToMultiByte holds the one UTF-8
// encoder of the program on Linux: the program's own parts call it for
// CP_UTF8 as for CP_ACP.
//
// CP_ACP is the character set of the locale that setlocale selected: UTF-8
// is encoded directly, ASCII (the C and POSIX locales) keeps only ASCII, and
// any other set goes through the C library's wcrtomb. A character the set
// lacks, an unpaired surrogate included, becomes the default character;
// the units that carry a name's bytes that are not UTF-8 (U+DC80 to U+DCFF)
// print as U+FFFD.
#include "text.h"

#include <langinfo.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "win32_layer.h"

namespace {

enum class Charset { Utf8, Ascii, Library };

Charset CurrentCharset(UINT codePage)
{
    if (codePage == CP_UTF8)
        return Charset::Utf8;
    const char* codeset = nl_langinfo(CODESET);
    if (strcmp(codeset, "UTF-8") == 0)
        return Charset::Utf8;
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0)
        return Charset::Ascii;
    return Charset::Library;
}

bool IsHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A unit that stands for a byte of a name that was not UTF-8 (AppendUtf16);
// a low surrogate met here has no high one before it.
bool IsCarriedByte(unsigned unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

// The converted text: written into the caller's buffer while it fits, and
// counted all the same, as a call may ask only for the length.
struct NarrowOutput {
    char* narrow;
    size_t room;
    size_t length = 0;

    void Put(char byte)
    {
        if (length < room)
            narrow[length] = byte;
        length++;
    }
};

// Encodes one code point; returns false when the character set lacks it.
bool Encode(Charset charset, char32_t code, NarrowOutput& out, mbstate_t& state)
{
    if (code < 0x80) {
        out.Put((char)code);
        return true;
    }
    switch (charset) {
    case Charset::Ascii:
        return false;
    case Charset::Utf8:
        if (code < 0x800) {
            out.Put((char)(0xC0 | (code >> 6)));
        } else if (code < 0x10000) {
            out.Put((char)(0xE0 | (code >> 12)));
            out.Put((char)(0x80 | ((code >> 6) & 0x3F)));
        } else {
            out.Put((char)(0xF0 | (code >> 18)));
            out.Put((char)(0x80 | ((code >> 12) & 0x3F)));
            out.Put((char)(0x80 | ((code >> 6) & 0x3F)));
        }
        out.Put((char)(0x80 | (code & 0x3F)));
        return true;
    case Charset::Library: {
        char bytes[MB_LEN_MAX];
        size_t written = wcrtomb(bytes, (wchar_t)code, &state);
        if (written == (size_t)-1) {
            state = mbstate_t();
            return false;
        }
        for (size_t i = 0; i < written; i++)
            out.Put(bytes[i]);
        return true;
    }
    }
    return false;
}

void AppendCodePoint(std::vector<unsigned char>& out, char32_t code)
{
    if (code < 0x10000) {
        AppendUtf16Unit(out, (char16_t)code);
    } else {
        code -= 0x10000;
        AppendUtf16Unit(out, (char16_t)(0xD800 + (code >> 10)));
        AppendUtf16Unit(out, (char16_t)(0xDC00 + (code & 0x3FF)));
    }
}

// The length of the valid UTF-8 sequence at `text`, 0 when it is not one.
size_t SequenceLength(const unsigned char* text, size_t left, char32_t* code)
{
    unsigned char lead = text[0];
    size_t length;
    char32_t value;
    char32_t smallest;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (length > left)
        return 0;
    for (size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code = value;
    return length;
}

} // namespace

void AppendUtf16Unit(std::vector<unsigned char>& out, char16_t unit)
{
    unsigned char pair[2];
    memcpy(pair, &unit, 2);
    out.insert(out.end(), pair, pair + 2);
}

void AppendUtf16(std::vector<unsigned char>& out, const char* text, size_t length)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            AppendUtf16Unit(out, bytes[i]);
            i++;
            continue;
        }
        char32_t code;
        size_t used = SequenceLength(bytes + i, length - i, &code);
        if (used == 0) {
            // Kept, as a unit no UTF-8 text gives, for whoever needs the bytes.
            AppendUtf16Unit(out, (char16_t)(0xDC00 + bytes[i]));
            i++;
        } else {
            AppendCodePoint(out, code);
            i += used;
        }
    }
}

std::string NameBytesOf(const char16_t* wide, size_t units)
{
    std::string out;
    for (size_t i = 0; i < units; i++) {
        char32_t code = wide[i];
        if (IsCarriedByte(code)) {
            out.push_back((char)(code - 0xDC00));
            continue;
        }
        if (IsHigh(code) && i + 1 < units && IsLow(wide[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            i++;
        }
        char bytes[4];
        NarrowOutput encoded{bytes, sizeof bytes};
        mbstate_t state = mbstate_t();
        Encode(Charset::Utf8, code, encoded, state);
        out.append(bytes, encoded.length);
    }
    return out;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int narrowBytes, LPWSTR wide, int wideUnits)
{
    if (narrow == NULL || narrowBytes == 0 || wideUnits < 0 || (wideUnits > 0 && wide == NULL) ||
        (codePage != CP_ACP && codePage != CP_UTF8) || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The terminator is converted too when the length is not given.
    size_t length = narrowBytes < 0 ? strlen(narrow) + 1 : (size_t)narrowBytes;
    std::vector<unsigned char> units;
    AppendUtf16(units, narrow, length);
    size_t count = units.size() / 2;
    if (wideUnits == 0)
        return (int)count;
    if (count > (size_t)wideUnits) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(wide, units.data(), units.size());
    return (int)count;
}

LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int maxChars)
{
    if (dst == NULL || maxChars <= 0)
        return dst;
    int copied = 0;
    if (src != NULL) {
        while (copied < maxChars - 1 && src[copied] != '\0') {
            dst[copied] = src[copied];
            copied++;
        }
    }
    dst[copied] = '\0';
    return dst;
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int wideUnits, LPSTR narrow, int narrowBytes,
                        LPCCH defaultChar, LPBOOL usedDefaultChar)
{
    if (wide == NULL || wideUnits == 0 || narrowBytes < 0 || (narrowBytes > 0 && narrow == NULL) ||
        (codePage != CP_ACP && codePage != CP_UTF8) || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t units = 0;
    if (wideUnits < 0) {
        while (wide[units] != 0)
            units++;
        units++; // the terminator is converted too
    } else {
        units = (size_t)wideUnits;
    }

    Charset charset = CurrentCharset(codePage);
    const char replacement = (defaultChar != NULL && codePage != CP_UTF8) ? *defaultChar : '?';
    NarrowOutput out{narrow, (size_t)narrowBytes};
    mbstate_t state = mbstate_t();
    bool usedDefault = false;
    for (size_t i = 0; i < units; i++) {
        char32_t code = wide[i];
        if (IsCarriedByte(code))
            code = 0xFFFD;
        if (IsHigh(code) && i + 1 < units && IsLow(wide[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            i++;
        } else if (IsHigh(code) || IsLow(code)) {
            out.Put(replacement);
            usedDefault = true;
            continue;
        }
        if (!Encode(charset, code, out, state)) {
            out.Put(replacement);
            usedDefault = true;
        }
    }
    if (usedDefaultChar != NULL)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;

    // A buffer too small may hold part of the text; the call fails all the
    // same.
    if (narrowBytes > 0 && out.length > (size_t)narrowBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return (int)out.length;
}
