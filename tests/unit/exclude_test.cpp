// Exclusion patterns against relative paths: what each kind of pattern
// leaves out, and what it must not.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exclude.h"
#include "named_case.h"

namespace {

// The separator test given to AddExclude: only '/' splits a pattern here.
bool Slash(char c)
{
    return c == '/';
}

// A pattern, the paths it must leave out and the paths it must keep.
struct ExcludeCase : NamedCase {
    const char* pattern;
    std::vector<const char*> excluded;
    std::vector<const char*> kept;
};

class Exclude : public ::testing::TestWithParam<ExcludeCase> {};

TEST_P(Exclude, LeavesOutWhatItMatchesAndAllBelow)
{
    const ExcludeCase& c = GetParam();
    std::unique_ptr<ExcludeList> list(new ExcludeList());
    // The list is value-initialised and then cleared before the first AddExclude.
    ClearExcludes(list.get());
    bool full = true;
    ASSERT_TRUE(AddExclude(list.get(), c.pattern, strlen(c.pattern), Slash, &full));
    for (const char* path : c.excluded)
        EXPECT_TRUE(PathExcluded(*list, path)) << c.pattern << " should leave out " << path;
    for (const char* path : c.kept)
        EXPECT_FALSE(PathExcluded(*list, path)) << c.pattern << " should keep " << path;
}

// A match on one component leaves out everything below it, so "*.o" takes "x.o/inside". "?" is one
// UTF-8 character, so it matches é though é is two bytes. Ranges are case-sensitive, so "Ax"
// stays, and a bracket that never closes is a literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exclude,
    ::testing::Values(
        ExcludeCase{"NameAnywhere", "node_modules",
                    {"node_modules", "node_modules/a/b.js", "web/node_modules", "web/node_modules/x"},
                    {"node_modules2", "my_node_modules", "web/node_modules.txt", "nodes"}},
        ExcludeCase{"WildcardSuffix", "*.o", {"a.o", "src/b.o", "x.o/inside"}, {"a.out", "o", "src/b.oo"}},
        ExcludeCase{"PathFromTheTop", "build/out", {"build/out", "build/out/x"}, {"build", "build/output", "src/build/out"}},
        ExcludeCase{"AnchoredAtTheTop", "/top", {"top", "top/x"}, {"sub/top", "topping"}},
        ExcludeCase{"TrailingSlash", "node_modules/", {"node_modules", "a/node_modules/b"}, {"node_modulesx"}},
        ExcludeCase{"WildcardInOneDirectory", "src/*.tmp", {"src/a.tmp", "src/a.tmp/b"}, {"src/sub/a.tmp", "a.tmp"}},
        ExcludeCase{"AnyDepthFirst", "**/gen", {"gen", "a/gen", "a/b/gen/c"}, {"agen", "a/b/generated"}},
        ExcludeCase{"AnyDepthBetween", "a/**/z", {"a/z", "a/b/z", "a/b/c/z/d"}, {"z", "b/a/z"}},
        ExcludeCase{"OneCharacterIsOneUtf8Character", "?.c", {"a.c", "d/\xC3\xA9.c"}, {"ab.c", ".c"}},
        ExcludeCase{"Range", "[a-c]x", {"ax", "d/cx"}, {"dx", "Ax", "[a-c]x"}},
        ExcludeCase{"NegatedRange", "[!a-c]x", {"dx"}, {"ax", "x"}},
        ExcludeCase{"UnclosedBracketIsLiteral", "[x", {"[x", "d/[x"}, {"x"}},
        ExcludeCase{"StarLeavesOutAll", "*", {"anything", "a/b"}, {}},
        ExcludeCase{"Utf8Name", "caf\xC3\xA9", {"caf\xC3\xA9/x"}, {"cafe"}},
        ExcludeCase{"InvalidUtf8Byte", "bad\xFF", {"bad\xFF", "d/bad\xFF/x"}, {"bad"}}),
    CaseName());

TEST(ExcludeList, EmptyOrSlashOnlyPatternsAreRefused)
{
    std::unique_ptr<ExcludeList> list(new ExcludeList());
    ClearExcludes(list.get());
    // It starts true, so the two checks below show that a refused pattern writes false rather than
    // leaving the flag as it was.
    bool full = true;
    EXPECT_FALSE(AddExclude(list.get(), "", 0, Slash, &full));
    EXPECT_FALSE(full);
    EXPECT_FALSE(AddExclude(list.get(), "//", 2, Slash, &full));
    EXPECT_FALSE(full);
    // Nothing was stored, and an empty list keeps every path.
    EXPECT_EQ(0u, list->count);
    EXPECT_FALSE(PathExcluded(*list, "anything"));
}

// Windows takes '\' as a separator in patterns too.
TEST(ExcludeList, SystemSeparatorsBecomeSlashes)
{
    std::unique_ptr<ExcludeList> list(new ExcludeList());
    ClearExcludes(list.get());
    bool full = true;
    // Both '/' and '\' count as separators.
    auto windows = [](char c) { return c == '/' || c == '\\'; };
    // 9 is the length of build\out, with the backslash one byte.
    ASSERT_TRUE(AddExclude(list.get(), "build\\out", 9, windows, &full));
    EXPECT_TRUE(PathExcluded(*list, "build/out/x"));
    // "build" alone is kept: the pattern names the path build/out, not its parent.
    EXPECT_FALSE(PathExcluded(*list, "build"));
}

} // namespace
