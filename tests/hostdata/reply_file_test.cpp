// Reply files built in memory and taken apart again: every field where the record keeps
// it, each text right behind its record, and only whole messages found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/hostdata/reply_file.h"

namespace {

using hostdata::MessageSpan;
using hostdata::PacketRecord;
using hostdata::ReplyMessage;

// Reads the record straight from the file's bytes, so its fields are checked without going through
// the spans. The copy stops early if fewer than a record's bytes remain, and throws if `at` lies
// past the end.
PacketRecord record_at(const std::string &file, std::size_t at) {
    PacketRecord rec;
    file.copy(reinterpret_cast<char *>(rec.data()), rec.size, at);
    return rec;
}

TEST(ReplyFile, MessagesGoInAsWrittenAndComeOutWhole) {
    // Fields left out here keep the defaults of ReplyMessage, and the loop below compares the
    // records with those too.
    const std::vector<ReplyMessage> messages = {
        {.conference = 3,
         .id_a = 0xA1A2,
         .id_b = 0xB1B2,
         .id_c = 0xC1C2,
         .text = "one\r\n",
         .from = "Ann Reader",
         .to = "Sysop",
         .subject = "Hello",
         .extra_text = "12-22-26 20:00"},
        {.conference = 0xFFFF, .text = ""}, // no text at all
        {.conference = 1, .text = std::string(65535, 'x')},
    };
    const std::string file = hostdata::reply_file_bytes(messages);
    // The texts take 5, 0 and 65535 bytes; a terminator or padding between messages would break
    // this sum.
    ASSERT_EQ(file.size(), 3 * PacketRecord::size + 5 + 65535);

    const std::vector<MessageSpan> spans = hostdata::message_spans(file);
    // Must stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(spans.size(), messages.size());
    // Where the next record must start: 0, then one record plus 5, then two records plus 5, as the
    // empty text adds nothing.
    std::size_t at = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SCOPED_TRACE(i);
        const ReplyMessage &m = messages[i];
        EXPECT_EQ(spans[i].record_at, at);
        EXPECT_EQ(spans[i].text_at, at + PacketRecord::size);
        EXPECT_EQ(spans[i].text_length, m.text.size());
        const PacketRecord rec = record_at(file, at);
        EXPECT_EQ(rec.conference(), m.conference);
        EXPECT_EQ(rec.id_a(), m.id_a);
        EXPECT_EQ(rec.id_b(), m.id_b);
        EXPECT_EQ(rec.id_c(), m.id_c);
        EXPECT_EQ(rec.from_name(), m.from);
        EXPECT_EQ(rec.to_name(), m.to);
        EXPECT_EQ(rec.subject(), m.subject);
        EXPECT_EQ(rec.extra_text(), m.extra_text);
        EXPECT_EQ(file.substr(spans[i].text_at, spans[i].text_length), m.text);
        at = spans[i].text_at + spans[i].text_length;
    }
    // The loop only showed that the record agrees with the message's own default; this pins the
    // default itself.
    EXPECT_EQ(record_at(file, spans[1].record_at).to_name(), "ALL"); // a reader's default
}

// The list stops before what is no whole message; what comes before it is found.
TEST(ReplyFile, OnlyWholeMessagesAreFound) {
    const std::string one = hostdata::reply_file_bytes({{.conference = 1, .text = "whole"}});
    PacketRecord claims_more = hostdata::reply_record({.conference = 2, .text = "cut"});
    // "cut" has 3 bytes and the record now declares 4, so the message stays incomplete until the
    // last case adds "!".
    claims_more.set_text_length(4);
    std::string cut = one;
    hostdata::append_message(cut, claims_more, "cut");
    struct Case {
        const char *what;
        std::string file;
        std::size_t found;
    } cases[] = {
        {"empty", "", 0},
        {"a remainder shorter than a record", one + std::string(PacketRecord::size - 1, 'r'), 1},
        {"a record without the text it declares", one.substr(0, PacketRecord::size), 0},
        {"a text the file cuts short", cut, 1},
        {"the same text whole", cut + "!", 2},
    };
    // A failed case does not stop the others, and its description tells which one it was.
    for (const Case &c : cases)
        EXPECT_EQ(hostdata::message_spans(c.file).size(), c.found) << c.what;
}

} // namespace
