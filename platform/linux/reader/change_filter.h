// What a ReadDirectoryChangesW filter asks for, the same for every change
// source.
#pragma once

#include <string>

#include "win32_layer.h"

// Additions, removals and renames of files, or of directories.
inline bool FilterWantsNames(DWORD filter, bool isDirectory)
{
    return (filter & (isDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)) != 0;
}

// A file's contents written.
inline bool FilterWantsWrites(DWORD filter)
{
    return (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) != 0;
}

// An item's attributes, times or security changed.
inline bool FilterWantsAttributes(DWORD filter)
{
    return (filter & (FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_LAST_WRITE |
                      FILE_NOTIFY_CHANGE_SECURITY)) != 0;
}

// The directories below the watched one that the program leaves out: it
// drops their changes after each read anyway, so a source need not watch
// them, nor anything below them. `excluded` takes a path relative to the
// watched directory, '/' between components, in the bytes of its names.
struct PathExclusion {
    bool (*excluded)(const void* context, const char* relativePath) = nullptr;
    const void* context = nullptr;
};

inline bool PathLeftOut(const PathExclusion& exclusion, const std::string& relativePath)
{
    return exclusion.excluded != nullptr && exclusion.excluded(exclusion.context, relativePath.c_str());
}

// True when the program leaves out `relativePath` or a directory above it.
inline bool PathOrAboveLeftOut(const PathExclusion& exclusion, const std::string& relativePath)
{
    for (size_t end = relativePath.find('/');; end = relativePath.find('/', end + 1)) {
        if (PathLeftOut(exclusion, relativePath.substr(0, end)))
            return true;
        if (end == std::string::npos)
            return false;
    }
}
