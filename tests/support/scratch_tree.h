// One temporary directory for a test or a fuzz target, removed with all it
// holds when it goes out of scope.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchTree {
public:
    // The name shows in /tmp which test left a tree behind after a crash.
    explicit ScratchTree(const std::string& purpose)
    {
        std::string pattern = "/tmp/treewatch-" + purpose + "-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr)
            abort();
        // Readable by all: some runs watch it without privileges.
        chmod(pattern.c_str(), 0755);
        root_ = pattern;
    }
    ~ScratchTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    // Removes `relative` with all below it and makes it again, empty and new.
    void Renew(const std::string& relative) const
    {
        std::error_code ignored;
        std::filesystem::remove_all(Path(relative), ignored);
        if (mkdir(Path(relative).c_str(), 0755) != 0)
            abort();
    }

private:
    std::string root_;
};
