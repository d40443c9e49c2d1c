#include "errno_table.h"

#include <cerrno>

namespace {

const size_t USES = 3;

struct Row {
    int error;
    DWORD code[USES]; // by ErrnoUse; ERROR_SUCCESS: the use's default
};

// Opening a path: ENOENT is refined by the caller, which alone knows the
// path (a missing last component or a missing way to it). Watching: the
// kernel's limits of watches and of instances are the quota.
const Row TABLE[] = {
    // errno          OpenPath                     Watch                       StartThread
    {ENOENT, {ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ERROR_SUCCESS}},
    {ENOTDIR, {ERROR_PATH_NOT_FOUND, ERROR_INVALID_PARAMETER, ERROR_SUCCESS}},
    {EACCES, {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS}},
    {EPERM, {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS}},
    {ENAMETOOLONG, {ERROR_FILENAME_EXCED_RANGE, ERROR_SUCCESS, ERROR_SUCCESS}},
    {EMFILE, {ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_QUOTA, ERROR_SUCCESS}},
    {ENFILE, {ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES, ERROR_SUCCESS}},
    {ENOSPC, {ERROR_SUCCESS, ERROR_NOT_ENOUGH_QUOTA, ERROR_SUCCESS}},
    {ENOMEM, {ERROR_NOT_ENOUGH_MEMORY, ERROR_SUCCESS, ERROR_SUCCESS}},
    {EINVAL, {ERROR_SUCCESS, ERROR_SUCCESS, ERROR_INVALID_PARAMETER}},
};

const DWORD DEFAULTS[USES] = {ERROR_PATH_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY};

} // namespace

DWORD Win32ErrorOf(int error, ErrnoUse use)
{
    size_t column = (size_t)use;
    for (const Row& row : TABLE) {
        if (row.error == error && row.code[column] != ERROR_SUCCESS)
            return row.code[column];
    }
    return DEFAULTS[column];
}
