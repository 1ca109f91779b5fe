// The import at its limits: one upload handles at most 2,000 messages (JUX_REPLY_LIMIT),
// full holding files stop it with the reply file kept, and each says so to the caller and
// on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "door/hostdata/records.h"
#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::HostDir;
using replytest::Reply;

// (The screen model wraps at 80 columns: the lines' first parts are matched.)
const char limit_text[] =
    "This reply packet holds more than 2,000 messages; the rest was not imported.";
// At exactly 80 characters this fills one row of the screen model when printed from the first
// column. A longer text would be broken by the wrap, and find() on the screen's text would miss
// it.
const char full_text[] =
    "The holding files are full: import stopped. The rest stays for your next upload.";

// Each test gets a scratch host directory and runs the whole directory import in the test's own
// process, so settings, environment and duplicate table are shared with the test body.
class ImportLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        video::con_init(false);
        // Conference 2 asks for the flag bits 0x0006. HostDir clears the caller's record and sets
        // no access flags, so messages to it are refused.
        host.conferences({{"General", 0, 0, 0}, {"Locked", 0, 0x0006, 0}});
        std::filesystem::create_directory(tarc());
    }
    // The variable belongs to the process: a limit left set here would reach the next test.
    void TearDown() override { ::unsetenv("JUX_REPLY_LIMIT"); }
    std::string tarc() const { return host / "tarc1"; }

    struct Run {
        int rc;
        std::string screen, err;
    };
    Run upload(const std::string &name, const std::string &bytes) {
        host.reply("tarc1/" + name, bytes);
        video::con_clear();
        ::testing::internal::CaptureStderr();
        const int rc = replies::import_reply_directory(tarc());
        // Braced initialisers run left to right, and GetCapturedStderr() ends the capture begun
        // above. gtest allows one capture of stderr at a time, so every start needs its end.
        return {rc, video::con_screen_text(), ::testing::internal::GetCapturedStderr()};
    }
    // Message k of a big packet: every seventh one refused for access.
    static std::string packet(int count, int first_id = 1) {
        std::vector<Reply> r;
        for (int k = 0; k < count; ++k) {
            // Ids run on from first_id, so packets can follow one another without clashing:
            // packet(700, 701) holds 701 to 1400. The id is 16 bits wide, so first_id + count - 1
            // must not pass 65,535 if the ids are to differ.
            const uint16_t id = static_cast<uint16_t>(first_id + k);
            r.push_back({.conference = static_cast<uint16_t>(id % 7 == 0 ? 2 : 1),
                         .id_a = id,
                         .id_b = 0x2500,
                         .text = "text of " + std::to_string(id)});
        }
        return replytest::reply_file(r);
    }
    std::size_t entered_with(uint16_t id_b) const {
        const std::string all = host.headers();
        std::size_t n = 0;
        // Starting at 170 steps over the base header, and the bound leaves out a partial record at
        // the end.
        for (std::size_t at = 170; at + 170 <= all.size(); at += 170) {
            hostdata::MessageHeader h;
            all.copy(reinterpret_cast<char *>(h.data()), 170, at);
            n += h.id_b() == id_b;
        }
        return n;
    }

    HostDir host{1};
};

TEST_F(ImportLimits, TheSame2500MessageUploadTwice) {
    const std::string bytes = packet(2500);
    // Of the first 2,000 messages, 285 (every seventh) are refused for access.
    const std::size_t entered = 2000 - 2000 / 7;

    const Run first = upload("BIG.JUX", bytes);
    EXPECT_EQ(first.rc, replies::over_limit);
    EXPECT_NE(first.screen.find(limit_text), std::string::npos) << first.screen;
    EXPECT_NE(first.err.find("BIG.JUX holds more messages than one upload handles (2000"),
              std::string::npos)
        << first.err;
    EXPECT_FALSE(replytest::exists(tarc() + "/BIG.JUX")) << "the reply file is removed";
    EXPECT_EQ(host.message_count(), entered);
    EXPECT_EQ(host.base().high_msg(), entered);
    EXPECT_EQ(host.text_of(host.header(1)), "text of 1");
    // 2000 is no multiple of 7, so that message is the last one entered, as header 1,715. Ids 2001
    // to 2500 are not entered although their reply file is gone.
    EXPECT_EQ(host.text_of(host.header(static_cast<int>(entered))), "text of 2000");
    EXPECT_EQ(replies::dup_table().entry_count(), entered);

    // Again: the 2,000 it handles are the same 2,000, all of them already in.
    const Run second = upload("BIG.JUX", bytes);
    // Duplicates count towards the limit too, so the repeat stops at the same place and does not
    // get as far as message 2,001.
    EXPECT_EQ(second.rc, replies::over_limit);
    EXPECT_NE(second.screen.find(limit_text), std::string::npos) << second.screen;
    EXPECT_NE(second.screen.find("Msg already imported"), std::string::npos) << second.screen;
    EXPECT_EQ(host.message_count(), entered) << "nothing entered twice";
    EXPECT_EQ(entered_with(0x2500), entered);
    EXPECT_FALSE(replytest::exists(tarc() + "/BIG.JUX"));
}

TEST_F(ImportLimits, TheLimitCountsTheWholeUploadAndIsTheSysops) {
    struct Case {
        const char *limit; // JUX_REPLY_LIMIT (nullptr: unset)
        int files, per_file;
        int handled; // messages handled before the limit stops the upload (-1: no stop)
    };
    const Case cases[] = {
        {nullptr, 2, 1000, -1},                          // exactly 2,000 in two files: no stop
        {nullptr, 3, 700, 2000},                         // the third file crosses it
        {"50", 2, 30, 50},       {"5000", 3, 700, 2000}, // never above the table's size
        {"0", 3, 700, 2000},                             // nonsense: the default
        {"many", 3, 700, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.limit ? c.limit : "unset") << ", " << c.files << " x " << c.per_file);
        // Constructing this HostDir points the global settings at its own path, and they go on
        // naming it after it is deleted, so the fixture's host cannot serve an import once the
        // loop has begun. A new directory also keeps message_count() from adding up over the
        // cases.
        HostDir fresh(1);
        fresh.conferences({{"General", 0, 0, 0}});
        std::filesystem::create_directory(fresh / "tarc1");
        if (c.limit)
            ::setenv("JUX_REPLY_LIMIT", c.limit, 1);
        else
            ::unsetenv("JUX_REPLY_LIMIT");
        for (int f = 0; f < c.files; ++f)
            fresh.reply("tarc1/F" + std::to_string(f) + ".JUX",
                        packet(c.per_file, 1 + f * c.per_file));
        video::con_clear();
        ::testing::internal::CaptureStderr();
        const int rc = replies::import_reply_directory(fresh / "tarc1");
        const std::string err = ::testing::internal::GetCapturedStderr();
        const int all = c.files * c.per_file;
        const int handled = c.handled < 0 ? all : c.handled;
        int refused = 0;
        // Counting multiples of 7 from id 1 presumes that F0 is handled before F1. With a limit of
        // 50 over two files of 30, ids 7 to 49 give 7 refusals and 43 entered; starting with F1
        // would give 6 refusals.
        for (int id = 1; id <= handled; ++id)
            refused += id % 7 == 0;
        EXPECT_EQ(fresh.message_count(), static_cast<std::size_t>(handled - refused));
        EXPECT_EQ(rc, c.handled < 0 ? 0 : replies::over_limit) << err;
        EXPECT_EQ(video::con_screen_text().find(limit_text) != std::string::npos, c.handled >= 0);
        // Refused messages are part of this count, unlike message_count().
        EXPECT_EQ(replies::upload_handled(), handled);
    }
}

TEST_F(ImportLimits, FullHoldingFilesStopTheImportAndKeepTheReplyFile) {
    // high_msg 65,534: one message fits, the second does not.
    hostdata::BaseHeader base;
    base.set_high_msg(65534);
    base.set_low_msg(1);
    std::string hdr(reinterpret_cast<const char *>(base.data()), 170);
    // 65,535 records of 170 bytes are the base header and 65,534 message headers, so the file's
    // size agrees with high_msg.
    hdr.resize(170u * 65535u, '\0');
    replytest::write_bytes(host / "HDRH.SYS", hdr);
    replytest::write_bytes(host / "TXTH.SYS", "");

    const std::vector<Reply> file = {{.conference = 1, .id_a = 1, .text = "fits"},
                                     {.conference = 1, .id_a = 2, .text = "does not"},
                                     {.conference = 1, .id_a = 3, .text = "nor this"}};
    const Run r = upload("A.JUX", replytest::reply_file(file));
    EXPECT_EQ(r.rc, replies::holding_full);
    EXPECT_NE(r.screen.find(full_text), std::string::npos) << r.screen;
    EXPECT_NE(r.err.find("the holding files are full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("65,535 messages"), std::string::npos) << r.err;
    EXPECT_TRUE(replytest::exists(tarc() + "/A.JUX")) << "the rest stays for the next upload";
    EXPECT_EQ(host.base().high_msg(), 65535);
    EXPECT_EQ(host.message_count(), 65535u) << "no record past the last counted";
    EXPECT_EQ(host.text_of(host.header(65535)), "fits");

    // The host took the messages: the next upload enters the rest, the first not again.
    replytest::write_bytes(host / "HDRH.SYS", "");
    // Message 1 is a duplicate now because the table kept its id although the first import stopped
    // early. Messages 2 and 3 were not recorded then, so they become headers 1 and 2.
    const Run again = upload("A.JUX", replytest::reply_file(file));
    EXPECT_EQ(again.rc, 0) << again.err;
    ASSERT_EQ(host.message_count(), 2u);
    EXPECT_EQ(host.text_of(host.header(1)), "does not");
    EXPECT_EQ(host.text_of(host.header(2)), "nor this");
}

TEST_F(ImportLimits, TextFileAtTwoGigabytesIsFull) {
    // A sparse TXTH.SYS 10 bytes short of 2^31 - 1: a 10-byte text fits, an 11-byte one not.
    replytest::write_bytes(host / "HDRH.SYS", std::string(170, '\0'));
    const int fd = ::open((host / "TXTH.SYS").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size to 2,147,483,637 without writing data, so the ten-byte text ends
    // exactly at 2,147,483,647.
    ASSERT_EQ(::ftruncate(fd, 0x7FFFFFFF - 10), 0);
    ::close(fd);
    const Run r = upload(
        "A.JUX", replytest::reply_file({{.conference = 1, .id_a = 1, .text = "ten bytes!"},
                                        {.conference = 1, .id_a = 2, .text = "eleven byte"}}));
    EXPECT_EQ(r.rc, replies::holding_full);
    EXPECT_NE(r.screen.find(full_text), std::string::npos) << r.screen;
    EXPECT_NE(r.err.find("TXTH.SYS would pass 2,147,483,647 bytes"), std::string::npos) << r.err;
    EXPECT_TRUE(replytest::exists(tarc() + "/A.JUX"));
    EXPECT_EQ(host.message_count(), 1u);
    EXPECT_EQ(host.header(1).text_offset(), 0x7FFFFFFFu - 10);
    // The size shows that no byte of the second text was written. text_of() would load all 2 GiB
    // into memory, so offset and size are checked instead.
    EXPECT_EQ(std::filesystem::file_size(host / "TXTH.SYS"), 0x7FFFFFFFu);
    std::filesystem::remove(host / "TXTH.SYS");
}

} // namespace
