// Catches what the program prints to standard output, byte for byte.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class CaptureStdout {
public:
    CaptureStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~CaptureStdout() { Stop(); }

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
        fflush(stdout);
        text_ = Flushed();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    int saved_ = -1;
    FILE* file_ = nullptr;
    std::string text_;
};
