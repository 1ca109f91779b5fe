// The console kit on a real terminal: video_console_child runs with a pty slave as its
// standard input and output; the test is the sysop's terminal on the master.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char *const child_program = JUX_BUILD_DIR "/tests/video_console_child";
constexpr int wait_ms = 20000;

bool same_mode(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class Sysop {
  public:
    Sysop() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0)
            return;
        slave_name_ = name;
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        ioctl(master_, TIOCSWINSZ, &ws);
        // A cooked mode with a few settings off their defaults, so that "as found"
        // cannot be confused with what a fresh pty has anyway.
        termios t{};
        tcgetattr(slave_, &t);
        t.c_lflag &= ~ECHOCTL;
        t.c_cc[VERASE] = 8;
        tcsetattr(slave_, TCSANOW, &t);
        tcgetattr(slave_, &found_);
    }
    ~Sysop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    bool ready() const { return slave_ >= 0; }
    const termios &found() const { return found_; }
    termios mode() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

    // report_fd, when set, becomes the child's descriptor 3.
    void start(const char *mode, int report_fd = -1) {
        pid_ = fork();
        if (pid_ == 0) {
            if (report_fd >= 0)
                dup2(report_fd, 3);
            setsid();
            const int s = open(slave_name_.c_str(), O_RDWR); // the child's controlling tty
            if (s < 0)
                _exit(126);
            dup2(s, 0);
            dup2(s, 1);
            if (s > 1)
                close(s);
            execl(child_program, child_program, mode, static_cast<char *>(nullptr));
            _exit(127);
        }
    }

    // Reads from the master until `text` has been seen (in all output so far).
    ::testing::AssertionResult wait_for(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (seen_.find(text, scanned_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return ::testing::AssertionFailure()
                       << "no \"" << text << "\" in ..."
                       << ::testing::PrintToString(
                              seen_.substr(seen_.size() > 400 ? seen_.size() - 400 : 0));
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                seen_.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                return ::testing::AssertionFailure() << "master: " << std::strerror(errno);
        }
        scanned_ = seen_.find(text, scanned_) + text.size();
        return ::testing::AssertionSuccess();
    }

    // Output from the last wait_for's match up to the one before it.
    const std::string &seen() const { return seen_; }

    void type(const std::string &keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // The child's wait status, or -1 when it does not end within the wait.
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            drain(); // keep the master read, as a terminal would
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    // The sysop's terminal goes away.
    void hang_up() {
        close(master_);
        master_ = -1;
    }

  private:
    void drain() {
        if (master_ < 0) {
            poll(nullptr, 0, 20);
            return;
        }
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                seen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    termios found_{};
    pid_t pid_ = -1;
    std::string seen_;
    std::size_t scanned_ = 0;
};

bool is_raw(const termios &t) {
    return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST) && !(t.c_iflag & ICRNL);
}

TEST(Terminal, ShowsUtf8WithCrLfAndDeliversOnlyRealKeys) {
    Sysop sysop;
    ASSERT_TRUE(sysop.ready());
    sysop.start("keys");
    ASSERT_TRUE(sysop.wait_for("READY\r\n"));
    // C4 B3 C9 82 as box drawing and an accented letter, the LF as CR LF.
    EXPECT_NE(sysop.seen().find("\u2500\u2502\u2554\u00e9\r\nREADY\r\n"), std::string::npos)
        << ::testing::PrintToString(sysop.seen());
    EXPECT_TRUE(is_raw(sysop.mode()));

    // An arrow key and function keys are swallowed; the letters after them arrive.
    sysop.type("\x1b[Ab");
    ASSERT_TRUE(sysop.wait_for("KEY 98\r\n"));
    sysop.type("\x1bOP\x1b[15~\x1b[1;5Cc");
    ASSERT_TRUE(sysop.wait_for("KEY 99\r\n"));
    // A lone Escape arrives; Backspace (DEL) arrives as BS; UTF-8 as code page 437;
    // ^C is a key, not a signal.
    sysop.type("\x1b");
    ASSERT_TRUE(sysop.wait_for("KEY 27\r\n"));
    sysop.type("\x7f\u00e9\x03");
    ASSERT_TRUE(sysop.wait_for("KEY 8\r\nKEY 130\r\nKEY 3\r\n"));
    sysop.type("q");
    ASSERT_TRUE(sysop.wait_for("KEY 113\r\n"));

    const int status = sysop.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char *never : {"KEY 91", "KEY 65", "KEY 79", "KEY 80", "KEY 126", "KEY 127"})
        EXPECT_EQ(sysop.seen().find(never), std::string::npos) << never;
    EXPECT_EQ(sysop.seen().find("\r\r\n"), std::string::npos);
    EXPECT_TRUE(same_mode(sysop.mode(), sysop.found()));
}

struct EndCase {
    const char *mode;
    bool by_sigterm; // else by a key
    int signal;      // 0: exits with 0
};
void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.mode;
}

class TerminalEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TerminalEnd, ModeIsBackAsFound) {
    const EndCase &c = GetParam();
    Sysop sysop;
    ASSERT_TRUE(sysop.ready());
    sysop.start(c.mode);
    ASSERT_TRUE(sysop.wait_for("READY\r\n"));
    ASSERT_TRUE(is_raw(sysop.mode()));
    if (c.by_sigterm)
        kill(sysop.pid(), SIGTERM);
    else
        sysop.type("x");
    const int status = sysop.wait_exit();
    ASSERT_NE(status, -1) << "the child did not end";
    if (c.signal) {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(same_mode(sysop.mode(), sysop.found()));
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalEnd,
                         ::testing::Values(EndCase{"sigterm-door", true, 0},
                                           EndCase{"sigterm-default", true, SIGTERM},
                                           EndCase{"atexit", false, 0}),
                         [](const auto &info) {
                             std::string n = info.param.mode;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

TEST(Terminal, SuspendHandsOverTheModeAndResumeRedrawsOnlyWhatChanged) {
    Sysop sysop;
    ASSERT_TRUE(sysop.ready());
    sysop.start("suspend");
    ASSERT_TRUE(sysop.wait_for("SUSPENDED"));
    EXPECT_TRUE(same_mode(sysop.mode(), sysop.found()));
    const std::size_t suspended_at = sysop.seen().find("SUSPENDED");
    sysop.type("go\n");
    // Taken back: no blanking; the one row written meanwhile, at its place, and the
    // cursor after it; the rest of the screen stays as the terminal shows it.
    ASSERT_TRUE(sysop.wait_for("END\r\n"));
    const std::string back = sysop.seen().substr(suspended_at);
    EXPECT_EQ(back.find("\x1b[2J"), std::string::npos) << back;
    EXPECT_EQ(back.find("BEFORE"), std::string::npos) << back;
    EXPECT_NE(back.find("\x1b[2;1HFROM THE CHILD"), std::string::npos) << back;
    // A child that wrote nothing: not a byte redrawn. The child gets the whole terminal
    // to scroll in, the door its 25 rows back, the cursor where it stood both times.
    const std::size_t after = back.find("AFTER\r\n");
    ASSERT_NE(after, std::string::npos) << back;
    EXPECT_EQ(back.substr(after), "AFTER\r\n\x1b[0m\x1b[r\x1b[4;1H\x1b[1;25r\x1b[4;1HEND\r\n");
    EXPECT_TRUE(is_raw(sysop.mode()));
    sysop.type("q");
    ASSERT_TRUE(sysop.wait_for("KEY 113\r\n"));
    // "go" was typed to the child: none of it reaches the door as keys.
    EXPECT_EQ(sysop.seen().find("KEY 103"), std::string::npos);
    const int status = sysop.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(same_mode(sysop.mode(), sysop.found()));
}

// A line from the child's descriptor 3, or "" when none comes within the wait.
std::string read_report(int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[128];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(Terminal, AStalledTerminalDoesNotHoldTheDoorAndIsRepaintedLater) {
    Sysop sysop;
    ASSERT_TRUE(sysop.ready());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    sysop.start("stall", report[1]);
    close(report[1]);
    ASSERT_TRUE(sysop.wait_for("READY\r\n"));
    // Nobody reads the master now: the flood must still come to an end.
    EXPECT_EQ(read_report(report[0]), "FLOODED\n");
    close(report[0]);
    sysop.type("k");
    ASSERT_TRUE(sysop.wait_for("AFTER"));
    sysop.type("q");
    ASSERT_TRUE(sysop.wait_for("KEY 113\r\n"));
    const int status = sysop.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Terminal, AHungUpKeyboardGoesQuiet) {
    Sysop sysop;
    ASSERT_TRUE(sysop.ready());
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    sysop.start("hangup", report[1]);
    close(report[1]);
    ASSERT_TRUE(sysop.wait_for("READY\r\n"));
    sysop.hang_up();
    // The descriptor handed out for idle waits is not ready (so waits sleep), and no key.
    EXPECT_EQ(read_report(report[0]), "GONE 0 0\n");
    close(report[0]);
    const int status = sysop.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Terminal, WithoutATerminalTheConsoleIsHeadless) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        execl(child_program, child_program, "headless", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got, "-1 0 0 abc\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
