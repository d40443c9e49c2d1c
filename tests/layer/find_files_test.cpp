// The layer's listing calls on a real temporary tree: what a listing and a
// single entry give, and the error of each way a path can be wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "named_case.h"
#include "scratch_tree.h"
#include "text.h"
#include "touch.h"
#include "win32.h"

namespace {

// Turns the path's bytes into UTF-16 through the layer's own conversion; the units come back as a
// byte vector, so its size is halved for the count.
std::u16string Wide(const std::string& bytes)
{
    std::vector<unsigned char> units;
    AppendUtf16(units, bytes.data(), bytes.size());
    return std::u16string(reinterpret_cast<const char16_t*>(units.data()), units.size() / 2);
}

// Counts units up to the terminating zero and has the layer turn them back into bytes, so a name
// that is not UTF-8 can be compared as the bytes it was made with.
std::string Name(const WIN32_FIND_DATAW& data)
{
    size_t units = 0;
    while (data.cFileName[units] != 0)
        units++;
    return NameBytesOf(data.cFileName, units);
}

class Find : public ::testing::Test {
protected:
    // Each test starts with a directory, a three-byte file, a symbolic link whose target is the
    // one-byte name "d", and a file whose name holds a byte that is not UTF-8.
    void SetUp() override
    {
        ASSERT_EQ(0, mkdir((root + "/d").c_str(), 0755));
        ASSERT_EQ(0, system(("printf abc > '" + root + "/f'").c_str()));
        ASSERT_EQ(0, symlink("d", (root + "/link").c_str()));
        Touch(root + "/not-utf8-\xff");
    }
    ScratchTree scratch{"find"};
    const std::string& root = scratch.Root();
};

// Every entry with its attributes and size, "." and ".." included; the
// name not UTF-8 gives its byte back.
TEST_F(Find, ListsADirectory)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide(root + "/*").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    std::map<std::string, std::pair<DWORD, DWORD>> listed;
    // FindNextFileW fails once the listing runs out, which ends the loop; the next check expects
    // that failure to be ERROR_NO_MORE_FILES rather than some other error.
    do
        listed[Name(data)] = {data.dwFileAttributes, data.nFileSizeLow};
    while (FindNextFileW(find, &data));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(find));
    std::map<std::string, std::pair<DWORD, DWORD>> expected = {
        {".", {FILE_ATTRIBUTE_DIRECTORY, 0}},   {"..", {FILE_ATTRIBUTE_DIRECTORY, 0}},
        {"d", {FILE_ATTRIBUTE_DIRECTORY, 0}},   {"f", {FILE_ATTRIBUTE_NORMAL, 3}},
        {"link", {FILE_ATTRIBUTE_REPARSE_POINT, 1}}, {"not-utf8-\xff", {FILE_ATTRIBUTE_NORMAL, 0}}};
    EXPECT_EQ(expected, listed);
}

TEST_F(Find, GivesTheOneEntryAPathNames)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide(root + "/f").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    EXPECT_EQ("f", Name(data));
    EXPECT_EQ(3u, data.nFileSizeLow);
    struct stat status;
    ASSERT_EQ(0, stat((root + "/f").c_str(), &status));
    // The two halves of the FILETIME are joined into one 64-bit count.
    unsigned long long written =
        ((unsigned long long)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    // A FILETIME counts 100-nanosecond units from an earlier epoch, so the seconds between the
    // epochs are added before scaling, and the nanoseconds are divided by 100.
    EXPECT_EQ((unsigned long long)(status.st_mtim.tv_sec + 11644473600LL) * 10000000ULL + status.st_mtim.tv_nsec / 100,
              written);
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(find));
}

struct RefusalCase : NamedCase {
    std::string path; // below the root
    DWORD error;
};

// Taking Find as a base gives every refusal case the same tree built in SetUp.
class Refusal : public Find, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, SaysWhy)
{
    const RefusalCase& c = GetParam();
    WIN32_FIND_DATAW data;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW(Wide(root + c.path).c_str(), &data));
    EXPECT_EQ(c.error, GetLastError());
}

// Each case is named by its own name field, so a failure reports which path was refused.
INSTANTIATE_TEST_SUITE_P(Cases, Refusal,
                         ::testing::Values(RefusalCase{{"EntryMissing"}, "/gone", ERROR_FILE_NOT_FOUND},
                                           RefusalCase{{"WayMissing"}, "/gone/x", ERROR_PATH_NOT_FOUND},
                                           RefusalCase{{"ListingOfAMissingDirectory"}, "/gone/*",
                                                       ERROR_PATH_NOT_FOUND},
                                           RefusalCase{{"ListingOfAFile"}, "/f/*", ERROR_PATH_NOT_FOUND},
                                           RefusalCase{{"OtherWildcards"}, "/*.txt", ERROR_INVALID_PARAMETER}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(MultiByte, TakesAPathsBytes)
{
    WCHAR wide[MAX_PATH];
    // The count of 4 includes the terminator; the expected text shows the byte that is not UTF-8
    // becoming the lone unit 0xDCFF.
    EXPECT_EQ(4, MultiByteToWideChar(CP_ACP, 0, "a\xff\xc3\xa9", -1, wide, MAX_PATH));
    EXPECT_EQ(std::u16string(u"a\xdcff\x00e9"), std::u16string(wide));
    // A two-unit buffer cannot hold "abc" with its terminator, so the call returns 0 and sets the
    // error.
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 2));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST(FindHandles, AnotherKindOfHandleIsRefused)
{
    // An event handle is a real handle but not a find handle.
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    WIN32_FIND_DATAW data;
    EXPECT_FALSE(FindNextFileW(event, &data));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(FindClose(event));
    CloseHandle(event);
}

} // namespace
