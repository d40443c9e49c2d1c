#include "change_report.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "watch_loop.h"

static const DWORD RECORD_HEADER_BYTES = offsetof(FILE_NOTIFY_INFORMATION, FileName);
static const int NARROW_NAME_BYTES = 260;
static const WCHAR DEFAULT_CHAR = '?';

const char* ActionWord(DWORD action)
{
    switch (action) {
    case FILE_ACTION_ADDED: return "added";
    case FILE_ACTION_REMOVED: return "removed";
    case FILE_ACTION_MODIFIED: return "modified";
    case FILE_ACTION_RENAMED_OLD_NAME: return "renamed old";
    case FILE_ACTION_RENAMED_NEW_NAME: return "renamed new";
    default: return "(unknown)";
    }
}

static bool IsControlChar(WCHAR unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

static bool IsHighSurrogate(WCHAR unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// A name is data from whoever can write into the tree: a line break in it
// would forge output lines and an escape would drive the terminal.
static void MaskControlChars(WCHAR* wide, DWORD units)
{
    for (DWORD i = 0; i < units; i++) {
        if (IsControlChar(wide[i]))
            wide[i] = DEFAULT_CHAR;
    }
}

// Converts to the ANSI code page. When the whole name does not fit, keeps
// the longest run of whole characters that does, so the narrow name is
// always terminated and never ends inside a multi-byte sequence.
static void ToNarrow(const WCHAR* wide, int units, char* narrow)
{
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, NARROW_NAME_BYTES, NULL, NULL) > 0)
        return;
    for (int keep = units; keep > 0; keep--) {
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

void ReportChanges(const void* buffer, DWORD count)
{
    WCHAR wide[MAX_PATH];
    char narrow[NARROW_NAME_BYTES];
    const unsigned char* base = static_cast<const unsigned char*>(buffer);
    DWORD limit = count < WATCH_BUFFER_SIZE ? count : WATCH_BUFFER_SIZE;
    DWORD offset = 0;

    while (limit - offset >= RECORD_HEADER_BYTES) {
        // Wine packs records back to back, so a header may sit on any even
        // offset: its fields are copied out rather than read in place.
        FILE_NOTIFY_INFORMATION header;
        memcpy(&header, base + offset, RECORD_HEADER_BYTES);
        DWORD nameBytes = header.FileNameLength;

        if (nameBytes <= MAX_NAME_BYTES && nameBytes <= limit - offset - RECORD_HEADER_BYTES) {
            memset(wide, 0, sizeof wide);
            memcpy(wide, base + offset + RECORD_HEADER_BYTES, nameBytes);
            // An odd length leaves half a unit; it is masked like the rest.
            DWORD units = (nameBytes + 1) / (DWORD)sizeof(WCHAR);
            MaskControlChars(wide, units);
            ToNarrow(wide, (int)units, narrow);
            printf("%s: %s\n", ActionWord(header.Action), narrow);
        }

        DWORD next = header.NextEntryOffset;
        if (next == 0)
            break;
        // A link that does not move forward by a whole header, lands inside
        // a UTF-16 unit or leads out of the batch ends the walk.
        if (next < RECORD_HEADER_BYTES || next % sizeof(WCHAR) != 0 || next > limit - offset)
            break;
        offset += next;
    }
}
