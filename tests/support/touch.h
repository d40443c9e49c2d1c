// Files made on the real file system by the layer's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

// Creates the file if it is missing and closes it unwritten: an addition
// and nothing more.
inline void Touch(const std::string& path)
{
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}
