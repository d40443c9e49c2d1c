#include "exclude.h"

#include <cstring>

void ClearExcludes(ExcludeList* list)
{
    list->count = 0;
    list->textUsed = 0;
}

bool AddExclude(ExcludeList* list, const char* pattern, size_t length, bool (*isSeparator)(char), bool* full)
{
    *full = false;
    char* kept = list->text + list->textUsed;
    size_t keptLength = 0;
    if (list->count == MAX_EXCLUDES || EXCLUDE_TEXT_BYTES - list->textUsed < length + 1) {
        *full = true;
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        char c = isSeparator(pattern[i]) ? '/' : pattern[i];
        // A leading '/' only anchors; several in a row count as one.
        if (c == '/' && (keptLength == 0 || kept[keptLength - 1] == '/'))
            continue;
        kept[keptLength++] = c;
    }
    while (keptLength > 0 && kept[keptLength - 1] == '/')
        keptLength--;
    if (keptLength == 0)
        return false;
    kept[keptLength] = '\0';
    list->patterns[list->count].text = kept;
    list->patterns[list->count].anchored = isSeparator(pattern[0]) || memchr(kept, '/', keptLength) != NULL;
    list->count++;
    list->textUsed += keptLength + 1;
    return true;
}

// Length of the character at `text`: a UTF-8 lead byte takes its
// continuation bytes along, anything else stands alone.
static size_t CharacterLength(const char* text)
{
    size_t length = 1;
    if ((unsigned char)text[0] >= 0xC0) {
        while ((unsigned char)text[length] >= 0x80 && (unsigned char)text[length] < 0xC0)
            length++;
    }
    return length;
}

// Matches a "[...]" set at `pattern` against the byte `c`; sets `*used` to
// the set's length. A '[' without its ']' is an ordinary character.
static bool SetMatches(const char* pattern, unsigned char c, size_t* used)
{
    size_t at = 1;
    bool negated = pattern[at] == '!' || pattern[at] == '^';
    if (negated)
        at++;
    bool found = false;
    size_t first = at;
    while (pattern[at] != '\0' && (pattern[at] != ']' || at == first)) {
        unsigned char low = (unsigned char)pattern[at];
        unsigned char high = low;
        if (pattern[at + 1] == '-' && pattern[at + 2] != '\0' && pattern[at + 2] != ']') {
            high = (unsigned char)pattern[at + 2];
            at += 2;
        }
        if (c >= low && c <= high)
            found = true;
        at++;
    }
    if (pattern[at] != ']') {
        *used = 1;
        return c == '[';
    }
    *used = at + 1;
    return found != negated;
}

// The whole of `text` (up to `end`) against the whole of `pattern`.
static bool GlobMatches(const char* pattern, const char* text, const char* end)
{
    while (*pattern != '\0') {
        if (*pattern == '*') {
            bool crossesSeparators = pattern[1] == '*';
            while (*pattern == '*')
                pattern++;
            // "**/" also stands for no directory at all.
            if (crossesSeparators && *pattern == '/' && GlobMatches(pattern + 1, text, end))
                return true;
            for (const char* from = text;; from++) {
                if (GlobMatches(pattern, from, end))
                    return true;
                if (from == end || (*from == '/' && !crossesSeparators))
                    return false;
            }
        }
        if (text == end || (*text == '/' && *pattern != '/'))
            return false;
        if (*pattern == '?') {
            text += CharacterLength(text);
            pattern++;
        } else if (*pattern == '[') {
            size_t used = 0;
            if (!SetMatches(pattern, (unsigned char)*text, &used))
                return false;
            text++;
            pattern += used;
        } else {
            if (*pattern != *text)
                return false;
            text++;
            pattern++;
        }
        if (text > end)
            return false;
    }
    return text == end;
}

static bool PatternMatches(const ExcludePattern& pattern, const char* path)
{
    const char* start = path;
    for (const char* at = path;; at++) {
        if (*at != '/' && *at != '\0')
            continue;
        // [start, at) is one component; [path, at) the path up to it.
        if (pattern.anchored ? GlobMatches(pattern.text, path, at) : GlobMatches(pattern.text, start, at))
            return true;
        if (*at == '\0')
            return false;
        start = at + 1;
    }
}

bool PathExcluded(const ExcludeList& list, const char* relativePath)
{
    for (size_t i = 0; i < list.count; i++) {
        if (PatternMatches(list.patterns[i], relativePath))
            return true;
    }
    return false;
}
