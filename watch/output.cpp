#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system.h"

OutputState FlushOutput()
{
    // A C runtime may write before the flush (Wine's writes text-mode output
    // line by line): such a write's failure shows only in the error
    // indicator, and errno keeps its cause.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return OUTPUT_WRITTEN;
    int error = errno;
    // The reader took what it wanted and left: no failure to speak of.
    if (SystemWriteErrorIsReaderGone(error))
        return OUTPUT_READER_GONE;
    fprintf(stderr, "treewatch: standard output: %s\n", strerror(error));
    return OUTPUT_FAILED;
}
