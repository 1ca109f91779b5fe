// Invariants of the holding files and the duplicate table, read back from disk, for the
// fault-injection tests. Every message's text is known from its identity (text_for), so
// a text that belongs to another message, or a cross-linked one, shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "door/replies/replies.h"
#include "tests/replies/reply_files.h"

namespace faults {

// The text of the message whose id_a is `id`: one long enough to go through the text
// buffer in pieces (2), one empty (6).
inline std::string text_for(uint16_t id) {
    if (id == 6)
        return "";
    const std::size_t length = id == 2 ? 21000 : 40 + id % 97;
    return "msg" + std::to_string(id) + ":" +
           replytest::pattern_text(length, static_cast<char>('A' + id % 20));
}

// The import tests' reply packet: two reply files with a long text (entered in pieces), a
// refused message (conference 3), a duplicate inside a file, one imported by an earlier
// upload (900) and an empty text (6).
inline const std::vector<replytest::Reply> reply_file_a = {
    {.conference = 1, .id_a = 1, .text = text_for(1)},
    {.conference = 2, .id_a = 2, .text = text_for(2)},
    {.conference = 3, .id_a = 3, .text = text_for(3)}, // no access
    {.conference = 1, .id_a = 1, .text = text_for(1)}, // twice in one file
    {.conference = 1, .id_a = 4, .text = text_for(4)},
};
inline const std::vector<replytest::Reply> reply_file_b = {
    {.conference = 2, .id_a = 5, .text = text_for(5)},
    {.conference = 1, .id_a = 900, .text = text_for(900)}, // an earlier upload's
    {.conference = 1, .id_a = 6, .text = text_for(6)},
};

struct Holding {
    hostdata::BaseHeader base;
    std::vector<hostdata::MessageHeader> records; // complete records; [0] is message 1
    std::size_t tail = 0;                         // bytes of a trailing partial record
    std::string text;
    bool exists = false;
};

inline Holding read_holding(const replytest::HostDir &host) {
    Holding h;
    const std::string hdr = replytest::read_bytes(host / "HDRH.SYS");
    h.exists = replytest::exists(host / "HDRH.SYS");
    h.text = replytest::read_bytes(host / "TXTH.SYS");
    if (hdr.size() >= 170)
        hdr.copy(reinterpret_cast<char *>(h.base.data()), 170, 0);
    std::size_t at = 170;
    for (; at + 170 <= hdr.size(); at += 170) {
        hostdata::MessageHeader m;
        hdr.copy(reinterpret_cast<char *>(m.data()), 170, at);
        h.records.push_back(m);
    }
    h.tail = hdr.size() > at ? hdr.size() - at : 0;
    return h;
}

// Every complete record is a known message with its own whole text, none twice; the base
// header counts no more than the records.
inline void expect_consistent(const Holding &h, const std::set<uint16_t> &known) {
    EXPECT_LE(h.base.high_msg(), h.records.size()) << "high_msg beyond the records";
    std::set<uint16_t> seen;
    for (std::size_t k = 0; k < h.records.size(); ++k) {
        const hostdata::MessageHeader &m = h.records[k];
        SCOPED_TRACE(testing::Message() << "record " << k + 1 << ", id " << m.id_a());
        EXPECT_TRUE(known.count(m.id_a())) << "a message nobody sent";
        EXPECT_TRUE(seen.insert(m.id_a()).second) << "entered twice";
        const std::string want = text_for(m.id_a());
        ASSERT_EQ(static_cast<std::size_t>(m.text_length()), want.size());
        ASSERT_LE(m.text_offset() + want.size(), h.text.size()) << "its text is not there";
        EXPECT_TRUE(h.text.compare(m.text_offset(), want.size(), want) == 0) << "not its own text";
    }
}

// The messages high_msg counts: only they are in the holding files (records past it are a
// group whose commit never came, cut off by the next repair).
inline std::size_t counted(const Holding &h) {
    return std::min<std::size_t>(h.base.high_msg(), h.records.size());
}

inline std::map<uint16_t, int> count_ids(const Holding &h) {
    std::map<uint16_t, int> n;
    for (std::size_t k = 0; k < counted(h); ++k)
        ++n[h.records[k].id_a()];
    return n;
}

inline void expect_each_once(const Holding &h, const std::set<uint16_t> &ids) {
    const auto n = count_ids(h);
    for (uint16_t id : ids)
        EXPECT_EQ(n.count(id) ? n.at(id) : 0, 1) << "message " << id;
    EXPECT_EQ(counted(h), ids.size());
}

inline replies::DupTable read_table(const replytest::HostDir &host) {
    replies::DupTable t;
    const std::string bytes = replytest::read_bytes(host / "DUPS_JUX.001");
    bytes.copy(reinterpret_cast<char *>(t.data()), std::min<std::size_t>(bytes.size(), t.size), 0);
    return t;
}

// The table records nothing the holding files do not hold.
inline void expect_table_within(const replytest::HostDir &host, const Holding &h) {
    const replies::DupTable t = read_table(host);
    const auto in = count_ids(h);
    ASSERT_LE(t.entry_count(), 2000);
    for (int k = 1; k <= t.entry_count(); ++k)
        EXPECT_TRUE(in.count(t.word(k, 0)))
            << "recorded but not in the holding files: " << t.word(k, 0);
}

inline void expect_table_holds_once(const replytest::HostDir &host, const std::set<uint16_t> &ids) {
    const replies::DupTable t = read_table(host);
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.001").size(), 12012u);
    std::map<uint16_t, int> n;
    for (int k = 1; k <= t.entry_count(); ++k)
        ++n[t.word(k, 0)];
    for (uint16_t id : ids)
        EXPECT_EQ(n.count(id) ? n.at(id) : 0, 1) << "table entry " << id;
    EXPECT_EQ(static_cast<std::size_t>(t.entry_count()), ids.size());
    EXPECT_EQ(t.intent_first(), 0u) << "an intent left unsettled";
}

} // namespace faults
