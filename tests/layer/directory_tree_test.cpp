// The kept tree of directories both change sources share: the paths of its
// records, what a damaged chain of parents means, and the names a walk
// listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directory_tree.h"
#include "watch_loop.h"

namespace {

// The names of the records a read takes from `queue`, in order.
std::vector<std::string> Names(RecordQueue& queue)
{
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
    size_t written = 0;
    std::vector<std::string> names;
    if (RecordQueueEmpty(queue) || RecordQueueTake(queue, buffer, sizeof buffer, &written) != TakeResult::Records)
        return names;
    for (size_t at = 0; at < written;) {
        const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer + at);
        std::string name;
        for (size_t unit = 0; unit < record->FileNameLength / 2; unit++)
            name += (char)record->FileName[unit];
        names.push_back(name);
        if (record->NextEntryOffset == 0)
            break;
        at += record->NextEntryOffset;
    }
    return names;
}

// A tree holding the watched directory, "a" in it and "a/b".
class DirectoryTreeTest : public testing::Test {
protected:
    DirectoryTree tree;
    int root = TreeAddNode(tree, NO_SLOT, "");
    int a = TreeAddNode(tree, root, "a");
    int b = TreeAddNode(tree, a, "b");
};

TEST_F(DirectoryTreeTest, PathsFollowTheDirectoriesAsTheyMove)
{
    RecordQueue out;
    TreeAppendRecord(tree, out, FILE_ACTION_ADDED, root, "top");
    TreeAppendRecord(tree, out, FILE_ACTION_ADDED, b, "f");
    TreeMove(tree, b, root, "c");
    TreeAppendRecord(tree, out, FILE_ACTION_ADDED, b, "f");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"top", "a/b/f", "c/f"}));
    // The same paths as the exclusion test takes them.
    std::string path;
    EXPECT_TRUE(TreeEntryPath(tree, root, "top", &path));
    EXPECT_EQ(path, "top");
    EXPECT_TRUE(TreeEntryPath(tree, b, "f", &path));
    EXPECT_EQ(path, "c/f");
    EXPECT_EQ(TreeFindChild(tree, a, "b"), NO_SLOT);
    EXPECT_EQ(TreeFindChild(tree, root, "c"), b);
}

TEST_F(DirectoryTreeTest, ADamagedChainEndsTheClimbAndListsNothing)
{
    int elsewhere = TreeAddNode(tree, root, "elsewhere");
    // Only a fault links a directory below its own child: a loop.
    TreeMove(tree, a, b, "a");
    EXPECT_TRUE(TreeIsWithin(tree, b, elsewhere)); // the cautious answer
    EXPECT_TRUE(TreeIsWithin(tree, a, b));
    RecordQueue out;
    EXPECT_FALSE(TreeAppendRecord(tree, out, FILE_ACTION_ADDED, b, "f"));
    EXPECT_TRUE(RecordQueueEmpty(out));
    std::string path;
    EXPECT_FALSE(TreeEntryPath(tree, b, "f", &path));
    // An intact chain still answers as it should.
    EXPECT_FALSE(TreeIsWithin(tree, elsewhere, a));
    EXPECT_TRUE(TreeAppendRecord(tree, out, FILE_ACTION_ADDED, elsewhere, "f"));
}

TEST_F(DirectoryTreeTest, ANameAWalkListedIsListedOnceUntilTheQueueIsDrained)
{
    int walked = b;
    int other = TreeAddNode(tree, root, "other");
    TreeNoteWalkedDirectory(tree, walked);
    TreeNoteWalked(tree, walked, "seen");

    EXPECT_TRUE(TreeListedByWalk(tree, walked, "seen"));   // its creation event, queued before the walk
    EXPECT_FALSE(TreeListedByWalk(tree, walked, "seen"));  // made again afterwards
    EXPECT_FALSE(TreeListedByWalk(tree, walked, "later")); // made after the walk
    EXPECT_FALSE(TreeListedByWalk(tree, other, "seen"));   // another directory
    EXPECT_TRUE(TreeForgetListed(tree, walked, "later"));
    // There when the directory was found, gone before the walk read it.
    EXPECT_FALSE(TreeForgetListed(tree, walked, "missed"));
    EXPECT_TRUE(TreeForgetListed(tree, other, "anything"));

    // A slot freed and taken by another directory keeps nothing of the first.
    TreeNoteWalked(tree, walked, "kept");
    std::vector<int> removed;
    TreeRemoveSubtree(tree, walked, &removed);
    EXPECT_EQ(removed, std::vector<int>{walked});
    int reused = TreeAddNode(tree, a, "reused");
    ASSERT_EQ(reused, walked);
    EXPECT_FALSE(TreeListedByWalk(tree, reused, "kept"));

    TreeNoteWalkedDirectory(tree, other);
    TreeNoteWalked(tree, other, "seen");
    TreeForgetWalks(tree);
    EXPECT_FALSE(TreeListedByWalk(tree, other, "seen"));
}

TEST_F(DirectoryTreeTest, AWalkAfreshForgetsWhatTheWalkBeforeListed)
{
    TreeNoteWalkedDirectory(tree, b);
    TreeNoteWalked(tree, b, "left");
    TreeNoteWalkedDirectory(tree, b); // the same walks go on
    EXPECT_FALSE(TreeWalkPassedOver(tree, b, "left"));

    // It came back into view without that entry: one leaving that name now
    // was never listed by the walk that counts.
    TreeNoteWalkedAfresh(tree, b);
    EXPECT_TRUE(TreeWalkPassedOver(tree, b, "left"));
    EXPECT_FALSE(TreeForgetListed(tree, b, "left"));
    TreeNoteWalked(tree, b, "found");
    EXPECT_TRUE(TreeListedByWalk(tree, b, "found"));
}

TEST_F(DirectoryTreeTest, RemovingADirectoryFreesEverythingBelowIt)
{
    int c = TreeAddNode(tree, b, "c");
    int d = TreeAddNode(tree, a, "d");
    int kept = TreeAddNode(tree, root, "kept");
    std::vector<int> removed;
    TreeRemoveSubtree(tree, a, &removed);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<int>{a, b, c, d}));
    for (int slot : removed)
        EXPECT_EQ(TreeSerial(tree, slot), 0u);
    EXPECT_EQ(TreeFindChild(tree, root, "a"), NO_SLOT);
    EXPECT_EQ(TreeFindChild(tree, root, "kept"), kept);
    // The freed slots, taken again, hold none of the children they held.
    int again = TreeAddNode(tree, root, "again");
    int below = TreeAddNode(tree, again, "below");
    for (int slot : {again, below}) {
        for (const char* name : {"b", "c", "d"})
            EXPECT_EQ(TreeFindChild(tree, slot, name), NO_SLOT) << slot << " " << name;
    }
}

TEST_F(DirectoryTreeTest, TheLastDirectoryLinkedAtANameIsFoundThere)
{
    // Two at one name: a move onto a directory the events have not
    // removed yet.
    TreeMove(tree, b, root, "a");
    EXPECT_EQ(TreeFindChild(tree, root, "a"), b);
    TreeMove(tree, b, a, "b");
    EXPECT_EQ(TreeFindChild(tree, root, "a"), a);
    EXPECT_EQ(TreeFindChild(tree, a, "b"), b);
    TreeUnlink(tree, a);
    EXPECT_EQ(TreeFindChild(tree, root, "a"), NO_SLOT);
}

TEST(DirectoryTree, EntryNamesAreSingleComponents)
{
    for (const char* name : {"", ".", "..", "a/b", "/"})
        EXPECT_FALSE(IsEntryName(name)) << name;
    for (const char* name : {"a", "...", ".hidden", "a b"})
        EXPECT_TRUE(IsEntryName(name)) << name;
}

} // namespace
