// Code-page conversion from UTF-16.
//
// CP_ACP is the character set of the locale that setlocale selected: UTF-8
// is encoded directly, ASCII (the C and POSIX locales) keeps only ASCII, and
// any other set goes through the C library's wcrtomb. A character the set
// lacks, an unpaired surrogate included, becomes the default character.
#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <string>

#include "win32_layer.h"

namespace {

enum class Charset { Utf8, Ascii, Library };

// Chooses the encoder. CP_UTF8 always encodes UTF-8. CP_ACP follows the locale's codeset as
// nl_langinfo reports it: "ANSI_X3.4-1968" counts as ASCII, and any other name goes to wcrtomb.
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

// Encodes one code point; returns false when the character set lacks it.
bool Encode(Charset charset, char32_t code, std::string& out, mbstate_t& state)
{
    // Code points below 0x80 are the same single byte in all three sets, so they never become the
    // default character.
    if (code < 0x80) {
        out.push_back((char)code);
        return true;
    }
    switch (charset) {
    case Charset::Ascii:
        return false;
    case Charset::Utf8:
        // The lead byte carries the top bits and each continuation byte six more. U+00E9 gives
        // 0xC3 (0xC0 | 3) and then 0xA9 (0x80 | 0x29).
        if (code < 0x800) {
            out.push_back((char)(0xC0 | (code >> 6)));
        } else if (code < 0x10000) {
            out.push_back((char)(0xE0 | (code >> 12)));
            out.push_back((char)(0x80 | ((code >> 6) & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (code >> 18)));
            out.push_back((char)(0x80 | ((code >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((code >> 6) & 0x3F)));
        }
        out.push_back((char)(0x80 | (code & 0x3F)));
        return true;
    case Charset::Library: {
        char bytes[MB_LEN_MAX];
        size_t written = wcrtomb(bytes, (wchar_t)code, &state);
        // After wcrtomb fails, its shift state is unspecified, so the state is reset before the
        // next character.
        if (written == (size_t)-1) {
            state = mbstate_t();
            return false;
        }
        out.append(bytes, written);
        return true;
    }
    }
    return false;
}

} // namespace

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
        // The counted length includes the terminator, so the returned byte count includes its NUL
        // byte.
        units++; // the terminator is converted too
    } else {
        units = (size_t)wideUnits;
    }

    Charset charset = CurrentCharset(codePage);
    // With CP_UTF8 the caller's default character is ignored and '?' stands in.
    const char replacement = (defaultChar != NULL && codePage != CP_UTF8) ? *defaultChar : '?';
    std::string out;
    out.reserve(units);
    mbstate_t state = mbstate_t();
    bool usedDefault = false;
    for (size_t i = 0; i < units; i++) {
        char32_t code = wide[i];
        // A high unit followed by a low one within the counted units forms one code point. For
        // example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any lone half
        // becomes the default character.
        if (IsHigh(code) && i + 1 < units && IsLow(wide[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            i++;
        } else if (IsHigh(code) || IsLow(code)) {
            out.push_back(replacement);
            usedDefault = true;
            continue;
        }
        if (!Encode(charset, code, out, state)) {
            out.push_back(replacement);
            usedDefault = true;
        }
    }
    if (usedDefaultChar != NULL)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;

    // A capacity of zero asks only for the size. The whole input is still converted, but nothing
    // is written.
    if (narrowBytes == 0)
        return (int)out.size();
    // A buffer that is too small gets nothing written, not a truncated prefix.
    if (out.size() > (size_t)narrowBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(narrow, out.data(), out.size());
    return (int)out.size();
}
