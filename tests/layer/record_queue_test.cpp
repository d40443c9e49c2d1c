// The queue of change records that waits for reads: what one read takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_queue.h"
#include "read_records.h"
#include "watch_loop.h"

namespace {

// Wraps the name as a list of one component, the form RecordQueueAppend takes, and appends one
// record with that action.
void Append(RecordQueue& queue, DWORD action, const std::string& name)
{
    const std::string* components[] = {&name};
    RecordQueueAppend(queue, action, components, 1);
}

// The records a read took, in order.
std::vector<ReadRecord> TakeRecords(RecordQueue& queue)
{
    // Sized as one read of the watch loop, so each take holds no more than a real read would.
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
    size_t written = 0;
    // Expects records, so a take that reported an overflow fails the test here.
    EXPECT_EQ(RecordQueueTake(queue, buffer, sizeof buffer, &written), TakeResult::Records);
    std::vector<ReadRecord> records;
    const char* fault = nullptr;
    // WalkRead parses the written bytes back into records and, on failure, sets fault, which the
    // message prints.
    EXPECT_TRUE(WalkRead(buffer, written, &records, &fault)) << fault;
    return records;
}

// The actions of the records a read took, in order.
std::vector<DWORD> Take(RecordQueue& queue)
{
    std::vector<DWORD> actions;
    for (const ReadRecord& record : TakeRecords(queue))
        actions.push_back(record.action);
    return actions;
}

// Tests that a rename's two halves always come back in the same read.
TEST(RecordQueueTest, RenameHalvesNeverSplitOverTwoReads)
{
    // 200-unit names make 412-byte records: 18 fill a read to 7,416 bytes,
    // and a 19th does not fit.
    const std::string name(200, 'n');
    // With 17 fillers, the old name is the 18th record and fits (7,416 bytes), but the new name
    // would reach 7,828 bytes, so the pair must move to the second read. With 16 fillers, both
    // halves fit in the first read.
    for (int fillers : {17, 16}) {
        SCOPED_TRACE(fillers);
        RecordQueue queue;
        for (int i = 0; i < fillers; i++)
            Append(queue, FILE_ACTION_ADDED, name);
        Append(queue, FILE_ACTION_RENAMED_OLD_NAME, name);
        Append(queue, FILE_ACTION_RENAMED_NEW_NAME, name);

        std::vector<DWORD> first = Take(queue);
        std::vector<DWORD> second = Take(queue);
        std::vector<DWORD> all(first);
        all.insert(all.end(), second.begin(), second.end());
        // Every record comes back exactly once across the two reads.
        ASSERT_EQ(all.size(), (size_t)fillers + 2);
        // Wherever the first read ends, the pair stands together.
        EXPECT_NE(first.back(), FILE_ACTION_RENAMED_OLD_NAME);
        EXPECT_EQ(all[fillers], FILE_ACTION_RENAMED_OLD_NAME);
        EXPECT_EQ(all[fillers + 1], FILE_ACTION_RENAMED_NEW_NAME);
        // Two reads drained the queue in both cases.
        EXPECT_TRUE(RecordQueueEmpty(queue));
    }
}

// What reads take in turn until the queue is empty: "overflow", or each
// record as its action's letter (Added, Removed, Old, New) and its name.
std::vector<std::string> TakeAll(RecordQueue& queue)
{
    // Each pass takes one read's worth. An overflow result adds no records, and the loop ends only
    // once the queue reports empty.
    std::vector<std::string> taken;
    while (!RecordQueueEmpty(queue)) {
        alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
        size_t written = 0;
        if (RecordQueueTake(queue, buffer, sizeof buffer, &written) == TakeResult::Overflow) {
            taken.push_back("overflow");
            continue;
        }
        std::vector<ReadRecord> records;
        const char* fault = nullptr;
        EXPECT_TRUE(WalkRead(buffer, written, &records, &fault)) << fault;
        // The action indexes the string: ADDED (1) gives A, REMOVED (2) R, MODIFIED (3) M,
        // RENAMED_OLD_NAME (4) O, RENAMED_NEW_NAME (5) N.
        for (const ReadRecord& record : records)
            taken.push_back(std::string(1, " ARMON"[record.action]) + " " +
                            std::string(record.name.begin(), record.name.end()));
    }
    return taken;
}

// Tests rename pairs where one half is too large for any read.
TEST(RecordQueueTest, RenameThroughANameNoReadTakesMovesOutOfViewAndBack)
{
    // A record of 8,012 bytes: larger than the 7,680-byte read.
    const std::string huge(4000, 'h');
    struct Case {
        const char* name;
        std::vector<std::pair<DWORD, std::string>> records;
        std::vector<std::string> taken;
    };
    // When only the new half is too large, the old name arrives as a removal followed by an
    // overflow. When only the old half is too large, the overflow comes first and the new name
    // arrives as an addition. Two halves that are both too large give two overflows.
    const Case cases[] = {
        {"out, alone", {{FILE_ACTION_RENAMED_OLD_NAME, "short"}, {FILE_ACTION_RENAMED_NEW_NAME, huge},
                        {FILE_ACTION_ADDED, "after"}},
         {"R short", "overflow", "A after"}},
        {"out, after another change", {{FILE_ACTION_ADDED, "x"}, {FILE_ACTION_RENAMED_OLD_NAME, "short"},
                                       {FILE_ACTION_RENAMED_NEW_NAME, huge}},
         {"A x", "R short", "overflow"}},
        {"back", {{FILE_ACTION_RENAMED_OLD_NAME, huge}, {FILE_ACTION_RENAMED_NEW_NAME, "back"},
                  {FILE_ACTION_ADDED, "after"}},
         {"overflow", "A back", "A after"}},
        {"both halves too large", {{FILE_ACTION_RENAMED_OLD_NAME, huge}, {FILE_ACTION_RENAMED_NEW_NAME, huge}},
         {"overflow", "overflow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh queue per case, so no case's records or overflow carry into the next.
        RecordQueue queue;
        for (const auto& record : c.records)
            Append(queue, record.first, record.second);
        EXPECT_EQ(TakeAll(queue), c.taken);
    }
}

TEST(RecordQueueTest, InsertedRecordsStandAtTheirOffsetsInTheOrderGiven)
{
    RecordQueue queue;
    // Ends are byte offsets into the queue, so each one names the place between two records.
    size_t start = RecordQueueEnd(queue);
    Append(queue, FILE_ACTION_ADDED, "a");
    size_t afterA = RecordQueueEnd(queue);
    Append(queue, FILE_ACTION_ADDED, "b");
    size_t afterB = RecordQueueEnd(queue);
    RecordQueue x, y, z, w;
    Append(x, FILE_ACTION_REMOVED, "x");
    Append(y, FILE_ACTION_RENAMED_OLD_NAME, "y1");
    Append(y, FILE_ACTION_RENAMED_NEW_NAME, "y2");
    Append(z, FILE_ACTION_REMOVED, "z");
    Append(w, FILE_ACTION_REMOVED, "w");
    // The two insertions at afterA stand in array order: y's rename pair comes first, then z.
    const RecordInsertion insertions[] = {{start, &x}, {afterA, &y}, {afterA, &z}, {afterB, &w}};

    // Returns the bytes added, which is the sum of the inserted queues' lengths.
    size_t added = RecordQueueInsert(queue, insertions, 4);

    EXPECT_EQ(added, RecordQueueEnd(x) + RecordQueueEnd(y) + RecordQueueEnd(z) + RecordQueueEnd(w));
    std::vector<std::u16string> names;
    for (const ReadRecord& record : TakeRecords(queue))
        names.push_back(record.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"x", u"a", u"y1", u"y2", u"z", u"b", u"w"}));
    EXPECT_TRUE(RecordQueueEmpty(queue));
}

TEST(RecordQueueTest, QueueThatOverflowedTakesNoInsertion)
{
    // A limit of zero bytes, so the first append marks an overflow.
    RecordQueue queue(0);
    Append(queue, FILE_ACTION_ADDED, "a"); // past the limit: an overflow
    RecordQueue late;
    Append(late, FILE_ACTION_REMOVED, "x");
    const RecordInsertion insertion = {0, &late};

    // An overflowed queue takes nothing, and 0 bytes are reported as added.
    EXPECT_EQ(RecordQueueInsert(queue, &insertion, 1), 0u);
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
    size_t written = 0;
    // The take reports the overflow and leaves the queue empty.
    EXPECT_EQ(RecordQueueTake(queue, buffer, sizeof buffer, &written), TakeResult::Overflow);
    EXPECT_TRUE(RecordQueueEmpty(queue));
}

TEST(RecordQueueTest, RecordsSplicedUnderAPlaceKeepTheirOrderAndOverflowButNotTheirEnd)
{
    RecordQueue to;
    Append(to, FILE_ACTION_ADDED, "first");
    RecordQueue part;
    Append(part, FILE_ACTION_RENAMED_OLD_NAME, "a");
    // UTF-8 bytes in the name come out as the single UTF-16 unit U+00E9.
    Append(part, FILE_ACTION_RENAMED_NEW_NAME, "b/\xc3\xa9");
    RecordQueueMark(part, RECORD_MARK_OVERFLOW);
    Append(part, FILE_ACTION_MODIFIED, "c");
    RecordQueueMark(part, RECORD_MARK_ROOT_GONE);

    // Each moved name gets the place and a slash before it, and the source queue is left empty.
    // The root-gone mark does not move across.
    EXPECT_TRUE(RecordQueueSpliceUnder(to, part, "m/n"));
    EXPECT_TRUE(RecordQueueEmpty(part));
    EXPECT_FALSE(RecordQueueHoldsRootGone(to));
    std::vector<std::u16string> names;
    for (const ReadRecord& record : TakeRecords(to))
        names.push_back(record.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"first", u"m/n/a", u"m/n/b/\u00e9"}));
    alignas(4) unsigned char buffer[WATCH_BUFFER_SIZE];
    size_t written = 0;
    // The overflow mark arrives after the records that came before it.
    EXPECT_EQ(RecordQueueTake(to, buffer, sizeof buffer, &written), TakeResult::Overflow);
    // As in any queue, what came after the overflow is dropped with it.
    EXPECT_TRUE(RecordQueueEmpty(to));

    // A queue with a zero limit refuses the splice and returns false, and its next take reports an
    // overflow.
    RecordQueue full(0);
    Append(part, FILE_ACTION_ADDED, "x");
    EXPECT_FALSE(RecordQueueSpliceUnder(full, part, "m"));
    EXPECT_EQ(RecordQueueTake(full, buffer, sizeof buffer, &written), TakeResult::Overflow);
}

} // namespace
