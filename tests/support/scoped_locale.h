// Selects a locale for the life of a test, then "C" again.
#pragma once

#include <clocale>

class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) { valid_ = setlocale(LC_ALL, name) != nullptr; }
    ~ScopedLocale() { setlocale(LC_ALL, "C"); }
    bool valid() const { return valid_; }

private:
    bool valid_;
};
