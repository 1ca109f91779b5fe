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
const char stopped[] = "Error writing the holding files: import stopped. The rest stays for your next up";

// The path behind a descriptor, to fail the calls on one file only.
std::string path_of(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string g_target;   // the name whose calls fail
int g_errno = 0;
int g_pass = 0;         // calls on it that pass before they fail

bool on_target(int fd) {
    const std::string p = path_of(fd);
    return p.size() >= g_target.size() && p.compare(p.size() - g_target.size(), g_target.size(), g_target) == 0 &&
           g_pass-- <= 0;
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
        for (uint16_t id : {1, 2, 3, 4}) r.push_back({.conference = 1, .id_a = id, .text = faults::text_for(id)});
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
        std::string target;   // the file whose calls fail
        bool reads;           // its reads fail, else its positioned writes
        int error_number, passing;
        std::size_t entered;  // messages in before the stop
        const char *stderr_names;
    };
    const Case cases[] = {
        {"disk full on the second text", "TXTH.SYS", false, ENOSPC, 1, 1, "TXTH.SYS: No space left on device"},
        {"I/O error on the third header", "HDRH.SYS", false, EIO, 5, 2, "HDRH.SYS: Input/output error"},
        {"read error in the reply file", "A.JUX", true, EIO, 0, 0, "A.JUX: Input/output error"},
        {"the table cannot take the first intent", "DUPS_JUX.001", false, EIO, 0, 0, "DUPS_JUX.001: Input/output error"},
        // Message 2 is in when its identity cannot be recorded: the intent tells the next load.
        {"the table cannot take the second identity", "DUPS_JUX.001", false, ENOSPC, 5, 2, "DUPS_JUX.001: No space left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *f : {"HDRH.SYS", "TXTH.SYS", "DUPS_JUX.001"}) std::filesystem::remove(host / f);
        host.reply("tarc1/A.JUX", replytest::reply_file(packet()));
        g_target = "/" + c.target;
        g_errno = c.error_number;
        g_pass = c.passing;
        dos::SystemCalls calls = dos::real_system_calls();
        if (c.reads) calls.read = failing_read;
        else calls.pwrite = failing_pwrite;
        dos::set_system_calls(&calls);
        const Run r = import();
        EXPECT_NE(r.rc, 0);
        EXPECT_NE(r.screen.find(stopped), std::string::npos) << r.screen;
        EXPECT_NE(r.err.find(c.stderr_names), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        EXPECT_TRUE(replytest::exists(host / "tarc1/A.JUX")) << "the reply file stays";
        const faults::Holding h = faults::read_holding(host);
        EXPECT_EQ(h.records.size(), c.entered);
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

// The intent a door leaves in slot 2,001 when it dies mid-message, settled at the next
// load against what HDRH.SYS holds at the offset it names.
TEST(DupIntent, SettledAgainstTheHoldingFiles) {
    struct Case {
        const char *what;
        bool header_there;     // message 2's header record is complete at the intent's offset
        bool ring_written;     // the door died after writing the ring slot
        bool counts_written;   // ... and slot 0
        uint16_t check_of;     // identity the check word was made from
        bool recorded;         // message 2 counts as recorded after the load
    };
    const Case cases[] = {
        {"died before the header", false, false, false, 2, false},
        {"died after the header", true, false, false, 2, true},
        {"died after the ring slot", true, true, false, 2, true},
        {"died after the counts", true, true, true, 2, true},
        {"another node's header at the offset", true, false, false, 77, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostDir host(1);
        // Holding files with message 1 (and message 2 when its header got there).
        hostdata::HoldingWriter w;
        ASSERT_EQ(w.open(), 0);
        auto add = [&](uint16_t id) {
            hostdata::MessageHeader m;
            m.set_id_a(id);
            const std::string t = faults::text_for(id);
            m.set_text_length(static_cast<int32_t>(t.size()));
            return w.append(m, reinterpret_cast<const uint8_t *>(t.data()));
        };
        ASSERT_EQ(add(1), 0);
        const uint32_t offset = w.next_header_offset();
        if (c.header_there) {
            ASSERT_EQ(add(2), 0);
        }
        ASSERT_EQ(w.close(), 0);

        // The table as the door left it: message 1 recorded, the intent for message 2.
        ASSERT_EQ(replies::load_dup_table(), 0);
        ASSERT_EQ(replies::record_message(1, 0, 0), 0);
        ASSERT_EQ(replies::note_intent(c.check_of, 0, 0, offset), 0);
        replies::DupTable &t = replies::dup_table();
        if (c.ring_written) t.set_word(2, 0, 2);
        if (c.counts_written) {
            t.set_last_slot(2);
            t.set_entry_count(2);
        }
        const replies::DupTable left = t;
        ASSERT_EQ(replies::save_dup_table(), 0);
        replytest::write_bytes(host / "DUPS_JUX.001", std::string(reinterpret_cast<const char *>(left.data()), left.size));

        ASSERT_EQ(replies::load_dup_table(), 0);
        EXPECT_EQ(replies::is_new_message(2, 0, 0), c.recorded ? 0 : 1);
        EXPECT_EQ(replies::is_new_message(1, 0, 0), 0);
        EXPECT_EQ(replies::dup_table().entry_count(), c.recorded ? 2 : 1);
        EXPECT_EQ(replies::dup_table().intent_offset(), 0u);
        ASSERT_EQ(replies::save_dup_table(), 0);
        const replies::DupTable on_disk = faults::read_table(host);
        EXPECT_EQ(on_disk.bytes, replies::dup_table().bytes) << "settled on disk too";
    }
}

} // namespace
