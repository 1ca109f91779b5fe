// The demo command end to end: scripts/demo on a terminal, in local mode, as a newcomer
// uses it: D downloads into downloads/, U imports the sample replies, Q returns.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "door/hostdata/records.h"
#include "tests/e2e/harness.h"

namespace {

// The sysop's terminal shows colours: compare its text without the escape sequences.
std::string plain(const std::string &out) {
    std::string t;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
            i += 2;
            while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7e))
                ++i;
        } else if (out[i] != '\r') {
            t += out[i];
        }
    }
    return t;
}

// Waits until `text` shows on the local screen at or after byte `from` of the plain text.
::testing::AssertionResult shows(e2e::Door &door, const std::string &text, std::size_t &from,
                                 int timeout_ms = 60000) {
    for (int waited = 0;; waited += 50) {
        std::string t = plain(door.local_output());
        std::size_t at = t.find(text, from);
        if (at != std::string::npos) {
            from = at + text.size();
            return ::testing::AssertionSuccess();
        }
        if (waited >= timeout_ms || !door.running())
            return ::testing::AssertionFailure()
                   << "not shown: \"" << text << "\"; screen so far:\n"
                   << t.substr(from);
        door.wait_local("\x01never", 50); // a short pause while the reader thread collects
    }
}

// ./scripts/demo on the sysop's terminal, making its host directory at `demo`.
e2e::DoorOptions demo_options(const std::string &demo) {
    e2e::DoorOptions opt;
    opt.program = std::string(JUX_SOURCE_DIR) + "/scripts/demo";
    opt.args = {};
    opt.line = e2e::Line::none;
    opt.host_env = false;
    opt.sysop_terminal = true;
    opt.env = {"JUX_BUILD=" JUX_BUILD_DIR, "JUX_DEMO_DIR=" + demo, "JUX_DEMO_NO_BUILD=1"};
    return opt;
}

TEST(Demo, DownloadUploadAndQuitInLocalMode) {
    e2e::HostFixture fx; // only its temporary root is used
    const std::string demo = fx.root() + "/demo";
    const e2e::DoorOptions opt = demo_options(demo);
    e2e::Door door(fx, opt);

    std::size_t at = 0;
    ASSERT_TRUE(shows(door, "JUX MENU [D U G H Q]: ", at));
    door.type_local("d");
    ASSERT_TRUE(shows(door, "]oodbye when done? ", at, 60000));
    door.type_local("y");
    ASSERT_TRUE(shows(door, "Press [RETURN] to continue...", at, 60000));
    door.type_local("\r");
    ASSERT_TRUE(shows(door, "JUX MENU [D U G H Q]: ", at, 20000));
    EXPECT_TRUE(e2e::HostFixture::exists(demo + "/downloads/OFF001.ZIP"));
    EXPECT_FALSE(e2e::HostFixture::exists(demo + "/node1/OFF001.ZIP"));

    // The pointers moved after the successful copy: Main Board holds 120 messages.
    auto user = e2e::HostFixture::read_file(demo + "/node1/user1.qbs");
    ASSERT_EQ(user.size(), 452u);
    hostdata::UserRecord rec;
    std::copy(user.begin(), user.end(), rec.bytes.begin());
    EXPECT_EQ(rec.last_read(1), 120);

    door.type_local("u");
    // In local mode the sysop places the archive by hand: the receive is not needed.
    ASSERT_TRUE(shows(door, "Press [RETURN] to continue...", at, 60000));
    door.type_local("\r");
    ASSERT_TRUE(shows(door, "Importing To Linux Talk", at, 60000));
    std::string shown = plain(door.local_output());
    EXPECT_NE(shown.find("Importing To Main Board"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Skipping, you don't have access"), std::string::npos);
    ASSERT_TRUE(shows(door, "Press [RETURN] to continue...", at, 20000));
    door.type_local("\r");

    auto hdrh = e2e::HostFixture::read_file(demo + "/msgs/HDRH.SYS");
    EXPECT_EQ(hdrh.size(), 3u * 170u);
    EXPECT_TRUE(e2e::HostFixture::exists(demo + "/tarc1/READ.ME"));
    EXPECT_EQ(e2e::HostFixture::read_file(demo + "/DUPS_JUX.001").size(), 12012u);

    ASSERT_TRUE(shows(door, "JUX MENU [D U G H Q]: ", at, 20000));
    door.type_local("q");
    EXPECT_EQ(door.wait_exit(20000), 0);

    // The README turns the call log on for the demo.
    const auto log = e2e::HostFixture::read_file(demo + "/juxdoor.log");
    const std::string text(log.begin(), log.end());
    EXPECT_NE(text.find(" node 1 Demo Caller: call start: line none (COM1 2400N81), 2400 bps, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" node 1 Demo Caller: upload: DEMO.JUX: 2 entered, 1 refused for access, "
                        "0 duplicates\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" node 1 Demo Caller: call end: Q (back to the BBS)\n"), std::string::npos)
        << text;
}

// A second run starts from a fresh demo: the sample replies are entered again, not
// "already imported", and the old log is gone with the old directory.
TEST(Demo, EveryRunStartsFresh) {
    e2e::HostFixture fx;
    const std::string demo = fx.root() + "/demo";
    const e2e::DoorOptions opt = demo_options(demo);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        e2e::Door door(fx, opt);
        std::size_t at = 0;
        ASSERT_TRUE(shows(door, "JUX MENU [D U G H Q]: ", at));
        door.type_local("u");
        ASSERT_TRUE(shows(door, "Press [RETURN] to continue...", at, 60000));
        door.type_local("\r");
        ASSERT_TRUE(shows(door, "Importing To Linux Talk", at, 60000));
        const std::string shown = plain(door.local_output());
        EXPECT_EQ(shown.find("already imported"), std::string::npos) << shown;
        ASSERT_TRUE(shows(door, "Press [RETURN] to continue...", at, 20000));
        door.type_local("\r");
        ASSERT_TRUE(shows(door, "JUX MENU [D U G H Q]: ", at, 20000));
        door.type_local("q");
        EXPECT_EQ(door.wait_exit(20000), 0);
        // A base header and the two replies the demo caller may post.
        EXPECT_EQ(e2e::HostFixture::read_file(demo + "/msgs/HDRH.SYS").size(), 3u * 170u);
        const auto log = e2e::HostFixture::read_file(demo + "/juxdoor.log");
        const std::string text(log.begin(), log.end());
        EXPECT_EQ(text.find("call start"), text.rfind("call start")) << text; // one call only
    }
}

// A directory that make-demo did not make is never removed.
TEST(Demo, LeavesADirectoryItDidNotMake) {
    e2e::HostFixture fx;
    const std::string dir = fx.root() + "/bbs";
    ASSERT_EQ(
        std::system(("mkdir -p '" + dir + "' && echo mine > '" + dir + "/msgboard.qbs'").c_str()),
        0);
    const std::string cmd = "JUX_BUILD=" JUX_BUILD_DIR " JUX_DEMO_DIR='" + dir +
                            "' JUX_DEMO_NO_BUILD=1 " JUX_SOURCE_DIR
                            "/scripts/demo </dev/null >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_TRUE(e2e::HostFixture::exists(dir + "/msgboard.qbs"));
    EXPECT_FALSE(e2e::HostFixture::exists(dir + "/sysinfo.qbs"));
}

} // namespace
