// Catches what the program prints to standard output or standard error,
// byte for byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class CaptureStream {
public:
    explicit CaptureStream(FILE* stream) : stream_(stream), fd_(fileno(stream))
    {
        fflush(stream_);
        saved_ = dup(fd_);
        file_ = tmpfile();
        dup2(fileno(file_), fd_);
    }
    ~CaptureStream() { Stop(); }

    // What reached the file so far, without flushing the stream: shows
    // whether the program flushed by itself.
    std::string Flushed() const
    {
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            ssize_t got = pread(fileno(file_), chunk, sizeof chunk, at);
            if (got <= 0)
                return text;
            text.append(chunk, (size_t)got);
            at += got;
        }
    }

    std::string Stop()
    {
        if (file_ == nullptr)
            return text_;
        fflush(stream_);
        // A write made to fail must not fail the next test's writes.
        clearerr(stream_);
        text_ = Flushed();
        dup2(saved_, fd_);
        close(saved_);
        fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    FILE* stream_;
    int fd_;
    int saved_ = -1;
    FILE* file_ = nullptr;
    std::string text_;
};

class CaptureStdout : public CaptureStream {
public:
    CaptureStdout() : CaptureStream(stdout) {}
};

class CaptureStderr : public CaptureStream {
public:
    CaptureStderr() : CaptureStream(stderr) {}
};

// From here on, until the capture stops, every write to standard output
// fails with ENOSPC, as on a full disk.
inline void FailStdoutWrites()
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    dup2(full, STDOUT_FILENO);
    close(full);
}
