// The records of one change read, walked and checked the way the watcher's
// buffer must hold them: for the layer's tests and its fuzz targets.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "change_report.h"
#include "win32.h"

struct ReadRecord {
    DWORD action;
    std::u16string name;
};

namespace read_records_detail {

// A relative path of non-empty components that never climbs out of the tree.
inline bool IsTreePath(const std::u16string& name)
{
    for (size_t start = 0;;) {
        size_t slash = name.find(u'/', start);
        std::u16string component = name.substr(start, slash == std::u16string::npos ? slash : slash - start);
        if (component.empty() || component == u"." || component == u".." ||
            component.find(u'\0') != std::u16string::npos)
            return false;
        if (slash == std::u16string::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace read_records_detail

// Walks the `written` bytes a read filled: a chain of whole, aligned records
// inside the count, the last one closing it, each with a known action and a
// name that is a path inside the tree. Appends each record to `records`
// when given. False, with `fault` naming what was wrong, at the first
// record that breaks that.
inline bool WalkRead(const unsigned char* buffer, size_t written, std::vector<ReadRecord>* records,
                     const char** fault)
{
    const size_t header = RECORD_HEADER_BYTES;
    if (written % 4 != 0) {
        *fault = "a count that is not a multiple of 4";
        return false;
    }
    for (size_t at = 0; at < written;) {
        FILE_NOTIFY_INFORMATION record;
        if (written - at < header) {
            *fault = "a header cut by the count";
            return false;
        }
        memcpy(&record, buffer + at, header);
        if (record.Action < FILE_ACTION_ADDED || record.Action > FILE_ACTION_RENAMED_NEW_NAME) {
            *fault = "an unknown action";
            return false;
        }
        size_t size = record.NextEntryOffset == 0 ? written - at : record.NextEntryOffset;
        if (size < header || size % 4 != 0 || size > written - at || record.FileNameLength > size - header ||
            record.FileNameLength == 0 || record.FileNameLength % 2 != 0) {
            *fault = "a record whose link or name length does not fit";
            return false;
        }
        std::u16string name(record.FileNameLength / 2, u'\0');
        memcpy(&name[0], buffer + at + header, record.FileNameLength);
        if (!read_records_detail::IsTreePath(name)) {
            *fault = "a name that is no path inside the tree";
            return false;
        }
        // The last record, padded, must reach the count: bytes past it would
        // be a chain that ended early.
        if (record.NextEntryOffset == 0 && (header + record.FileNameLength + 3) / 4 * 4 != size) {
            *fault = "a chain that ends before the count";
            return false;
        }
        if (records != nullptr)
            records->push_back({record.Action, name});
        at += size;
    }
    return true;
}
