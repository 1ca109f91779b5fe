// What juxdoor says before a call begins: --help and --version, and the start-up error
// lines, each quoting what was typed and saying what is accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

TEST(Startup, HelpAndVersionTouchNothing) {
    struct Case {
        std::string arg, first_line;
    } cases[] = {
        {"--help", "usage: juxdoor /N node /P port /B speed\n"},
        {"--version", "juxdoor 8.00\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        HostFixture fx;
        fx.standard();
        const auto node_before = HostFixture::list_dir(fx.node_dir());
        const auto host_before = HostFixture::list_dir(fx.host_dir());
        DoorOptions o;
        o.args = {"/N", "1", "/P", "1", "/B", "2400", c.arg};
        o.env = {"JUXLOG=" + fx.root() + "/call.log"};
        Door door(fx, o);
        EXPECT_EQ(door.wait_exit(), 0);
        door.settle(100, 2000);         // what the door wrote last is collected
        EXPECT_EQ(door.received(), ""); // the line was never opened
        EXPECT_EQ(door.stdout_text().rfind(c.first_line, 0), 0u) << door.stdout_text();
        EXPECT_EQ(door.stderr_text(), "");
        EXPECT_EQ(HostFixture::list_dir(fx.node_dir()), node_before);
        EXPECT_EQ(HostFixture::list_dir(fx.host_dir()), host_before); // the lock stays too
        EXPECT_FALSE(HostFixture::exists(fx.root() + "/call.log"));
    }
    // The help names every switch, line kind and variable a sysop sets.
    HostFixture fx;
    DoorOptions o;
    o.args = {"--help"};
    o.host_env = false;
    Door door(fx, o);
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(100, 2000);
    const std::string help = door.stdout_text();
    for (const char *word : {"/N", "/P", "/B", "stdio", "fd:N", "telnet:N", "none", "VANTOR", "TXT",
                             "HDR", "COM1", "COMSPEC", "JUXLINE", "JUXLOG", "JUX_UNZIP_LIMIT_BYTES",
                             "JUX_UNZIP_LIMIT_ENTRIES", "JUX_REPLY_LIMIT", "JUX_SYNC", "JUXDOSEMU"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(Startup, ErrorLinesQuoteWhatWasTyped) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string vantor; // "" : the fixture's host directory
        std::string line;
    } cases[] = {
        {{"/N", "1", "/P", "1", "/B", "99999"},
         {},
         "",
         "juxdoor: speed refused: /B 99999 is above 32767; COM1=99999 gives that speed "
         "(115200 at most)\n"},
        {{"/N", "1", "/P", "1"},
         {},
         "",
         "juxdoor: speed refused: no /B given; /B takes 1 to 32767 bits per second; higher "
         "speeds (up to 115200) through COM1=<speed>\n"},
        {{"/N", "1", "/P", "2", "/B", "0"},
         {},
         "",
         "juxdoor: speed refused: /B 0; /B takes 1 to 32767 bits per second; higher speeds "
         "(up to 115200) through COM2=<speed>\n"},
        {{"/N1", "/P1", "/B19200"},
         {},
         "",
         "juxdoor: port number out of range: /P1 /B19200 gives COM0; /P takes 1 to 8; the "
         "value is the next argument: /P 1, not /P1\n"},
        {{"/N", "1", "/P", "1", "/B19200"},
         {},
         "",
         "juxdoor: speed refused: /B19200 without a value; /B takes 1 to 32767 bits per "
         "second; higher speeds (up to 115200) through COM1=<speed>; the value is the next "
         "argument: /B 19200, not /B19200\n"},
        {{"/N", "1", "/P", "1", "/B", "2400"},
         {"COM1=999999"},
         "",
         "juxdoor: speed refused: COM1=999999; a locked speed takes 1 to 115200 bits per "
         "second\n"},
        {{"/N", "1", "/P", "9", "/B", "2400"},
         {},
         "",
         "juxdoor: port number out of range: /P 9 gives COM9; /P takes 1 to 8\n"},
        {{"/N", "1", "/P", "1", "/B", "2400"},
         {},
         "/nonexist",
         "juxdoor: VANTOR names /nonexist, which is not a directory (it does not exist)\n"},
        // the message bases' directories too: a download would find nothing, unexplained
        {{"/N", "1", "/P", "1", "/B", "2400"},
         {"TXT=/nonexist/msgs"},
         "",
         "juxdoor: TXT names /nonexist/msgs, which is not a directory (it does not exist)\n"},
        {{"/N", "1", "/P", "1", "/B", "2400"},
         {"HDR=/etc/passwd"},
         "",
         "juxdoor: HDR names /etc/passwd, which is not a directory\n"},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label + c.vantor);
        HostFixture fx;
        fx.standard();
        DoorOptions o;
        o.args = c.args;
        o.env = c.env;
        for (const auto &e : c.env)
            o.omit_env.push_back(e.substr(0, e.find('='))); // in place of the fixture's
        o.env.push_back("JUXLOG=" + fx.root() + "/call.log");
        if (!c.vantor.empty()) {
            o.omit_env = {"VANTOR"};
            o.env.push_back("VANTOR=" + c.vantor);
        }
        Door door(fx, o);
        EXPECT_EQ(door.wait_exit(), 0);
        door.settle(100, 2000); // what the door wrote last is collected
        EXPECT_EQ(door.stderr_text(), c.line);
        EXPECT_TRUE(HostFixture::exists(fx.lock_path())); // before the port: no trace
        // The same line reaches the call log, and the log says the call never began.
        const auto log = HostFixture::read_file(fx.root() + "/call.log");
        const std::string text(log.begin(), log.end());
        const std::string reason = c.line.substr(9, c.line.size() - 10);
        EXPECT_NE(text.find(" -: error: " + reason + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" -: call end: start-up failed\n"), std::string::npos) << text;
    }
}

// A locked rate makes /B unneeded, as the README says for speeds above 32767.
TEST(Startup, LockedRateNeedsNoSpeedSwitch) {
    HostFixture fx;
    fx.standard();
    DoorOptions o;
    o.args = {"/N", "1", "/P", "1"};
    o.env = {"COM1=115200"};
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for("JUX MENU [")) << door.stderr_text();
    door.type("q");
    EXPECT_EQ(door.wait_exit(), 0);
    door.settle(100, 2000);
    EXPECT_EQ(door.stderr_text(), "");
}

} // namespace
