#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool FlushOutput()
{
    // A C runtime may write before the flush (Wine's writes text-mode output
    // line by line): such a write's failure shows only in the error
    // indicator, and errno keeps its cause.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    int error = errno;
    if (error == EPIPE) {
        clearerr(stdout);
        return true;
    }
    fprintf(stderr, "treewatch: standard output: %s\n", strerror(error));
    return false;
}
