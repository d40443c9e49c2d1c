// The directory walk both change sources share, on the real file system:
// every entry listed once with its kind, symbolic links never followed, and
// depth costing no more than a few dozen descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "directory_walk.h"
#include "scratch_tree.h"

namespace {

const int DEPTH = 200;

int OpenDescriptors()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

// Each directory met becomes a slot holding its path; entries are kept as
// "path" or "path/" for a directory, with how often each was listed, and
// each directory's inode as its parent's listing and its own "." give it.
struct Recorder final : WalkVisitor {
    std::vector<std::string> paths{""};
    std::map<int, uint64_t> listedInodes;
    std::map<int, uint64_t> selfInodes;
    std::map<std::string, int> listed;
    int mostDescriptors = 0;
    std::string stopAt;
    bool countDescriptors = true;

    void Listed(int slot, const char* name, bool isDirectory) override
    {
        listed[paths[slot] + name + (isDirectory ? "/" : "")]++;
    }

    int Entered(int parent, const std::string& name, int) override
    {
        if (name == stopAt)
            return STOP_WALK;
        if (countDescriptors)
            mostDescriptors = std::max(mostDescriptors, OpenDescriptors());
        paths.push_back(paths[parent] + name + "/");
        return (int)paths.size() - 1;
    }

    int EnteredListed(int parent, const std::string& name, int fd, uint64_t listedInode) override
    {
        int slot = Entered(parent, name, fd);
        if (slot >= 0)
            listedInodes[slot] = listedInode;
        return slot;
    }

    void ListingRead(int slot, int, uint64_t selfInode) override { selfInodes[slot] = selfInode; }
};

UniqueFd OpenDirectory(const std::string& path)
{
    return UniqueFd(open(path.c_str(), OPEN_DIRECTORY_FLAGS));
}

// A chain of DEPTH directories "d", each holding a file, a symbolic link to
// its parent and an empty directory: what a walk must list.
std::map<std::string, int> MakeDeepTree(const std::string& top)
{
    std::map<std::string, int> expected;
    UniqueFd at = OpenDirectory(top);
    std::string path;
    for (int level = 0; level < DEPTH; level++) {
        close(openat(at.Get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        EXPECT_EQ(symlinkat("..", at.Get(), "up"), 0);
        EXPECT_EQ(mkdirat(at.Get(), "empty", 0755), 0);
        EXPECT_EQ(mkdirat(at.Get(), "d", 0755), 0);
        for (const char* entry : {"f", "up", "empty/", "d/"})
            expected[path + entry] = 1;
        at = UniqueFd(openat(at.Get(), "d", OPEN_DIRECTORY_FLAGS));
        path += "d/";
    }
    return expected;
}

TEST(DirectoryWalk, ListsEveryEntryOnceWithItsKindAtAnyDepth)
{
    ScratchTree top("walk");
    std::map<std::string, int> expected = MakeDeepTree(top.Root());
    int before = OpenDescriptors();
    Recorder recorder;
    std::vector<unsigned char> buffer;
    EXPECT_TRUE(WalkBelow(OpenDirectory(top.Root()), 0, recorder, buffer));
    EXPECT_EQ(recorder.listed, expected);
    // The link to each parent is listed, never followed.
    EXPECT_EQ(recorder.paths.size(), (size_t)(2 * DEPTH + 1));
    EXPECT_LT(recorder.mostDescriptors, before + 80);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DirectoryWalk, EachDirectoryComesWithTheInodeAStatGives)
{
    ScratchTree top("walk");
    MakeDeepTree(top.Root());
    Recorder recorder;
    std::vector<unsigned char> buffer;
    ASSERT_TRUE(WalkBelow(OpenDirectory(top.Root()), 0, recorder, buffer));
    ASSERT_EQ(recorder.selfInodes.size(), recorder.paths.size());
    ASSERT_EQ(recorder.listedInodes.size(), recorder.paths.size() - 1);
    for (size_t slot = 0; slot < recorder.paths.size(); slot++) {
        struct stat status;
        ASSERT_EQ(stat((top.Root() + "/" + recorder.paths[slot]).c_str(), &status), 0);
        EXPECT_EQ(recorder.selfInodes[(int)slot], status.st_ino) << recorder.paths[slot];
        if (slot > 0) {
            EXPECT_EQ(recorder.listedInodes[(int)slot], status.st_ino) << recorder.paths[slot];
        }
    }
}

TEST(DirectoryWalk, AVisitorStopsTheWalkAndEveryDescriptorIsClosed)
{
    ScratchTree top("walk");
    MakeDeepTree(top.Root());
    int before = OpenDescriptors();
    Recorder recorder;
    recorder.stopAt = "empty";
    std::vector<unsigned char> buffer;
    EXPECT_FALSE(WalkBelow(OpenDirectory(top.Root()), 0, recorder, buffer));
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DirectoryWalk, RunningOutOfDescriptorsEndsTheWalkInsteadOfPassingDirectoriesOver)
{
    ScratchTree top("walk");
    MakeDeepTree(top.Root());
    int before = OpenDescriptors();
    rlimit kept;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &kept), 0);
    rlimit low = kept;
    low.rlim_cur = (rlim_t)before + 8;
    Recorder recorder;
    std::vector<unsigned char> buffer;
    // Counting descriptors needs one of its own.
    recorder.countDescriptors = false;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool walked = WalkBelow(OpenDirectory(top.Root()), 0, recorder, buffer);
    int error = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &kept), 0);
    EXPECT_FALSE(walked);
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(OpenDescriptors(), before);
}

} // namespace
