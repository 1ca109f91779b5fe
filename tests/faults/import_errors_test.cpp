// What the caller and the sysop are told when an import stops: the caller's line, one
// stderr line naming the file and the reason, and the reply file left for the next
// upload, which then enters the rest once. Also the settling of an intent that a door
// left in the table when it died, case by case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "door/hostdata/message_base.h"
#include "door/replies/replies.h"
#include "platform/dos/files.h"
#include "platform/video/console.h"
#include "tests/faults/holding_check.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::HostDir;
using replytest::Reply;

// (The screen model wraps the line at 80 columns: its first part is matched.)
const char stopped[] =
    "Error writing the holding files: import stopped. The rest stays for your next up";

// The path behind a descriptor, to fail the calls on one file only.
std::string path_of(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string g_target; // the name whose calls fail
int g_errno = 0;
int g_pass = 0; // calls on it that pass before they fail

bool on_target(int fd) {
    const std::string p = path_of(fd);
    return p.size() >= g_target.size() &&
           p.compare(p.size() - g_target.size(), g_target.size(), g_target) == 0 && g_pass-- <= 0;
}
long failing_pwrite(int fd, const void *b, std::size_t n, int64_t o) {
    if (on_target(fd)) {
        errno = g_errno;
        return -1;
    }
    return dos::real_system_calls().pwrite(fd, b, n, o);
}
long failing_read(int fd, void *b, std::size_t n) {
    if (on_target(fd)) {
        errno = g_errno;
        return -1;
    }
    return dos::real_system_calls().read(fd, b, n);
}

class ImportErrors : public ::testing::Test {
  protected:
    void SetUp() override {
        video::con_init(false);
        host.conferences({{"General", 0, 0, 0}});
        std::filesystem::create_directory(tarc());
    }
    void TearDown() override { dos::set_system_calls(nullptr); }
    std::string tarc() const { return host / "tarc1"; }
    std::vector<Reply> packet() const {
        std::vector<Reply> r;
        for (uint16_t id : {1, 2, 3, 4})
            r.push_back({.conference = 1, .id_a = id, .text = faults::text_for(id)});
        return r;
    }
    struct Run {
        int rc;
        std::string screen, err;
    };
    Run import() {
        video::con_clear();
        ::testing::internal::CaptureStderr();
        const int rc = replies::import_reply_directory(tarc());
        dos::set_system_calls(nullptr);
        return {rc, video::con_screen_text(), ::testing::internal::GetCapturedStderr()};
    }

    HostDir host{1};
};

TEST_F(ImportErrors, AFailureStopsTheImportAndTheRestComesWithTheNextUpload) {
    struct Case {
        const char *what;
        std::string target; // the file whose calls fail
        bool reads;         // its reads fail, else its positioned writes
        int error_number, passing;
        std::size_t entered; // messages in before the stop
        const char *stderr_names;
    };
    // The messages of a reply file go in as one group: its texts in one write, its headers
    // in one, then the base header that counts them (HDRH.SYS's first write is the new
    // file's base header).
    const Case cases[] = {
        {"disk full on the texts", "TXTH.SYS", false, ENOSPC, 0, 0,
         "TXTH.SYS: No space left on device"},
        {"I/O error on the headers", "HDRH.SYS", false, EIO, 1, 0, "HDRH.SYS: Input/output error"},
        {"I/O error on the commit", "HDRH.SYS", false, EIO, 2, 0, "HDRH.SYS: Input/output error"},
        {"read error in the reply file", "A.JUX", true, EIO, 0, 0, "A.JUX: Input/output error"},
        {"the table cannot take the intent", "DUPS_JUX.001", false, EIO, 0, 0,
         "DUPS_JUX.001: Input/output error"},
        // The group is in when its identities cannot be recorded: the intent tells the next load.
        {"the table cannot take the identities", "DUPS_JUX.001", false, ENOSPC, 1, 4,
         "DUPS_JUX.001: No space left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *f : {"HDRH.SYS", "TXTH.SYS", "DUPS_JUX.001"})
            std::filesystem::remove(host / f);
        host.reply("tarc1/A.JUX", replytest::reply_file(packet()));
        g_target = "/" + c.target;
        g_errno = c.error_number;
        g_pass = c.passing;
        dos::SystemCalls calls = dos::real_system_calls();
        if (c.reads)
            calls.read = failing_read;
        else
            calls.pwrite = failing_pwrite;
        dos::set_system_calls(&calls);
        const Run r = import();
        EXPECT_NE(r.rc, 0);
        EXPECT_NE(r.screen.find(stopped), std::string::npos) << r.screen;
        EXPECT_NE(r.err.find(c.stderr_names), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_TRUE(replytest::exists(host / "tarc1/A.JUX")) << "the reply file stays";
        const faults::Holding h = faults::read_holding(host);
        EXPECT_EQ(h.base.high_msg(), c.entered);
        faults::expect_table_within(host, h);

        const Run again = import();
        EXPECT_EQ(again.rc, 0) << again.err;
        EXPECT_EQ(again.screen.find(stopped), std::string::npos);
        faults::expect_each_once(faults::read_holding(host), {1, 2, 3, 4});
        faults::expect_table_holds_once(host, {1, 2, 3, 4});
        EXPECT_FALSE(replytest::exists(host / "tarc1/A.JUX"));
    }
}

TEST_F(ImportErrors, ATableThatCannotBeWrittenEntersNothing) {
    // A directory where the table should be: nothing can be recorded, so nothing goes in.
    std::filesystem::create_directory(host / "DUPS_JUX.001");
    host.reply("tarc1/A.JUX", replytest::reply_file(packet()));
    const Run r = import();
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.screen.find(stopped), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("Importing To"), std::string::npos) << r.screen;
    EXPECT_NE(r.err.find("DUPS_JUX.001"), std::string::npos) << r.err;
    EXPECT_FALSE(replytest::exists(host / "HDRH.SYS"));
    EXPECT_TRUE(replytest::exists(host / "tarc1/A.JUX"));
}

// The intent a door leaves in slot 2,001 when it dies mid-group, settled at the next load
// against what HDRH.SYS holds and counts at the numbers it names.
TEST(DupIntent, SettledAgainstTheHoldingFiles) {
    struct Case {
        const char *what;
        uint32_t records;    // message records in HDRH.SYS (1 recorded earlier, then 2 and 3)
        uint16_t high;       // what high_msg counts
        bool ring_written;   // the door died after writing the group's ring slots
        bool counts_written; // ... and slot 0
        uint16_t check_of;   // id_a of the group's first message the check word was made from
        bool recorded;       // messages 2 and 3 count as recorded after the load
    };
    const Case cases[] = {
        {"died before the headers", 1, 1, false, false, 2, false},
        {"died before the commit", 3, 1, false, false, 2, false},
        {"died after the commit", 3, 3, false, false, 2, true},
        {"died after the ring slots", 3, 3, true, false, 2, true},
        {"died after the counts", 3, 3, true, true, 2, true},
        {"another node's group at those numbers", 3, 3, false, false, 77, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostDir host(1);
        hostdata::BaseHeader base;
        base.set_high_msg(c.high);
        base.set_low_msg(1);
        std::string headers(reinterpret_cast<const char *>(base.data()), 170), texts;
        for (uint16_t id = 1; id <= c.records; ++id) {
            hostdata::MessageHeader m;
            m.set_id_a(id);
            const std::string t = faults::text_for(id);
            m.set_text_offset(static_cast<uint32_t>(texts.size()));
            m.set_text_length(static_cast<int32_t>(t.size()));
            headers.append(reinterpret_cast<const char *>(m.data()), 170);
            texts += t;
        }
        replytest::write_bytes(host / "HDRH.SYS", headers);
        replytest::write_bytes(host / "TXTH.SYS", texts);

        // The table as the door left it: message 1 recorded, the intent for 2 and 3.
        ASSERT_EQ(replies::load_dup_table(), 0);
        ASSERT_EQ(replies::record_message(1, 0, 0), 0);
        ASSERT_EQ(replies::note_group(2, {{c.check_of, 0, 0}, {3, 0, 0}}), 0);
        replies::DupTable &t = replies::dup_table();
        if (c.ring_written) {
            t.set_word(2, 0, 2);
            t.set_word(3, 0, 3);
        }
        if (c.counts_written) {
            t.set_last_slot(3);
            t.set_entry_count(3);
        }
        const replies::DupTable left = t;
        ASSERT_EQ(replies::save_dup_table(), 0);
        replytest::write_bytes(host / "DUPS_JUX.001",
                               std::string(reinterpret_cast<const char *>(left.data()), left.size));

        ASSERT_EQ(replies::load_dup_table(), 0);
        EXPECT_EQ(replies::is_new_message(2, 0, 0), c.recorded ? 0 : 1);
        EXPECT_EQ(replies::is_new_message(3, 0, 0), c.recorded ? 0 : 1);
        EXPECT_EQ(replies::is_new_message(1, 0, 0), 0);
        EXPECT_EQ(replies::dup_table().entry_count(), c.recorded ? 3 : 1) << "recorded once";
        EXPECT_EQ(replies::dup_table().intent_first(), 0u);
        ASSERT_EQ(replies::save_dup_table(), 0);
        const replies::DupTable on_disk = faults::read_table(host);
        EXPECT_EQ(on_disk.bytes, replies::dup_table().bytes) << "settled on disk too";
    }
}

} // namespace
