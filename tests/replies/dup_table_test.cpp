// The duplicate table: the ring of the last 2,000 identities, its file and its limits.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "door/replies/replies.h"
#include "tests/replies/reply_files.h"

namespace {

using replies::dup_table;
using replytest::HostDir;

// A new identity as the import enters one: tested, then recorded once it is in.
int add(uint16_t a, uint16_t b, uint16_t c) {
    if (!replies::is_new_message(a, b, c))
        return 0;
    EXPECT_EQ(replies::record_message(a, b, c), 0);
    return 1;
}

// A table image with the given header words and identities in slots 1..n.
std::string table_image(uint16_t last_slot, uint16_t entry_count, uint16_t spare,
                        const std::vector<std::array<uint16_t, 3>> &slots) {
    replies::DupTable t;
    t.set_last_slot(last_slot);
    t.set_entry_count(entry_count);
    t.set_u16(4, spare);
    for (std::size_t k = 0; k < slots.size(); ++k)
        for (int w = 0; w < 3; ++w)
            t.set_word(static_cast<int>(k + 1), w, slots[k][w]);
    return std::string(reinterpret_cast<const char *>(t.data()), t.size);
}

TEST(DupTable, MissingFileGivesEmptyTableAndEveryEntryIsOnDiskAtOnce) {
    HostDir host(7);
    EXPECT_EQ(replies::dup_table_path(), host / "DUPS_JUX.007");
    dup_table().set_entry_count(55); // left from an earlier upload
    ASSERT_EQ(replies::load_dup_table(), 0);
    EXPECT_EQ(dup_table().entry_count(), 0);
    EXPECT_EQ(dup_table().last_slot(), 0);
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.007"), table_image(0, 0, 0, {}));
    EXPECT_EQ(replies::is_new_message(1, 2, 3), 1);
    EXPECT_EQ(replies::is_new_message(1, 2, 3), 1) << "testing records nothing";
    ASSERT_EQ(replies::record_message(1, 2, 3), 0);
    EXPECT_EQ(replies::is_new_message(1, 2, 3), 0);
    // In the file before the upload ends: a door that dies now keeps it.
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.007"), table_image(1, 1, 0, {{1, 2, 3}}));
    EXPECT_EQ(replies::save_dup_table(), 0);
    const std::string saved = replytest::read_bytes(host / "DUPS_JUX.007");
    ASSERT_EQ(saved.size(), 12012u);
    EXPECT_EQ(saved, table_image(1, 1, 0, {{1, 2, 3}}));
}

TEST(DupTable, LoadReadsTheFileAndKeepsTheSpareWord) {
    HostDir host(3);
    replytest::write_bytes(host / "DUPS_JUX.003",
                           table_image(2, 2, 0xBEEF, {{1, 1, 1}, {2, 2, 2}}));
    replies::load_dup_table();
    EXPECT_EQ(add(2, 2, 2), 0);
    EXPECT_EQ(add(3, 3, 3), 1);
    replies::save_dup_table();
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.003"),
              table_image(3, 3, 0xBEEF, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
}

TEST(DupTable, ShortFileReadsAsZeroBeyondItsEnd) {
    HostDir host(1);
    std::string image = table_image(1, 1, 0, {{9, 9, 9}});
    replytest::write_bytes(host / "DUPS_JUX.001", image.substr(0, 12));
    replies::load_dup_table();
    EXPECT_EQ(dup_table().entry_count(), 1);
    EXPECT_EQ(replies::is_new_message(9, 9, 9), 0);
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.001").size(), 12012u) << "made whole at load";
    replies::save_dup_table();
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.001").size(), 12012u);
}

TEST(DupTable, IdentityDifferingInOneWordIsNew) {
    HostDir host;
    replies::load_dup_table();
    ASSERT_EQ(add(10, 20, 30), 1);
    struct Case {
        uint16_t a, b, c;
        int expected;
    };
    const Case cases[] = {
        {10, 20, 30, 0}, {11, 20, 30, 1}, {10, 21, 30, 1}, {10, 20, 31, 1}, {30, 20, 10, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(replies::is_new_message(c.a, c.b, c.c), c.expected)
            << c.a << " " << c.b << " " << c.c;
}

TEST(DupTable, RingSlots) {
    // last_slot, entry_count before; the slot the next new identity lands in and the count after.
    struct Case {
        uint16_t last, count, slot, count_after;
    };
    const Case cases[] = {
        {0, 0, 1, 1},
        {1, 1, 2, 2},
        {1999, 1999, 2000, 2000},
        {2000, 2000, 1, 2000}, // full: the oldest gives way
        {1500, 2000, 1501, 2000},
    };
    HostDir host;
    ASSERT_EQ(replies::load_dup_table(), 0);
    for (const Case &c : cases) {
        replies::DupTable &t = dup_table();
        t.clear();
        for (int k = 1; k <= c.count; ++k)
            t.set_word(k, 0, static_cast<uint16_t>(k)); // ids (k, 0, 0)
        t.set_last_slot(c.last);
        t.set_entry_count(c.count);
        ASSERT_EQ(replies::record_message(0xAAAA, 0xBBBB, 0xCCCC), 0);
        EXPECT_EQ(t.last_slot(), c.slot) << "from " << c.last << "/" << c.count;
        EXPECT_EQ(t.entry_count(), c.count_after) << "from " << c.last << "/" << c.count;
        EXPECT_EQ(t.word(c.slot, 0), 0xAAAA);
        EXPECT_EQ(t.word(c.slot, 1), 0xBBBB);
        EXPECT_EQ(t.word(c.slot, 2), 0xCCCC);
        EXPECT_EQ(t.intent_first(), 0u) << "no intent left once recorded";
    }
}

TEST(DupTable, FullRingForgetsTheOldestOnly) {
    HostDir host;
    replies::load_dup_table();
    for (uint16_t k = 1; k <= 2001; ++k)
        ASSERT_EQ(add(k, 0, 0), 1);
    EXPECT_EQ(dup_table().entry_count(), 2000);
    EXPECT_EQ(dup_table().last_slot(), 1);
    EXPECT_EQ(replies::is_new_message(2, 0, 0), 0);    // still held
    EXPECT_EQ(replies::is_new_message(2001, 0, 0), 0); // the newest, in slot 1
    EXPECT_EQ(replies::is_new_message(1, 0, 0), 1);    // the oldest was overwritten
}

TEST(DupTable, CountsAboveTheLimitAreClamped) {
    HostDir host(2);
    // An identity in slot 2,001 must never be matched (there it reads as an intent whose
    // header is nowhere), nor any slot beyond written.
    replies::DupTable t;
    t.set_last_slot(60000);
    t.set_entry_count(4000);
    t.set_word(2001, 0, 5);
    t.set_word(2001, 1, 5);
    t.set_word(2001, 2, 5);
    t.set_word(1, 0, 1);
    replytest::write_bytes(host / "DUPS_JUX.002",
                           std::string(reinterpret_cast<const char *>(t.data()), t.size));

    replies::load_dup_table();
    EXPECT_EQ(dup_table().entry_count(), 2000);
    EXPECT_EQ(dup_table().last_slot(), 2000);
    EXPECT_EQ(add(5, 5, 5), 1);
    EXPECT_EQ(dup_table().last_slot(), 1);
    EXPECT_EQ(dup_table().word(1, 0), 5);
    // A table set up in memory beyond the limits is treated the same way.
    dup_table().set_entry_count(65535);
    dup_table().set_last_slot(65535);
    EXPECT_EQ(add(6, 6, 6), 1);
    EXPECT_EQ(dup_table().entry_count(), 2000);
    EXPECT_EQ(dup_table().last_slot(), 1);
}

// A call that ends after entries were recorded (an import cut short) keeps them: they are
// on disk already. Run in a child, since the exit path ends the process.
TEST(DupTable, ExitPathKeepsRecordedEntries) {
    HostDir host(4);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        replies::load_dup_table();
        add(0x1111, 0x2222, 0x3333);
        base::exit_door();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.004"),
              table_image(1, 1, 0, {{0x1111, 0x2222, 0x3333}}));
}

TEST(DupTable, ExitPathLeavesASavedTableAlone) {
    HostDir host(5);
    const std::string image = table_image(1, 1, 0, {{7, 7, 7}});
    replytest::write_bytes(host / "DUPS_JUX.005", image);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        replies::load_dup_table();
        replies::is_new_message(7, 7, 7); // a duplicate records nothing
        // A marker: a write by the exit path would replace it.
        replytest::write_bytes(host / "DUPS_JUX.005", "changed");
        base::exit_door();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.005"), "changed");
}

} // namespace
