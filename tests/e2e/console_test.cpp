// The sysop's console around an outside program: after a transfer driver that writes
// progress lines to standard error (as sz does, redrawing one with carriage returns), the
// console must show the caller's screen once and in order, with the driver's lines where
// they came, whatever the console draws them with. The console's bytes are shown in tmux,
// a real terminal, and read back from it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using e2e::run_capture;

std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What a terminal of 80 x 40 shows after `bytes`: taller than the door's screen, as a
// sysop's terminal window usually is.
std::string terminal_screen(const HostFixture &fx, const std::string &bytes) {
    const std::string file = fx.root() + "/console.bytes";
    HostFixture::write_file(file, bytes);
    const std::string tmux = "LANG=C.UTF-8 tmux -u -S " + quoted(fx.root() + "/tmux.sock");
    // A tmux server that dies as it starts (seen once on a loaded two-processor machine:
    // "server exited unexpectedly") is started again: the terminal is the test's tool.
    for (int attempt = 0; attempt < 3; ++attempt) {
        run_capture(tmux + " -f /dev/null new-session -d -x 80 -y 40 " +
                    quoted("stty raw -echo; cat " + quoted(file) + "; sleep 30") + " 2>&1");
        int status = -1;
        run_capture(tmux + " has-session -t 0 >/dev/null 2>&1", &status);
        if (status == 0)
            break;
        run_capture(tmux + " kill-server >/dev/null 2>&1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string screen;
    for (int i = 0; i < 50; ++i) { // cat has written everything once the screen stops changing
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now = run_capture(tmux + " capture-pane -p -t 0 2>/dev/null");
        if (!now.empty() && now == screen)
            break;
        screen = now;
    }
    run_capture(tmux + " kill-server >/dev/null 2>&1");
    return screen;
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Console : public ::testing::TestWithParam<bool> {}; // true: real sz to a real rz

TEST_P(Console, ShowsTheSendScreenOnceAndInOrderAfterTheDriver) {
    const bool zmodem = GetParam();
    if (run_capture("command -v tmux >/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "no tmux";
    if (zmodem && run_capture("command -v sz >/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "no lrzsz";
    HostFixture fx;
    e2e::User user;
    user.conferences.push_back({1, 0});
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(60);
    fx.standard(user, node);
    fx.add_conference(1, e2e::Conference{"General"});
    // A driver as sz behaves: a heading, a progress line redrawn with CRs, a last line.
    const std::string driver = fx.root() + "/chatty.sh";
    HostFixture::write_file(
        driver,
        std::string("printf 'Sending: %s\\n' \"$1\" >&2\n"
                    "for n in 128 256 384; do printf '\\rBytes Sent: %4d' $n >&2; sleep 0.1; done\n"
                    "printf '\\nTransfer complete\\n' >&2\n"));
    fx.write_protocols({zmodem ? e2e::make_protocol("Zmodem", "sz", "*F")
                               : e2e::make_protocol("Chatty", "sh", driver + " *F")});
    DoorOptions o;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for("JUX MENU ["));
    std::size_t mark = door.received_size();
    door.type("G");
    if (zmodem) {
        ASSERT_TRUE(door.wait_for("Beginning transfer now.", 30000, mark));
        const std::string received = fx.root() + "/received";
        run_capture("mkdir -p " + quoted(received));
        EXPECT_EQ(
            door.run_on_line({e2e::build_path("tests/zmodem_caller"), "-q", "-y"}, received, 60000),
            0);
    }
    ASSERT_TRUE(door.wait_for("Press [", 30000, mark)) << door.stderr_text();
    door.settle();
    const std::string caller = terminal_screen(fx, door.received_since(mark));
    const std::string console = terminal_screen(fx, door.local_output());
    door.type("\r");
    door.type("Q");
    door.wait_exit(10000);

    // Every row of the caller's screen once on the console, and in the same order.
    std::vector<std::string> rows;
    for (std::size_t at = 0, end; at < caller.size(); at = end + 1) {
        end = caller.find('\n', at);
        if (end == std::string::npos)
            end = caller.size();
        std::string row = caller.substr(at, end - at);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        if (row.size() > 3)
            rows.push_back(row);
    }
    ASSERT_GE(rows.size(), 3u) << caller;
    std::size_t at = 0;
    for (const std::string &row : rows) {
        EXPECT_EQ(count(console, row), 1u) << "row \"" << row << "\" on the console:\n" << console;
        const std::size_t found = console.find(row, at);
        EXPECT_NE(found, std::string::npos) << "row \"" << row << "\" out of order:\n" << console;
        if (found != std::string::npos)
            at = found + row.size();
    }
    // The door's screen is 25 rows: nothing of it may land below them.
    std::size_t row_25_end = 0;
    for (int r = 0; r < 25 && row_25_end != std::string::npos; ++r)
        row_25_end = console.find('\n', row_25_end == 0 && r == 0 ? 0 : row_25_end + 1);
    ASSERT_NE(row_25_end, std::string::npos) << console;
    EXPECT_EQ(console.find_first_not_of(" \n", row_25_end), std::string::npos)
        << "below the door's 25 rows:\n"
        << console;
    if (zmodem)
        return;
    // The driver's lines, each once (the redrawn one as it last stood), before the prompt.
    EXPECT_EQ(count(console, "Sending: "), 1u) << console;
    EXPECT_EQ(count(console, "Bytes Sent:  384"), 1u) << console;
    EXPECT_EQ(count(console, "Transfer complete"), 1u) << console;
    EXPECT_LT(console.find("Transfer complete"), console.find("Press [")) << console;
}

INSTANTIATE_TEST_SUITE_P(Drivers, Console, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "sz" : "script");
                         });

} // namespace
