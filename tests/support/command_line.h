// An argument vector as main receives it, ended by a null pointer, kept
// alive as long as the object. The first string is the program's name.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CommandLine {
public:
    explicit CommandLine(std::vector<std::string> args) : args_(std::move(args))
    {
        for (std::string& arg : args_)
            argv_.push_back(&arg[0]);
        argv_.push_back(nullptr);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    int Count() const { return (int)args_.size(); }
    char** Values() { return argv_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};
