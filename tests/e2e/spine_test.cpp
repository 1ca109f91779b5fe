// The real juxdoor from start-up to its end: the menus as the caller receives them, the
// menu keys, the ways a call ends, the early ends, and the three kinds of caller's line.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using e2e::Line;

// The three rows of the product word, as the banner draws them in code page 437.
const std::string row1 = "\xCD\xCD\xCD\xCD\xCD\xCD\xBB \xBA   \xBA \xC8\xBB \xC9\xBC";
const std::string row2 = "    \xBA \xBA   \xBA   \xCE";
const std::string row3 = "\xC8\xCD\xCD\xCD\xBC \xC8\xCD\xCD\xCD\xBC \xC9\xBC \xC8\xBB";

const std::string colour_prompt = "\033[1;33mJUX MENU [\033[37mD U G H Q\033[33m]: \033[0m";
const std::string plain_prompt = "JUX MENU [D U G H Q]: ";
const std::string ansi_clear = "\033[H\033[2J";

std::string colour_menu(int minutes) {
    return ansi_clear + "\033[13C\033[0;1;33m" + row1 + "\r\n" + "\033[31mWelcome to...  \033[33m" +
           row2 + "\r\n" + "\033[15C" + row3 + "\033[5C\033[37m8.00\r\n\r\n" +
           "   \033[36mThe JUX-Compatible Mail Door\r\n" + "   for Vantor SE\r\n\r\n" +
           "\033[33mCompile Date: \033[36m03-14-92 \033[33mat \033[36m03:01am\r\n\r\n" +
           "\033[33mCommands: [\033[37mD\033[33m]ownload JUX packet\r\n" +
           "\033[10C[\033[37mU\033[33m]pload JUX packet\r\n" +
           "\033[10C[\033[37mG\033[33m]et NEW JUX Configuration file\r\n" +
           "\033[10C[\033[37mH\033[33m]ang up, good bye\r\n" +
           "\033[10C[\033[37mQ\033[33m]uit back to BBS\r\n\r\n" +
           "\033[0;32mTime remaining \033[0;1;37m" + std::to_string(minutes) +
           " \033[0;32mminutes\033[0m\r\n\r\n" + colour_prompt;
}

std::string plain_menu(int minutes, int blank_lines) {
    std::string clear;
    for (int i = 0; i < blank_lines; ++i)
        clear += "\r\n";
    return clear + "             " + row1 + "\r\n" + "Welcome to...  " + row2 + "\r\n" +
           "               " + row3 + "     8.00\r\n\r\n" + "   The JUX-Compatible Mail Door\r\n" +
           "   for Vantor SE\r\n\r\n" + "Compile Date: 03-14-92 at 03:01am\r\n\r\n" +
           "Commands: [D]ownload JUX packet\r\n" + "          [U]pload JUX packet\r\n" +
           "          [G]et NEW JUX Configuration file\r\n" + "          [H]ang up, good bye\r\n" +
           "          [Q]uit back to BBS\r\n\r\n" + "Time remaining " + std::to_string(minutes) +
           " minutes\r\n\r\n" + plain_prompt;
}

// A deadline 60.5 minutes ahead shows 60 minutes for the first half minute of the call.
e2e::Node node_with_an_hour() {
    e2e::Node n;
    n.call_deadline = e2e::call_clock_in_minutes(60) + 3000;
    return n;
}

class Spine : public ::testing::Test {
  protected:
    HostFixture fx;
    void SetUp() override { fx.standard(e2e::User{}, node_with_an_hour()); }
    DoorOptions on(Line line) {
        DoorOptions o;
        o.line = line;
        return o;
    }
    // The sysop plays the caller: a node in local mode, no line, the sysop's terminal.
    DoorOptions local_mode() {
        e2e::Node local = node_with_an_hour();
        local.local_mode = 1;
        fx.write_node(local);
        DoorOptions o;
        o.line = Line::none;
        o.sysop_terminal = true;
        return o;
    }
    // The call ended through the exit path: status 0 and the node's lock file gone.
    void expect_exit_path(Door &door) {
        EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
        EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    }
};

TEST_F(Spine, ColourMenuByteForByte) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    EXPECT_EQ(e2e::printable(door.received()), e2e::printable(colour_menu(60)));
}

TEST_F(Spine, PlainMenuByteForByte) {
    e2e::User plain;
    plain.colour = false;
    plain.clear_method = 0; // blank lines: 26 for a 25-line screen
    fx.write_user(plain);
    Door door(fx);
    ASSERT_TRUE(door.wait_for(plain_prompt));
    EXPECT_EQ(e2e::printable(door.received()), e2e::printable(plain_menu(60, 26)));
}

TEST_F(Spine, SocketAndStdioLinesCarryTheSameMenu) {
    for (Line line : {Line::socket, Line::stdio}) {
        SCOPED_TRACE(line == Line::socket ? "fd:N" : "stdio");
        fx.write_lock();
        Door door(fx, on(line));
        ASSERT_TRUE(door.wait_for(colour_prompt));
        EXPECT_EQ(e2e::printable(door.received()), e2e::printable(colour_menu(60)));
        std::size_t mark = door.received_size();
        door.type("h");
        EXPECT_TRUE(door.wait_for("CLICK", 20000, mark));
        expect_exit_path(door);
    }
}

// The caller's tty handed over as the line and as standard input and output: it is not a
// local console, so the caller gets the menu once, in code page 437, and nothing else.
TEST_F(Spine, CallersTtyOnStdioIsNoLocalConsole) {
    DoorOptions o;
    o.line_on_stdio = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    door.settle();
    EXPECT_EQ(e2e::printable(door.received()), e2e::printable(colour_menu(60)));
    door.type("q");
    expect_exit_path(door);
}

TEST_F(Spine, DigitLineAndIgnoredKeysRedrawTheMenu) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    std::size_t mark = door.received_size();
    // x is not a command and not echoed; the digits are, and Enter ends the line.
    door.type("x12\r");
    ASSERT_TRUE(door.wait_for(colour_prompt, 20000, mark));
    EXPECT_EQ(e2e::printable(door.received_since(mark)), e2e::printable("12" + colour_menu(60)));
}

TEST_F(Spine, DownloadKeyInEitherCase) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    for (const char *key : {"d", "D"}) {
        SCOPED_TRACE(key);
        std::size_t mark = door.received_size();
        door.type(key);
        // The caller has no conferences: nothing is packed, RETURN goes back to the menu.
        ASSERT_TRUE(door.wait_for("Messages were Packed", 20000, mark));
        EXPECT_EQ(door.received_since(mark).substr(0, 1), "D");
        ASSERT_TRUE(door.wait_for("RETURN", 20000, mark));
        std::size_t before_return = door.received_size();
        door.type("\r");
        ASSERT_TRUE(door.wait_for(colour_prompt, 20000, before_return));
    }
    door.type("q");
    expect_exit_path(door);
}

TEST_F(Spine, QuitLeavesTheLineUpAndRemovesTheLock) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    std::size_t mark = door.received_size();
    door.type("q");
    expect_exit_path(door);
    // The door has ended; its last bytes may still be on their way through the pty.
    EXPECT_TRUE(door.wait_for("Q", 20000, mark));
    door.settle();
    EXPECT_EQ(door.received_since(mark), "Q"); // no CLICK!: the caller stays with the BBS
    EXPECT_TRUE(HostFixture::exists(fx.node_path("user1.qbs")));
}

TEST_F(Spine, HangUpSaysClick) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    std::size_t mark = door.received_size();
    door.type("H");
    expect_exit_path(door);
    EXPECT_TRUE(door.wait_for("!\033[0m\r\n", 20000, mark));
    EXPECT_EQ(e2e::printable(door.received_since(mark)),
              e2e::printable("H\r\n\033[1;37mCLICK\033[33m!\033[0m\r\n"));
}

TEST_F(Spine, CarrierDroppedAtTheMenuEndsTheCall) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    door.drop_carrier();
    expect_exit_path(door);
}

TEST_F(Spine, SigtermAtTheMenuEndsTheCall) {
    Door door(fx);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    door.send_signal(SIGTERM);
    expect_exit_path(door);
}

TEST_F(Spine, DeadlineAlreadyPassed) {
    e2e::Node late;
    late.call_deadline = e2e::call_clock_in_minutes(-5) - 3000; // 5.5 minutes ago
    fx.write_node(late);
    Door door(fx);
    ASSERT_TRUE(door.wait_for("Your time is up."));
    expect_exit_path(door);
    std::string got = door.received();
    EXPECT_NE(got.find("Time remaining \033[0;1;37m-5 \033[0;32mminutes"), std::string::npos)
        << e2e::printable(got);
    EXPECT_EQ(got.find(colour_prompt + "\033[H"), std::string::npos) << "menu drawn again";
}

TEST_F(Spine, LocalScreenShowsTheBanner) {
    DoorOptions o;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    // Code page 437 box characters reach the sysop's terminal as UTF-8.
    EXPECT_TRUE(door.wait_local("\u2550\u2550\u2550\u2550\u2550\u2550\u2557"));
    EXPECT_TRUE(door.wait_local("Welcome to..."));
    EXPECT_TRUE(door.wait_local("JUX MENU ["));
    door.type("q");
    expect_exit_path(door);
}

// The sysop plays the caller: no line, no carrier, keys from the local keyboard.
TEST_F(Spine, LocalModeReadsTheLocalKeyboard) {
    Door door(fx, local_mode());
    ASSERT_TRUE(door.wait_local("]: "));
    // The prompt ends with a colour reset, in whatever form the terminal is given it.
    std::size_t prompt_end = door.local_output().find("]: ") + 3;
    ASSERT_TRUE(door.wait_local("m", 20000, prompt_end));
    std::size_t mark = door.local_size();
    door.type_local("7");
    EXPECT_TRUE(door.wait_local("7", 20000, mark));
    mark = door.local_size();
    door.type_local("\r");
    EXPECT_TRUE(door.wait_local("Welcome to...", 20000, mark)); // the digit line redraws the menu
    door.type_local("q");
    expect_exit_path(door);
}

// The sysop types ahead: keys that arrive together, before the door looks, all count, the
// ones after the menu's redraw included.
TEST_F(Spine, LocalTypeAheadAllCounts) {
    Door door(fx, local_mode());
    ASSERT_TRUE(door.wait_local("]: "));
    ASSERT_TRUE(door.stop());
    const std::size_t mark = door.local_size();
    door.type_local("7\rq");
    ASSERT_TRUE(door.wait_pending(0, 3));
    door.resume();
    EXPECT_TRUE(door.wait_local("Welcome to...", 20000, mark));
    expect_exit_path(door);
}

// Keys waiting on both sides at once: the caller's comes first.
TEST_F(Spine, CallersKeyBeforeTheSysopsKey) {
    DoorOptions o;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for(colour_prompt));
    ASSERT_TRUE(door.stop());
    door.type_local("q");
    door.type("h");
    ASSERT_TRUE(door.wait_pending(1, 1));
    door.resume();
    EXPECT_TRUE(door.wait_for("CLICK"));
    expect_exit_path(door);
}

// Ends before the port is open leave no trace: status 0, nothing sent, the lock file in
// place, and one line on standard error for the sysop.
TEST(SpineEarlyEnds, ExitZeroAndLeaveTheLock) {
    struct Case {
        const char *name;
        void (*prepare)(HostFixture &, DoorOptions &);
    };
    const Case cases[] = {
        {"no VANTOR", [](HostFixture &, DoorOptions &o) { o.omit_env = {"VANTOR"}; }},
        {"no TXT", [](HostFixture &, DoorOptions &o) { o.omit_env = {"TXT"}; }},
        {"no key.def",
         [](HostFixture &fx, DoorOptions &) { HostFixture::remove_file(fx.host_path("key.def")); }},
        {"no comport.dat",
         [](HostFixture &fx, DoorOptions &) {
             HostFixture::remove_file(fx.host_path("comport.dat"));
         }},
        {"/P 9",
         [](HostFixture &, DoorOptions &o) { o.args = {"/N", "1", "/P", "9", "/B", "2400"}; }},
        {"no speed",
         [](HostFixture &, DoorOptions &o) {
             o.args = {"/N", "1", "/P", "1"};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture fx;
        fx.standard(e2e::User{}, node_with_an_hour());
        DoorOptions o;
        c.prepare(fx, o);
        Door door(fx, o);
        EXPECT_EQ(door.wait_exit(), 0);
        door.settle(100, 2000);
        EXPECT_EQ(door.received(), "");
        EXPECT_TRUE(HostFixture::exists(fx.lock_path()));
        std::string err = door.stderr_text();
        EXPECT_EQ(err.rfind("juxdoor: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

} // namespace
