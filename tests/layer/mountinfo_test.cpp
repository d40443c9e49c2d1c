// Which mounts of a mount table are part of a tree: only those a lookup of
// their path reaches, never a pseudo file system or what is mounted on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fanotify_mountinfo.h"
#include "named_case.h"

namespace {

// One line of /proc/self/mountinfo.
std::string Line(int id, int parent, const char* root, const char* path, const char* type)
{
    return std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(id) + " " + root + " " +
           path + " rw,relatime shared:1 - " + type + " " + type + " rw\n";
}

// The root file system, as every table starts.
const std::string ROOT = Line(20, 1, "/", "/", "ext4");

struct VisibilityCase : NamedCase {
    std::string table;
    const char* top;
    std::vector<std::string> visible; // "id path", in the table's order
};

class MountVisibility : public ::testing::TestWithParam<VisibilityCase> {};

TEST_P(MountVisibility, ListsTheMountsALookupReaches)
{
    const VisibilityCase& c = GetParam();
    std::vector<std::string> found;
    for (const fanotify::MountLine& mount : fanotify::VisibleMountsBelow(c.table, c.top))
        found.push_back(std::to_string(mount.id) + " " + mount.path);
    EXPECT_EQ(found, c.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, MountVisibility,
    ::testing::Values(
        VisibilityCase{{"one_below"}, ROOT + Line(30, 20, "/", "/w/m", "tmpfs"), "/w", {"30 /w/m"}},
        // The one made last covers the first; a lookup of /dev/shm reaches it alone.
        VisibilityCase{{"stacked_twice"},
                       ROOT + Line(30, 20, "/", "/dev/shm", "tmpfs") + Line(31, 30, "/", "/dev/shm", "tmpfs"),
                       "/",
                       {"31 /dev/shm"}},
        VisibilityCase{{"stacked_three_times_with_mounts_on_each"},
                       ROOT + Line(30, 20, "/", "/w/m", "tmpfs") + Line(31, 30, "/", "/w/m/a", "tmpfs") +
                           Line(32, 30, "/", "/w/m", "tmpfs") + Line(33, 32, "/", "/w/m/b", "tmpfs") +
                           Line(34, 32, "/", "/w/m", "ext4"),
                       "/w",
                       {"34 /w/m"}},
        // /w/a/b was mounted, then /w/a over the directory that holds it.
        VisibilityCase{{"under_a_mount_over_an_ancestor"},
                       ROOT + Line(30, 20, "/", "/w/a/b", "tmpfs") + Line(31, 20, "/", "/w/a", "tmpfs"),
                       "/w",
                       {"31 /w/a"}},
        // Mounted on the one that covers the first: reached, the first not.
        VisibilityCase{{"on_the_covering_mount_at_a_covered_place"},
                       ROOT + Line(30, 20, "/", "/w", "tmpfs") + Line(31, 30, "/", "/w/x", "tmpfs") +
                           Line(32, 30, "/", "/w", "tmpfs") + Line(33, 32, "/", "/w/x", "xfs"),
                       "/",
                       {"32 /w", "33 /w/x"}},
        // A bind of a directory is visible like any mount: the caller decides.
        VisibilityCase{{"bind_and_siblings"},
                       ROOT + Line(30, 20, "/src", "/w/b", "ext4") + Line(31, 20, "/", "/w/bb", "tmpfs") +
                           Line(32, 20, "/", "/x", "tmpfs"),
                       "/w",
                       {"30 /w/b", "31 /w/bb"}},
        VisibilityCase{{"pseudo_and_what_is_on_it"},
                       ROOT + Line(30, 20, "/", "/w/p", "proc") + Line(31, 30, "/", "/w/p/sys/fs/binfmt_misc", "tmpfs") +
                           Line(32, 20, "/", "/w/t", "tmpfs"),
                       "/w",
                       {"32 /w/t"}},
        // A covered pseudo file system does not hide the mount over it.
        VisibilityCase{{"tmpfs_over_a_pseudo"},
                       ROOT + Line(30, 20, "/", "/w/p", "proc") + Line(31, 30, "/", "/w/p", "tmpfs"),
                       "/w",
                       {"31 /w/p"}},
        VisibilityCase{{"escaped_blank"},
                       ROOT + Line(30, 20, "/", "/w/a\\040b", "tmpfs") + Line(31, 30, "/", "/w/a\\040b", "tmpfs"),
                       "/w",
                       {"31 /w/a b"}},
        // The root stacked over (as an initial ram disk's), and a table
        // seen from a container, whose root's parent is not listed.
        VisibilityCase{{"root_stacked_and_parent_unlisted"},
                       Line(1, 0, "/", "/", "rootfs") + Line(20, 1, "/", "/", "ext4") +
                           Line(30, 1, "/", "/w/old", "tmpfs") + Line(31, 20, "/", "/w/new", "tmpfs"),
                       "",
                       {"20 /", "31 /w/new"}},
        VisibilityCase{{"every_mount_at_the_top_or_outside_left_out"},
                       ROOT + Line(30, 20, "/", "/w", "tmpfs") + Line(31, 20, "/", "/wx", "tmpfs"),
                       "/w",
                       {}}),
    CaseName());

} // namespace
