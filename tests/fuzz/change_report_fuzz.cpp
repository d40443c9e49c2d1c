// The listing's record walk, fed a batch of arbitrary bytes and an arbitrary
// byte count.
//
// Input: one byte of settings (bit 0: a UTF-8 locale instead of "C"), the
// count as four bytes (little-endian), then the batch. The batch sits in a
// heap block of exactly the watcher's buffer size, and the bytes past the
// count are poisoned, so AddressSanitizer reports any read beyond what the
// system wrote. Every printed line must be whole and clean: an action word,
// ": ", and a name without control characters, valid in the locale's set.
#include <sanitizer/asan_interface.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "change_report.h"
#include "watch_loop.h"

namespace {

unsigned char* batch;
// Room for the longest possible listing: every record a header and a name
// of up to MAX_NAME_UNITS (names may overlap the records after them), each
// unit printed with at most 3 bytes.
char listing[(WATCH_BUFFER_SIZE / 12 + 1) * (16 + 3 * MAX_NAME_UNITS + 1)];
FILE* sink;
bool utf8Locale = false;

bool StartsWithWord(const char* line, size_t length, size_t* wordLength)
{
    static const char* const words[] = {"added", "removed", "modified", "renamed old", "renamed new", "(unknown)"};
    for (const char* word : words) {
        size_t n = strlen(word);
        if (length >= n + 2 && memcmp(line, word, n) == 0 && line[n] == ':' && line[n + 1] == ' ') {
            *wordLength = n + 2;
            return true;
        }
    }
    return false;
}

// Length of the UTF-8 sequence at `text`, 0 when invalid or a C1 control.
size_t Utf8Sequence(const unsigned char* text, size_t left)
{
    unsigned char lead = text[0];
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || length > left)
        return 0;
    unsigned code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (text[i] & 0x3F);
    }
    static const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code <= 0x9F)
        return 0;
    return length;
}

void CheckName(const unsigned char* name, size_t length)
{
    for (size_t i = 0; i < length;) {
        if (name[i] < 0x80) {
            if (name[i] < 0x20 || name[i] == 0x7F)
                abort(); // a control character reached the output
            i++;
            continue;
        }
        if (!utf8Locale)
            abort(); // the C locale prints ASCII only
        size_t used = Utf8Sequence(name + i, length - i);
        if (used == 0)
            abort(); // a broken character in a UTF-8 locale
        i += used;
    }
}

void CheckListing(size_t length)
{
    const char* at = listing;
    const char* end = listing + length;
    while (at < end) {
        const char* newline = static_cast<const char*>(memchr(at, '\n', (size_t)(end - at)));
        if (newline == nullptr)
            abort(); // a line without its end
        size_t wordLength = 0;
        if (!StartsWithWord(at, (size_t)(newline - at), &wordLength))
            abort(); // a line that is not a listing line
        CheckName(reinterpret_cast<const unsigned char*>(at + wordLength), (size_t)(newline - at) - wordLength);
        at = newline + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    batch = static_cast<unsigned char*>(malloc(WATCH_BUFFER_SIZE));
    sink = fmemopen(listing, sizeof listing, "w");
    if (batch == nullptr || sink == nullptr)
        abort();
    // The listing prints to stdout; here that is a memory stream to check.
    stdout = sink;
    setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    bool wantUtf8 = (data[0] & 1) != 0;
    if (wantUtf8 != utf8Locale) {
        if (setlocale(LC_ALL, wantUtf8 ? "C.UTF-8" : "C") == nullptr)
            abort();
        utf8Locale = wantUtf8;
    }
    DWORD count;
    memcpy(&count, data + 1, 4);
    data += 5;
    size -= 5;

    ASAN_UNPOISON_MEMORY_REGION(batch, WATCH_BUFFER_SIZE);
    size_t filled = size < WATCH_BUFFER_SIZE ? size : WATCH_BUFFER_SIZE;
    memcpy(batch, data, filled);
    memset(batch + filled, 0, WATCH_BUFFER_SIZE - filled);
    if (count < WATCH_BUFFER_SIZE)
        ASAN_POISON_MEMORY_REGION(batch + count, WATCH_BUFFER_SIZE - count);

    rewind(sink);
    ReportChanges(batch, count);
    fflush(sink);
    long length = ftell(sink);
    if (length < 0 || (size_t)length >= sizeof listing)
        abort(); // more output than any batch can give
    CheckListing((size_t)length);
    return 0;
}
