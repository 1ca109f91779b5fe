// The host's maintenance under an emulator and a door importing replies into the holding
// files: the door waits for a maintenance run that holds them, and while the door appends,
// the maintenance run cannot open them to write.
#include "door/hostdata/message_base.h"
#include "door/replies/replies.h"
#include "emulator_models.h"
#include "platform/video/console.h"
#include "share_fixture.h"
#include "tests/replies/reply_files.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::string listing_of(const std::string &dir) {
    std::string names;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        names += e.path().string() + "\n";
    return names;
}

using model::Access;
using model::Kind;
using model::ModelProcess;
using model::Share;

// What the maintenance run tries while the door is between two writes of its append.
ModelProcess *maintenance = nullptr;
std::string holding_dir;
int refused_writes = 0, granted_reads = 0;

void try_maintenance(int step) {
    if (step != 1 || !maintenance)
        return;
    for (const char *name : {"HDRH.SYS", "TXTH.SYS"}) {
        int h = maintenance->open(holding_dir + "/" + name, Access::read_write, Share::deny_write);
        if (h < 0)
            ++refused_writes;
        else
            maintenance->close(h);
        h = maintenance->open(holding_dir + "/" + name, Access::read_only, Share::deny_none);
        if (h >= 0) {
            ++granted_reads;
            maintenance->close(h);
        }
    }
}

class ShareImportTest : public share_test::ShareTest {
  protected:
    void TearDown() override {
        hostdata::set_holding_step_hook(nullptr);
        maintenance = nullptr;
        ::unsetenv("JUXDOSEMU");
        ShareTest::TearDown();
    }
};

TEST_F(ShareImportTest, DoorAndHostMaintenanceTakeTurnsAtTheHoldingFiles) {
    for (Kind kind : {Kind::dosbox, Kind::dosemu}) {
        SCOPED_TRACE(kind == Kind::dosbox ? "DOSBox-X" : "dosemu2");
        replytest::HostDir host(1);
        host.conferences({{"General", 0, 0, 0}});
        video::con_init(false);
        replytest::write_bytes(host / "HDRH.SYS", "");
        replytest::write_bytes(host / "TXTH.SYS", "");
        const std::string lock_dir = host / "dosemu2_lock";
        if (kind == Kind::dosemu)
            ::setenv("JUXDOSEMU", lock_dir.c_str(), 1);
        else
            ::unsetenv("JUXDOSEMU");
        const std::string reply = host.reply(
            "R.JUX", replytest::reply_file({{.conference = 1, .id_a = 1, .text = "beside DOS"}}));

        ModelProcess dos(kind, lock_dir);
        int held = dos.open(host / "HDRH.SYS", Access::read_write, Share::deny_write);
        ASSERT_GE(held, 0);

        // The door meets the maintenance run's hold; the run ends at the door's third try.
        int header_opens = 0;
        share_test::on_open = [&](const char *path) {
            if (std::string(path) == host / "HDRH.SYS" && ++header_opens == 3)
                dos.close(held);
        };
        maintenance = &dos;
        holding_dir = host.path();
        refused_writes = granted_reads = 0;
        hostdata::set_holding_step_hook(try_maintenance);
        replies::load_dup_table();
        replies::process_reply_file(reply);
        replies::save_dup_table(); // the upload's end: the duplicate table is let go too
        hostdata::set_holding_step_hook(nullptr);
        share_test::on_open = nullptr;

        EXPECT_GE(header_opens, 3);
        EXPECT_EQ(host.message_count(), 1u);
        EXPECT_EQ(host.text_of(host.header(1)), "beside DOS");
        EXPECT_EQ(refused_writes, 2); // neither holding file, while the door appends
        EXPECT_EQ(granted_reads, 2);

        // The door is done: the maintenance run gets its turn, in any open mode.
        for (Access a : {Access::read_only, Access::write_only, Access::read_write})
            for (Share s : {Share::compat, Share::deny_all, Share::deny_write, Share::deny_read,
                            Share::deny_none})
                for (const char *file : {"HDRH.SYS", "TXTH.SYS"}) {
                    SCOPED_TRACE(std::string(file) + " " + model::name(a) + " " + model::name(s));
                    held = dos.open(host / file, a, s);
                    EXPECT_GE(held, 0);
                    if (held >= 0)
                        dos.close(held);
                }
        if (kind == Kind::dosemu) {
            EXPECT_TRUE(std::filesystem::is_empty(lock_dir))
                << listing_of(lock_dir); // nothing of the door's is left
        }
    }
}

} // namespace
