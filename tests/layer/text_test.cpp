// The layer's strings: copying, and names from the kernel's UTF-8 to the
// records' UTF-16 and on to the locale's character set.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text.h"
#include "named_case.h"
#include "scoped_locale.h"
#include "win32.h"

namespace {

TEST(Copy, KeepsAtMostOneLessThanTheLimit)
{
    char path[MAX_PATH];
    const std::string longer(300, 'a');
    for (const std::string& source : {std::string(), std::string("w"), std::string(259, 'b'), longer}) {
        memset(path, 'X', sizeof path);
        lstrcpynA(path, source.c_str(), MAX_PATH);
        EXPECT_EQ(source.substr(0, 259), std::string(path));
    }
}

struct ConversionCase : NamedCase {
    const char* locale;
    std::u16string wide;
    std::string narrow;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesTheLocalesCharacterSet)
{
    const ConversionCase& c = GetParam();
    ScopedLocale locale(c.locale);
    ASSERT_TRUE(locale.valid()) << c.locale;
    char narrow[260];
    memset(narrow, 'X', sizeof narrow);
    int written = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(c.wide.c_str()), -1, narrow, 260, NULL, NULL);
    ASSERT_EQ((int)c.narrow.size() + 1, written);
    EXPECT_EQ(c.narrow, std::string(narrow));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conversion,
    ::testing::Values(ConversionCase{"AsciiInC", "C", u"plain-name.txt", "plain-name.txt"},
                      ConversionCase{"NonAsciiInC", "C", u"caf\u00e9 \u20ac", "caf? ?"},
                      ConversionCase{"OutsideTheBmpIsOneCharacterInC", "C", u"x\U0001F600y", "x?y"},
                      ConversionCase{"UnpairedSurrogatesInC", "C", u"a\xD800" u"b\xDC00", "a?b?"},
                      ConversionCase{"NonAsciiInUtf8", "C.UTF-8", u"caf\u00e9 \u20ac",
                                     "caf\xC3\xA9 \xE2\x82\xAC"},
                      ConversionCase{"OutsideTheBmpInUtf8", "C.UTF-8", u"x\U0001F600y", "x\xF0\x9F\x98\x80y"},
                      ConversionCase{"UnpairedSurrogatesInUtf8", "C.UTF-8", u"a\xD800" u"b\xDC00", "a?b?"}),
    CaseName());

// A name read from disk, turned into a record and printed in a UTF-8
// locale, comes out as the bytes on disk; invalid bytes as U+FFFD.
TEST(Conversion, Utf8NamesRoundTripThroughTheLayer)
{
    ScopedLocale locale("C.UTF-8");
    ASSERT_TRUE(locale.valid());
    const std::vector<std::pair<std::string, std::string>> names{
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"bad\xFF" "byte\xC3", "bad\xEF\xBF\xBD" "byte\xEF\xBF\xBD"},
    };
    for (const auto& name : names) {
        std::vector<unsigned char> wide;
        AppendUtf16(wide, name.first.data(), name.first.size());
        wide.push_back(0);
        wide.push_back(0);
        char narrow[260];
        int written = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWCH>(wide.data()), -1, narrow, 260, NULL, NULL);
        ASSERT_GT(written, 0);
        EXPECT_EQ(name.second, std::string(narrow)) << name.first;
    }
}

// A byte that is not part of valid UTF-8 travels as U+DC00 plus the byte,
// so the program can write the name's bytes back.
TEST(Conversion, BytesThatAreNotUtf8AreCarriedWhole)
{
    const std::string name = "a\x80\xC3\xFF\xE2\x82";
    std::vector<unsigned char> wide;
    AppendUtf16(wide, name.data(), name.size());
    std::u16string units(wide.size() / 2, u'\0');
    memcpy(&units[0], wide.data(), wide.size());
    EXPECT_EQ((std::u16string{u'a', 0xDC80, 0xDCC3, 0xDCFF, 0xDCE2, 0xDC82}), units);
}

} // namespace
