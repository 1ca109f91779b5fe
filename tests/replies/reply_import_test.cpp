// process_reply_file: reply files into HDRH.SYS / TXTH.SYS, byte for byte, with the access
// and duplicate tests, the caller's own name as sender and texts of every length.
#include <gtest/gtest.h>

#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::Conf;
using replytest::HostDir;
using replytest::Reply;

const char access_line[] = "Skipping, you don't have access to enter NEW messages.";
const char duplicate_line[] = "Msg already imported, SKIPPING. Please delete OLD MESSAGES.JUX!";

// The tests call process_reply_file directly, so the fixture prepares what it relies on: the
// screen model, a conference table and a loaded duplicate table. import() builds a reply file and
// passes it to import_bytes(), which runs it through and returns the screen.
class ReplyImport : public ::testing::Test {
  protected:
    void SetUp() override {
        video::con_init(false);
        // The caller has security level 10 and no access flags: General is open, Echo Net's level
        // 5 is met, and Locked's flags 0x0006 are missing.
        host.conferences({{"General", 0, 0, 0}, {"Echo Net", 5, 0, 4}, {"Locked", 0, 0x0006, 0}});
        // The table is global to the process and could carry ids over from an earlier test. The
        // new directory has no DUPS_JUX.001, so loading leaves the table empty.
        replies::load_dup_table();
    }
    // Imports one reply file and returns what the screen showed meanwhile.
    std::string import(const std::vector<Reply> &replies, const std::string &name = "A.JUX") {
        return import_bytes(replytest::reply_file(replies), name);
    }
    std::string import_bytes(const std::string &bytes, const std::string &name = "A.JUX") {
        video::con_clear();
        const std::string path = host.reply(name, bytes);
        replies::process_reply_file(path);
        // Checked on every call, so it covers empty, truncated and refused files as well: the
        // reply file goes whatever became of its messages.
        EXPECT_FALSE(replytest::exists(path)) << "the reply file is deleted";
        return video::con_screen_text();
    }
    static std::size_t count(const std::string &hay, const std::string &needle) {
        std::size_t n = 0;
        for (std::size_t at = hay.find(needle); at != std::string::npos;
             at = hay.find(needle, at + 1))
            ++n;
        return n;
    }

    HostDir host{1};
};

TEST_F(ReplyImport, TwoMessagesArriveByteForByte) {
    Reply one{.conference = 1,
              .id_a = 1,
              .id_b = 2,
              .id_c = 3,
              .text = "First text.\r\n",
              .from = "FORGED NAME",
              .to = "SYSOP",
              .subject = "Question",
              .extra = "xtra"};
    Reply two{.conference = 2, .id_a = 4, .id_b = 5, .id_c = 6, .text = "Second.\r\n"};
    const std::string shown = import({one, two});
    EXPECT_EQ(count(shown, "Importing To General"), 1u) << shown;
    EXPECT_EQ(count(shown, "Importing To Echo Net"), 1u) << shown;

    ASSERT_EQ(host.headers().size(), 3u * 170);
    EXPECT_EQ(host.base().high_msg(), 2);
    EXPECT_EQ(host.base().low_msg(), 1);
    hostdata::BaseHeader zero_base;
    zero_base.set_high_msg(2);
    zero_base.set_low_msg(1);
    EXPECT_EQ(host.headers().substr(0, 170),
              std::string(reinterpret_cast<const char *>(zero_base.data()), 170));

    // Every byte the import does not set is zero.
    hostdata::MessageHeader want1;
    want1.set_from_name("TEST CALLER");
    want1.set_to_name("SYSOP");
    want1.set_subject("Question");
    want1.set_extra_text("xtra");
    want1.set_conference(1);
    want1.set_text_offset(0);
    want1.set_text_length(13);
    want1.set_id_a(1);
    want1.set_id_b(2);
    want1.set_id_c(3);
    EXPECT_EQ(host.header(1).bytes, want1.bytes);

    hostdata::MessageHeader want2;
    want2.set_from_name("TEST CALLER");
    want2.set_to_name("ALL");
    want2.set_subject("Re: hello");
    want2.set_flag_byte1(0x40); // kind 4
    want2.set_flag_byte2(0x04);
    want2.set_conference(2);
    // The second text starts where the first ended: "First text." with CR LF is 13 bytes,
    // "Second." with CR LF is 9.
    want2.set_text_offset(13);
    want2.set_text_length(9);
    want2.set_id_a(4);
    want2.set_id_b(5);
    want2.set_id_c(6);
    EXPECT_EQ(host.header(2).bytes, want2.bytes);
    EXPECT_EQ(host.texts(), "First text.\r\nSecond.\r\n");

    // The table was saved with the file's import, before the file went.
    EXPECT_EQ(replytest::read_bytes(host / "DUPS_JUX.001").size(), 12012u);
    // Loading replaces the table in memory with the saved one, so the count of 2 comes from the
    // disk.
    replies::load_dup_table();
    EXPECT_EQ(replies::dup_table().entry_count(), 2);
}

TEST_F(ReplyImport, KindsTwoAndFourMarkTheHeader) {
    // 0x0102 has the low byte 2 and still must not mark the header, so the kind has to be compared
    // as a full 16-bit value.
    for (uint16_t kind : {0, 1, 2, 3, 4, 5, 0x0102}) {
        host.conferences({{"K", 0, 0, kind}});
        // With the header file gone, header(1) is the message imported next. The kind doubles as
        // id_a, so none of the messages is a duplicate of an earlier one.
        std::filesystem::remove(host / "HDRH.SYS");
        import({{.conference = 1, .id_a = kind, .text = "t" }});
        const hostdata::MessageHeader h = host.header(1);
        const bool marked = kind == 2 || kind == 4;
        EXPECT_EQ(h.flag_byte1(), marked ? 0x40 : 0) << "kind " << kind;
        EXPECT_EQ(h.flag_byte2(), marked ? 0x04 : 0) << "kind " << kind;
    }
}

TEST_F(ReplyImport, AccessByLevelAndFlags) {
    struct Case {
        uint16_t write_level, write_flags, level, flags;
        bool admitted;
    };
    // Level and flags must both pass. Every required bit has to be held: 0x0006 against 0x0002
    // lacks 0x0004 and is refused even at level 0xFFFF, while surplus bits, as in 0xFFFF, do not
    // matter.
    const Case cases[] = {
        {10, 0, 10, 0, true},  // level equal admits
        {11, 0, 10, 0, false}, // level above refuses
        {0, 0, 0, 0, true},
        {0xFFFF, 0, 0xFFFE, 0, false}, // unsigned comparison
        {0x8000, 0, 0xFFFF, 0, true},
        {0, 0x0006, 0xFFFF, 0x0002, false}, // a missing flag refuses whatever the level
        {0, 0x0006, 0, 0x0006, true},
        {0, 0x0006, 0, 0xFFFF, true},
        {0, 0x8000, 100, 0x7FFF, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The new table must count for the very next import, so conference records cannot be
        // cached from one reply file to another.
        host.conferences({{"Room", c.write_level, c.write_flags, 0}});
        hostdata::user_record().set_security_level(c.level);
        hostdata::user_record().set_access_flags(c.flags);
        const std::size_t before = host.message_count();
        // A new id per case makes sure that a missing message was refused for access and not as a
        // duplicate.
        const uint16_t id = static_cast<uint16_t>(++n);
        const std::string shown = import({{.conference = 1, .id_a = id, .text = "x"}});
        EXPECT_EQ(host.message_count(), before + (c.admitted ? 1 : 0)) << "case " << n;
        EXPECT_EQ(count(shown, access_line), c.admitted ? 0u : 1u) << "case " << n << ": " << shown;
        // A refused message is not recorded: it imports once the caller holds the right.
        EXPECT_EQ(replies::is_new_message(id, 0, 0), c.admitted ? 0 : 1) << "case " << n;
    }
}

TEST_F(ReplyImport, RefusedMessagesTextIsSkipped) {
    // The import has to step over a refused text by its declared length. If it did not, the next
    // record would be read from the middle of that text and messages 2 and 4 would be lost.
    const std::string long_secret = replytest::pattern_text(25000, 'S');
    const std::string shown = import({
        {.conference = 3, .id_a = 1, .text = "SECRET TEXT"}, // lacks the flags
        {.conference = 1, .id_a = 2, .text = "after the short one"},
        {.conference = 3, .id_a = 3, .text = long_secret}, // long and refused
        {.conference = 1, .id_a = 4, .text = "after the long one", .subject = "last"},
    });
    EXPECT_EQ(count(shown, access_line), 2u) << shown;
    ASSERT_EQ(host.message_count(), 2u);
    EXPECT_EQ(host.text_of(host.header(1)), "after the short one");
    EXPECT_EQ(host.text_of(host.header(2)), "after the long one");
    EXPECT_EQ(host.header(2).subject(), "last");
    EXPECT_EQ(host.header(2).id_a(), 4);
    EXPECT_EQ(host.texts(), "after the short oneafter the long one");
}

TEST_F(ReplyImport, UnknownConferenceIsRefusedWithTheAccessLine) {
    // A record of the table that is not there: 0, beyond the end, and a number that is
    // negative as a signed word.
    for (uint16_t conference : {0, 4, 99, 40000}) {
        // The table holds three conferences, so 4 is the first number past its end. 40000 is
        // -25536 as a signed word, which a signed test against the upper end alone would let
        // through.
        const std::string shown =
            import({{.conference = conference, .id_a = conference, .text = "lost?"}});
        EXPECT_EQ(count(shown, access_line), 1u) << conference << ": " << shown;
        EXPECT_EQ(host.message_count(), 0u) << conference;
        EXPECT_EQ(replies::dup_table().entry_count(), 0) << conference;
    }
}

TEST_F(ReplyImport, SenderIsAlwaysTheCaller) {
    struct Case {
        std::string caller, forged, stored;
    };
    const Case cases[] = {
        {"TEST CALLER", "SYSOP", "TEST CALLER"},
        {"TEST CALLER", std::string(36, 'F'), "TEST CALLER"},
        // 35 characters and the zero fill the field; 36 or more fill it without a zero.
        {std::string(35, 'C'), "SYSOP", std::string(35, 'C')},
        {std::string(40, 'D'), "SYSOP", std::string(36, 'D')},
    };
    uint16_t id = 0;
    for (const Case &c : cases) {
        hostdata::user_record().set_user_name(c.caller);
        std::filesystem::remove(host / "HDRH.SYS");
        import({{.conference = 1, .id_a = ++id, .text = "t", .from = c.forged }});
        const hostdata::MessageHeader h = host.header(1);
        EXPECT_EQ(h.from_name(), c.stored);
        // A 40-character name copied without a bound would put its last four characters at the
        // start of to_name.
        EXPECT_EQ(h.to_name(), "ALL") << "the field after from_name is untouched";
    }
}

TEST_F(ReplyImport, EmptyReplyFileCreatesZeroHoldingFiles) {
    const std::string shown = import_bytes("");
    // Even without a message the base header is written, with high_msg and low_msg both 0; low_msg
    // becomes 1 when a message is entered.
    EXPECT_EQ(host.headers(), std::string(170, '\0'));
    EXPECT_EQ(host.texts(), "");
    EXPECT_EQ(shown.find("Importing"), std::string::npos);
}

TEST_F(ReplyImport, TruncatedReplyFiles) {
    const std::string full = replytest::reply_file({
        {.conference = 1, .id_a = 1, .text = "complete"},
        {.conference = 1, .id_a = 2, .text = "cut inside this text"},
    });
    // A record is 142 bytes and "complete" is 8, so the second message begins at 150. The whole
    // file is 312 bytes long.
    const std::size_t second = 142 + 8;
    struct Case {
        std::size_t length;
        std::size_t entered;
    };
    const Case cases[] = {
        {100, 0},              // inside the first record
        {142 + 3, 0},          // inside the first text
        {second + 100, 1},     // 100 bytes into the second record
        {second + 142, 1},     // the second record without any text
        {second + 142 + 5, 1}, // 5 bytes into the second text
    };
    for (const Case &c : cases) {
        std::filesystem::remove(host / "HDRH.SYS");
        std::filesystem::remove(host / "TXTH.SYS");
        replies::save_dup_table();
        // Deleting the saved table and loading again empties the one in memory. Without this,
        // "complete", first entered in the third case, would be a duplicate in the fourth and
        // fifth.
        std::filesystem::remove(host / "DUPS_JUX.001");
        replies::load_dup_table();
        const std::string shown = import_bytes(full.substr(0, c.length));
        ASSERT_EQ(host.message_count(), c.entered) << c.length;
        if (c.entered)
            EXPECT_EQ(host.texts(), "complete") << "no bytes of the cut message";
        else
            EXPECT_EQ(host.texts(), "");
        // A cut message is not recorded: the whole file imports it later.
        EXPECT_EQ(replies::dup_table().entry_count(), c.entered) << c.length;
        // A cut message is not announced either, so the line may be shown only once the text is
        // known to be complete.
        EXPECT_EQ(count(shown, "Importing To"), c.entered) << shown;
    }
    // The complete file afterwards brings the message that was cut, and only that one.
    const std::string shown = import_bytes(full);
    // The last case left message 1 in the table and in the holding files, so it is the one
    // duplicate here and the message that was cut becomes header 2.
    EXPECT_EQ(count(shown, duplicate_line), 1u) << shown;
    ASSERT_EQ(host.message_count(), 2u);
    EXPECT_EQ(host.text_of(host.header(2)), "cut inside this text");
}

TEST_F(ReplyImport, LongTextCutShortIsNotEntered) {
    // The record promises 30,000 bytes and 25,000 follow. What was read before the end of the file
    // is noticed must not remain in TXTH.SYS.
    Reply r{.conference = 1,
            .id_a = 9,
            .text = replytest::pattern_text(25000, 'a'),
            .declared_length = 30000};
    import({r});
    EXPECT_EQ(host.message_count(), 0u);
    EXPECT_EQ(host.texts(), "") << "nothing of the cut text is written";
    EXPECT_EQ(replies::dup_table().entry_count(), 0);
}

TEST_F(ReplyImport, TextsOfEveryLengthAreEnteredWhole) {
    std::vector<Reply> replies;
    uint16_t id = 0;
    std::string all;
    // 0 is a message without text and 65,535 the largest length the 16-bit field holds. Together
    // the texts make 155,536 bytes, so the offset of "tail" no longer fits 16 bits.
    for (std::size_t n : {0u, 1u, 19999u, 20000u, 20001u, 30000u, 65535u}) {
        // Initialisers run in order, so ++id is done before the seed reads id. The first seed is
        // 'B', and neighbouring texts differ from their first byte on.
        replies.push_back({.conference = 1,
                           .id_a = ++id,
                           .text = replytest::pattern_text(n, static_cast<char>('A' + id))});
        all += replies.back().text;
    }
    replies.push_back({.conference = 1, .id_a = 100, .text = "tail", .subject = "after"});
    all += "tail";
    import(replies);
    ASSERT_EQ(host.message_count(), replies.size());
    uint32_t offset = 0;
    for (std::size_t k = 0; k < replies.size(); ++k) {
        const hostdata::MessageHeader h = host.header(static_cast<int>(k + 1));
        EXPECT_EQ(h.text_offset(), offset) << k;
        EXPECT_EQ(static_cast<std::size_t>(h.text_length()), replies[k].text.size()) << k;
        // EXPECT_TRUE on the comparison keeps a failure from printing up to 65,535 bytes.
        EXPECT_TRUE(host.text_of(h) == replies[k].text) << "text of message " << k;
        offset += static_cast<uint32_t>(replies[k].text.size());
    }
    EXPECT_EQ(host.header(static_cast<int>(replies.size())).subject(), "after");
    EXPECT_TRUE(host.texts() == all);
}

TEST_F(ReplyImport, DuplicatesInOneFileAndAcrossUploads) {
    // The three ids decide, not the text: the second message repeats 1, 1, 1 and is skipped
    // although its text is new, while the third differs in id_c alone among the ids and is
    // entered.
    const std::vector<Reply> file = {
        {.conference = 1, .id_a = 1, .id_b = 1, .id_c = 1, .text = "one"},
        {.conference = 1, .id_a = 1, .id_b = 1, .id_c = 1, .text = "one again"},
        {.conference = 2, .id_a = 1, .id_b = 1, .id_c = 2, .text = "two"},
    };
    std::string shown = import(file);
    EXPECT_EQ(count(shown, duplicate_line), 1u) << shown;
    EXPECT_EQ(count(shown, "Importing To"), 2u) << shown;
    ASSERT_EQ(host.message_count(), 2u);
    const std::string headers = host.headers(), texts = host.texts();

    // The same file in a later upload: every message already imported, nothing appended.
    replies::load_dup_table();
    // The other file name changes nothing, as the name plays no part in the duplicate test. Three
    // skips are expected because the repeated message is counted again.
    shown = import(file, "B.JUX");
    EXPECT_EQ(count(shown, duplicate_line), 3u) << shown;
    EXPECT_EQ(host.headers(), headers);
    EXPECT_EQ(host.texts(), texts);
}

TEST_F(ReplyImport, AppendsToExistingHoldingFiles) {
    import({{.conference = 1, .id_a = 1, .text = "old" }});
    // The host may have set low_msg; a negative one becomes 1, a positive one stays.
    for (int16_t low : {5, -3}) {
        std::string headers = host.headers();
        hostdata::BaseHeader b = host.base();
        b.set_low_msg(low);
        headers.replace(0, 170, reinterpret_cast<const char *>(b.data()), 170);
        replytest::write_bytes(host / "HDRH.SYS", headers);
        const std::size_t before = host.message_count();
        import({{.conference = 1, .id_a = static_cast<uint16_t>(100 + low), .text = "new" }});
        EXPECT_EQ(host.message_count(), before + 1);
        EXPECT_EQ(host.base().low_msg(), low > 0 ? low : 1);
        EXPECT_EQ(host.base().high_msg(), before + 1);
        // Every text here is three bytes long, so the offset is three times the messages before
        // it: 3 on the first pass, 6 on the second.
        EXPECT_EQ(host.header(static_cast<int>(before + 1)).text_offset(), 3u * before);
    }
}

} // namespace
