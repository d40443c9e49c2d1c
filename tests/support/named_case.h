// Cases of a parameterized test that carry a name. The test takes its name
// from the case, and logs show that name rather than the case's bytes,
// which may hold functions, long strings or control characters.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

struct NamedCase {
    const char* name;
};

// GoogleTest prints a parameter through this.
inline std::ostream& operator<<(std::ostream& os, const NamedCase& c)
{
    return os << c.name;
}

// The last argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <typename Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};
