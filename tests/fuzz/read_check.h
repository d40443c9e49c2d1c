// What every read a change source fills must look like, for the fuzz
// targets of the sources.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win32_layer.h"

// A read's records as the watcher's buffer gets them: a chain of whole,
// aligned records inside the count, the last one closing it, each name a
// relative path of non-empty components that never climbs out of the tree.
inline void CheckRead(const unsigned char* buffer, size_t written)
{
    const size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    if (written % 4 != 0)
        abort();
    size_t at = 0;
    while (at < written) {
        FILE_NOTIFY_INFORMATION record;
        if (written - at < header)
            abort();
        memcpy(&record, buffer + at, header);
        if (record.Action < FILE_ACTION_ADDED || record.Action > FILE_ACTION_RENAMED_NEW_NAME)
            abort();
        size_t size = record.NextEntryOffset == 0 ? written - at : record.NextEntryOffset;
        if (size < header || size % 4 != 0 || size > written - at || record.FileNameLength > size - header ||
            record.FileNameLength == 0 || record.FileNameLength % 2 != 0)
            abort();
        size_t units = record.FileNameLength / 2;
        std::u16string name(units, u'\0');
        memcpy(&name[0], buffer + at + header, record.FileNameLength);
        size_t start = 0;
        for (;;) {
            size_t slash = name.find(u'/', start);
            std::u16string component = name.substr(start, slash == std::u16string::npos ? slash : slash - start);
            if (component.empty() || component == u"." || component == u".." ||
                component.find(u'\0') != std::u16string::npos)
                abort();
            if (slash == std::u16string::npos)
                break;
            start = slash + 1;
        }
        if (record.NextEntryOffset == 0 && at + size != written)
            abort(); // the chain ends before the count
        at += size;
    }
}

