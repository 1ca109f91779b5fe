// The caller's screen in real terminals: tmux (UTF-8) running the door on its pty, or
// telnet to the door's telnet line; cp437_terminal.py in between makes a code page 437
// terminal of it.
// With JUXCHARSET=auto every terminal must end with the screen a code page 437 terminal
// shows for the door set to cp437: the terminal that answers as UTF-8 gets UTF-8, the one
// that answers as code page 437 and the one that never answers get code page 437.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::HostFixture;
using e2e::run_capture;

const char *const menu_text = "JUX MENU [D U G H Q]:";

bool have(const char *program) {
    return run_capture(std::string("command -v ") + program + " >/dev/null 2>&1 && echo y") ==
           "y\n";
}

std::string quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One tmux server of the test's own (its socket in the fixture's directory), one pane of
// 80 x 25 in a UTF-8 locale.
class Tmux {
  public:
    explicit Tmux(const std::string &dir) : socket_(dir + "/tmux.sock") {}
    ~Tmux() { run_capture(tmux() + " kill-server >/dev/null 2>&1"); }
    // A server that dies as it starts ("server exited unexpectedly", seen on a loaded
    // two-processor machine) took its pane with it: it is started again.
    void start(const std::string &command) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            run_capture(tmux() + " -f /dev/null new-session -d -x 80 -y 25 " +
                        quoted("export LANG=C.UTF-8 LC_ALL=C.UTF-8; " + command) + " 2>&1");
            int status = -1;
            run_capture(tmux() + " has-session -t 0 >/dev/null 2>&1", &status);
            if (status == 0)
                return;
            run_capture(tmux() + " kill-server >/dev/null 2>&1");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    std::string screen() { return run_capture(tmux() + " capture-pane -p -t 0 2>/dev/null"); }
    void keys(const std::string &k) { run_capture(tmux() + " send-keys -t 0 -l " + quoted(k)); }
    // The screen once it shows the menu prompt (empty after time_ms).
    std::string wait_for_menu(int time_ms = 20000) {
        for (int waited = 0; waited < time_ms; waited += 100) {
            const std::string s = screen();
            // The prompt is the last thing drawn: the screen is whole once it shows.
            if (s.find(menu_text) != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return screen();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

  private:
    std::string tmux() const { return "LANG=C.UTF-8 tmux -u -S " + quoted(socket_); }
    std::string socket_;
};

enum class Wire { pty, telnet };
enum class Terminal { utf8, cp437, silent };

struct Case {
    const char *name;
    Wire wire;
    Terminal terminal;
    const char *charset; // JUXCHARSET
    const char *logged;  // the call log's word for the screen
};

class ScreenCharset : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!have("tmux") || !have("python3") || !have("telnet"))
            GTEST_SKIP() << "tmux, python3 or telnet (inetutils-telnet) is missing";
        fx.standard();
    }
    void TearDown() override {
        if (door_pid > 0) {
            kill(door_pid, SIGKILL);
            waitpid(door_pid, nullptr, 0);
        }
        if (listener >= 0)
            close(listener);
        if (fifo_writer >= 0)
            close(fifo_writer);
    }

    std::string door_env(const Case &c, const std::string &line) const {
        return "VANTOR=" + quoted(fx.host_dir()) + " TXT=" + quoted(fx.text_dir()) +
               " JUXLINE=" + line + " JUXCHARSET=" + c.charset +
               " JUXLOG=" + quoted(fx.root() + "/call.log");
    }
    static std::string terminal_prefix(const Case &c) {
        return c.terminal == Terminal::utf8
                   ? ""
                   : "python3 " + quoted(JUX_SOURCE_DIR "/tests/e2e/cp437_terminal.py") + " ";
    }

    // The door on the pane's own pty as a stdio door; a silent terminal's answers never
    // reach it, since its standard input is a FIFO the test holds instead.
    void start_on_pty(Tmux &tmux, const Case &c) {
        std::string input;
        if (c.terminal == Terminal::silent) {
            const std::string fifo = fx.root() + "/keys.fifo";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            fifo_writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // never blocks, keeps it open
            ASSERT_GE(fifo_writer, 0);
            input = " <" + quoted(fifo);
        }
        tmux.start(terminal_prefix(c) + "sh -c " +
                   quoted("cd " + quoted(fx.node_dir()) + " && exec env " + door_env(c, "stdio") +
                          " " + quoted(e2e::build_path("juxdoor")) + " /N 1 /P 1 /B 2400" + input +
                          " 2>>" + quoted(fx.root() + "/door.err")));
    }

    // telnet in the pane connects to a port of the test's; the door gets the connection.
    void start_on_telnet(Tmux &tmux, const Case &c) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        const std::string port = std::to_string(ntohs(a.sin_port));
        tmux.start(terminal_prefix(c) + "telnet 127.0.0.1 " + port);
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 20000), 1) << "telnet never connected";
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);
        const std::string command = "exec env " + door_env(c, "telnet:3") + " " +
                                    quoted(e2e::build_path("juxdoor")) + " /N 1 /P 1 /B 2400 2>>" +
                                    quoted(fx.root() + "/door.err");
        door_pid = fork();
        if (door_pid == 0) {
            dup2(conn, 3);
            const int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            setsid();
            if (chdir(fx.node_dir().c_str()) != 0)
                _exit(126);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(conn);
    }

    // The whole call: the screen the terminal ends with at the menu, then Q.
    std::string call(const Case &c) {
        Tmux tmux(fx.root());
        if (c.wire == Wire::pty)
            start_on_pty(tmux, c);
        else
            start_on_telnet(tmux, c);
        if (HasFatalFailure())
            return "";
        const std::string screen = tmux.wait_for_menu();
        if (fifo_writer >= 0)
            EXPECT_EQ(write(fifo_writer, "Q", 1), 1);
        else
            tmux.keys("Q");
        const std::string log_path = fx.root() + "/call.log";
        for (int i = 0; i < 200 && HostFixture::read_file(log_path).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint8_t> log = HostFixture::read_file(log_path);
            if (std::string(log.begin(), log.end()).find("call end") != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (door_pid > 0) {
            int status = 0;
            waitpid(door_pid, &status, 0);
            door_pid = -1;
        }
        return screen;
    }

    std::string log_text() const {
        const std::vector<uint8_t> log = HostFixture::read_file(fx.root() + "/call.log");
        return std::string(log.begin(), log.end());
    }

    HostFixture fx;
    pid_t door_pid = -1;
    int listener = -1;
    int fifo_writer = -1;
};

// The screen a code page 437 terminal shows for the door set to cp437, once per run.
std::string reference_screen() {
    static std::string screen;
    if (screen.empty()) {
        class Reference : public ScreenCharset {
          public:
            void TestBody() override {}
            std::string take() {
                SetUp();
                std::string s = call({"reference", Wire::pty, Terminal::cp437, "cp437", "cp437"});
                TearDown();
                return s;
            }
        } reference;
        screen = reference.take();
    }
    return screen;
}

TEST_P(ScreenCharset, EndsWithTheCodePage437Screen) {
    const Case &c = GetParam();
    const std::string want = reference_screen();
    ASSERT_NE(want.find(menu_text), std::string::npos) << "the reference screen:\n" << want;
    // The banner's block letters are box-drawing glyphs: U+2500-U+257F and the blocks
    // U+2580-U+259F all begin with E2 95 or E2 96 in UTF-8.
    ASSERT_TRUE(want.find("\xE2\x95") != std::string::npos ||
                want.find("\xE2\x96") != std::string::npos)
        << want;
    const std::string got = call(c);
    EXPECT_EQ(got, want);
    EXPECT_NE(log_text().find(std::string(", screen ") + c.logged + "\n"), std::string::npos)
        << log_text();
}

// The comparison can tell: code page 437 bytes on the UTF-8 terminal read otherwise.
TEST_F(ScreenCharset, Cp437OnAUtf8TerminalReadsOtherwise) {
    const std::string want = reference_screen();
    const std::string got = call({"pty_utf8_cp437", Wire::pty, Terminal::utf8, "cp437", "cp437"});
    EXPECT_NE(got.find(menu_text), std::string::npos) << got;
    EXPECT_NE(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, ScreenCharset,
    ::testing::Values(
        Case{"pty_utf8", Wire::pty, Terminal::utf8, "auto", "utf-8 (auto: measured)"},
        Case{"pty_cp437", Wire::pty, Terminal::cp437, "auto", "cp437 (auto: measured)"},
        Case{"pty_silent", Wire::pty, Terminal::silent, "auto", "cp437 (auto: no answer)"},
        Case{"telnet_utf8", Wire::telnet, Terminal::utf8, "auto", "utf-8 (auto: measured)"},
        Case{"telnet_cp437", Wire::telnet, Terminal::cp437, "auto", "cp437 (auto: measured)"},
        Case{"pty_utf8_set", Wire::pty, Terminal::utf8, "utf-8", "utf-8"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
