// The kept tree on a real temporary tree: what a rescan lists after the
// disk changed behind the listing, and how the listing of later changes
// stays true to what a reader was told.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "batch_builder.h"
#include "capture_stdout.h"
#include "change_report.h"
#include "named_case.h"
#include "options.h"
#include "scoped_locale.h"
#include "scratch_tree.h"
#include "touch.h"

namespace {

const ReportSettings LINES = {FORMAT_TEXT, true, EVENTS_ALL, NULL};

class TempTree : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(locale.valid());
    }

    // Makes each path: a directory when it ends with '/', else a file.
    void Make(const std::vector<std::string>& paths)
    {
        for (const std::string& path : paths) {
            if (!path.empty() && path.back() == '/')
                ASSERT_EQ(0, mkdir((root + "/" + path).c_str(), 0755)) << path;
            else
                Touch(root + "/" + path);
        }
    }
    void Write(const std::string& path)
    {
        int fd = open((root + "/" + path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(1, write(fd, "x", 1));
        close(fd);
    }
    void Run(const std::string& command) { ASSERT_EQ(0, system(("cd '" + root + "' && " + command).c_str())); }

    // The lines of a rescan, as a reader sees them.
    std::string Rescan()
    {
        std::vector<KeptChange> changes;
        KeptRescan(&tree, &changes);
        CaptureStdout capture;
        ReportRescan(changes, settings);
        return capture.Stop();
    }
    std::string Listed(const std::vector<unsigned char>& batch)
    {
        CaptureStdout capture;
        ReportKeptBatch(batch.data(), (DWORD)batch.size(), settings, WATCH_BUFFER_SIZE, &tree);
        return capture.Stop();
    }

    ScopedLocale locale{"C.UTF-8"};
    ScratchTree scratch{"kept"};
    const std::string& root = scratch.Root();
    KeptTree tree;
    ReportSettings settings = LINES;
};

struct RescanCase : NamedCase {
    std::vector<std::string> before;           // the tree at the start
    std::function<void(TempTree*)> change;     // made behind the listing
    std::string lines;                         // what the rescan lists
};

class Difference : public TempTree, public ::testing::WithParamInterface<RescanCase> {};

TEST_P(Difference, ListsTheDifferenceOnceAndKeepsTheDisk)
{
    const RescanCase& c = GetParam();
    Make(c.before);
    KeptStart(&tree, root.c_str(), NULL, NULL);
    c.change(this);
    EXPECT_EQ(c.lines, Rescan());
    // The kept tree is the disk now: nothing more to list.
    EXPECT_EQ("", Rescan());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Difference,
    ::testing::Values(
        RescanCase{{"NothingChanged"}, {"a", "d/", "d/x"}, [](TempTree*) {}, ""},
        RescanCase{{"FileAdded"}, {"a"}, [](TempTree* t) { t->Make({"b"}); }, "added: b\n"},
        RescanCase{{"FileRemoved"}, {"a", "b"}, [](TempTree* t) { t->Run("rm b"); },
                   "removed: b\n"},
        RescanCase{{"FileModified"}, {"a", "b"}, [](TempTree* t) { t->Write("a"); },
                   "modified: a\n"},
        // Parents first, each directory before what it holds.
        RescanCase{{"DirectoryAddedWithWhatItHolds"},
                   {"a"},
                   [](TempTree* t) { t->Make({"d/", "d/e/", "d/e/y", "d/x", "d.z"}); },
                   "added: d\nadded: d.z\nadded: d/e\nadded: d/e/y\nadded: d/x\n"},
        // A directory gone is listed alone: a reader drops what it held.
        RescanCase{{"DirectoryRemovedAlone"},
                   {"a", "d/", "d/e/", "d/e/y", "d/x"},
                   [](TempTree* t) { t->Run("rm -r d"); },
                   "removed: d\n"},
        RescanCase{{"FileBecameADirectory"},
                   {"a", "k"},
                   [](TempTree* t) { t->Run("rm k && mkdir k && touch k/z"); },
                   "removed: k\nadded: k\nadded: k/z\n"},
        RescanCase{{"DirectoryBecameAFile"},
                   {"k/", "k/z"},
                   [](TempTree* t) { t->Run("rm -r k && touch k"); },
                   "removed: k\nadded: k\n"},
        // Removals come first, so that a reader never adds below what it
        // then drops.
        RescanCase{{"MovedAndWritten"},
                   {"a", "d/", "d/x"},
                   [](TempTree* t) { t->Run("mv d e && echo y >> a"); },
                   "removed: d\nmodified: a\nadded: e\nadded: e/x\n"}),
    [](const ::testing::TestParamInfo<RescanCase>& info) { return std::string(info.param.name); });

TEST_F(TempTree, WhatIsLeftOutIsNeverRead)
{
    std::unique_ptr<Options> options(new Options());
    char program[] = "treewatch";
    char exclude[] = "--exclude=skip";
    char* argv[] = {program, exclude, nullptr};
    ASSERT_EQ(PARSE_RUN, ParseArguments(2, argv, options.get()));
    settings.excludes = &options->excludes;
    Make({"a"});
    KeptStart(&tree, root.c_str(), &options->excludes, NULL);
    Make({"skip/", "skip/q", "d/", "d/skip"});
    EXPECT_EQ("added: d\n", Rescan());
}

// Ctrl+C during a long read of the tree: it ends there, and lists nothing
// of a tree half read.
TEST_F(TempTree, AStoppedReadListsNothing)
{
    std::atomic<LONG> stop(0);
    KeptStart(&tree, root.c_str(), NULL, &stop);
    Make({"a", "d/"});
    stop.store(1);
    EXPECT_EQ("", Rescan());
    stop.store(0);
    EXPECT_EQ("added: a\nadded: d\n", Rescan());
}

// On Linux a colon is part of a name, never a drive.
TEST_F(TempTree, ARootEndingInAColonIsAName)
{
    Make({"w:/", "w:/a"});
    KeptStart(&tree, (root + "/w:").c_str(), NULL, NULL);
    EXPECT_EQ(1u, tree.entries.size());
    Make({"w:/b"});
    EXPECT_EQ("added: b\n", Rescan());
}

TEST_F(TempTree, JsonRecordsOfARescanSaySo)
{
    settings.format = FORMAT_JSON;
    KeptStart(&tree, root.c_str(), NULL, NULL);
    Make({"d/", "d/x"});
    EXPECT_EQ("{\"event\":\"added\",\"path\":\"d\",\"rescan\":true}\n"
              "{\"event\":\"added\",\"path\":\"d/x\",\"rescan\":true}\n",
              Rescan());
}

// A rename read after a rescan that already moved it: the reader has no old
// name to move, so the new one is added, and the two agree after.
TEST_F(TempTree, ARenameTheRescanSawIsListedAsAdded)
{
    Make({"d/", "d/x"});
    KeptStart(&tree, root.c_str(), NULL, NULL);
    Run("mv d e");
    EXPECT_EQ("removed: d\nadded: e\nadded: e/x\n", Rescan());
    std::vector<unsigned char> rename =
        Batch().Add(FILE_ACTION_RENAMED_OLD_NAME, u"d").Add(FILE_ACTION_RENAMED_NEW_NAME, u"e").Bytes();
    EXPECT_EQ("added: e\n", Listed(rename));
    EXPECT_EQ("", Rescan());
}

// The listed changes keep the tree as a reader has it: a rename moves what
// the directory held, a removal drops it, an addition takes the disk's size.
TEST_F(TempTree, ListedChangesAreFollowed)
{
    Make({"d/", "d/x", "f"});
    KeptStart(&tree, root.c_str(), NULL, NULL);
    Run("mv d e && rm f && touch g && echo y >> g");
    std::vector<unsigned char> batch = Batch()
                                           .Add(FILE_ACTION_RENAMED_OLD_NAME, u"d")
                                           .Add(FILE_ACTION_RENAMED_NEW_NAME, u"e")
                                           .Add(FILE_ACTION_REMOVED, u"f")
                                           .Add(FILE_ACTION_ADDED, u"g")
                                           .Add(FILE_ACTION_MODIFIED, u"g")
                                           .Bytes();
    EXPECT_EQ("renamed old: d\nrenamed new: e\nremoved: f\nadded: g\nmodified: g\n", Listed(batch));
    EXPECT_EQ("", Rescan());
}

// Changes read after their items had gone again (a watcher that fell
// behind): the reader has them, of a kind not known, and a rescan lists
// what they hold without dropping them.
TEST_F(TempTree, ChangesReadAfterTheirItemsWentAreKept)
{
    KeptStart(&tree, root.c_str(), NULL, NULL);
    std::vector<unsigned char> batch =
        Batch().Add(FILE_ACTION_ADDED, u"d").Add(FILE_ACTION_ADDED, u"d/x").Add(FILE_ACTION_ADDED, u"e").Bytes();
    EXPECT_EQ("added: d\nadded: d/x\nadded: e\n", Listed(batch));
    Make({"d/", "d/x", "d/y"});
    EXPECT_EQ("removed: e\nmodified: d/x\nadded: d/y\n", Rescan());
}

// Filtered, a batch that lists nothing prints nothing, but the tree still
// follows it.
TEST_F(TempTree, AFilteredBatchIsStillFollowed)
{
    settings.quiet = false;
    settings.events = EVENT_MODIFIED;
    KeptStart(&tree, root.c_str(), NULL, NULL);
    Make({"n"});
    EXPECT_EQ("", Listed(Batch().Add(FILE_ACTION_ADDED, u"n").Bytes()));
    EXPECT_EQ("", Rescan());
    Write("n");
    std::vector<unsigned char> modified = Batch().Add(FILE_ACTION_MODIFIED, u"n").Bytes();
    EXPECT_EQ("\nret_size: " + std::to_string(modified.size()) + "\nmodified: n\n", Listed(modified));
}

} // namespace
