// The serial kit over real lines: a pty pair (the test holds the master, the kit opens the
// slave by path), a socketpair handed over as fd:N, pipes as stdio, and no line at all.
#include "platform/async/line.h"
#include "tests/async/line_speed_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto generous = std::chrono::seconds(20);

using Port = std::unique_ptr<async::PortBlock, void (*)(async::PortBlock *)>;

Port new_port() {
    Port p = async::port_allocate();
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(async::port_attach_buffers(*p, 1024, 1024), 0);
    return p;
}

struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~Pty() { close_master(); }
    void close_master() {
        if (master >= 0)
            close(master);
        master = -1;
    }
};

void write_all(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t r = write(fd, s.data() + done, s.size() - done);
        ASSERT_GT(r, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(r);
    }
}

// Reads from fd until `want` bytes came, the descriptor ends or time runs out.
std::string read_some(int fd, std::size_t want) {
    std::string got;
    const auto end = Clock::now() + generous;
    while (got.size() < want && Clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// Runs idle passes until cond() holds or time runs out; the result is cond().
bool idle_until(async::PortBlock &p, const std::function<bool()> &cond) {
    const auto end = Clock::now() + generous;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        async::idle_wait(&p);
    }
    return true;
}

// Takes what the door has received until `n` bytes came.
std::string door_receive(async::PortBlock &p, std::size_t n) {
    std::string got;
    idle_until(p, [&] {
        for (int b; got.size() < n && (b = async::port_get(p)) >= 0;)
            got += static_cast<char>(b);
        return got.size() >= n;
    });
    return got;
}

// Queues all of s, waiting for room like the door's output does.
void door_send(async::PortBlock &p, const std::string &s) {
    for (char c : s)
        ASSERT_TRUE(idle_until(p, [&] { return async::port_put(p, static_cast<uint8_t>(c)); }));
}

// Starts fn in a child process (signal state and descriptors stay the child's), which
// exits 0 when fn returned true.
pid_t start_child(const std::function<bool()> &fn) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    return pid;
}

int child_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int in_child(const std::function<bool()> &fn) {
    return child_status(start_child(fn));
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

class LineTest : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("JUXLINE"); }
    void TearDown() override { unsetenv("JUXLINE"); }
    void use_line(const std::string &name) { setenv("JUXLINE", name.c_str(), 1); }
};

TEST_F(LineTest, PtyCarriesBytesBothWaysThroughTheRingsInOrder) {
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 1, 760, 8, 11, "19200N81"), 0) << async::port_error_text(*p);
    EXPECT_TRUE(async::carrier_present(*p));
    EXPECT_FALSE(async::port_rx_waiting(*p));

    // Several times the ring size each way, so both rings wrap many times; the caller
    // reads while the door sends, as over a real line.
    const std::string from_caller = pattern(5000, 3);
    const std::string to_caller = pattern(7000, 11);
    std::string caller_got;
    std::thread caller([&] {
        write_all(pty.master, from_caller);
        caller_got = read_some(pty.master, to_caller.size());
    });
    door_send(*p, to_caller);
    const std::string door_got = door_receive(*p, from_caller.size());
    caller.join();
    EXPECT_EQ(door_got, from_caller);
    EXPECT_EQ(caller_got, to_caller);
    EXPECT_EQ(async::port_get(*p), -1);
    async::port_close(*p);
}

TEST_F(LineTest, PutBlockQueuesAllOrNothingWhenTheRingIsFull) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    use_line("fd:" + std::to_string(sv[0]));
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);

    // The caller reads nothing: the socket fills, then the ring. 100-byte blocks go in
    // until one is refused.
    std::string accepted;
    for (unsigned i = 0; i < 10000; ++i) {
        const std::string block = pattern(100, i);
        if (!async::port_put_block(*p, reinterpret_cast<const uint8_t *>(block.data()), 100))
            break;
        accepted += block;
    }
    ASSERT_GT(accepted.size(), 1024u); // the ring was used, not only the socket
    ASSERT_LT(accepted.size(), 1000000u);
    EXPECT_FALSE(async::port_tx_idle(*p));
    // A single byte may still fit: a refused block left its room untouched.
    const bool one_fits = async::port_put(*p, 'Z');
    if (one_fits)
        accepted += 'Z';

    std::string got;
    std::thread caller([&] { got = read_some(sv[1], accepted.size()); });
    EXPECT_TRUE(idle_until(*p, [&] { return async::port_tx_idle(*p); }));
    caller.join();
    EXPECT_EQ(got.size(), accepted.size());
    EXPECT_TRUE(got == accepted) << "a refused block left part of itself in the ring";
    async::port_close(*p);
    close(sv[1]);
}

TEST_F(LineTest, PtyCarrierLastsUntilTheMasterCloses) {
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    for (int i = 0; i < 20; ++i) {
        async::idle_wait(p.get());
        ASSERT_TRUE(async::carrier_present(*p));
    }
    pty.close_master();
    EXPECT_TRUE(idle_until(*p, [&] { return !async::carrier_present(*p); }));
    // Once lost it stays lost, and output is taken and dropped rather than refused.
    EXPECT_FALSE(async::carrier_present(*p));
    EXPECT_TRUE(async::port_put(*p, 'x'));
    EXPECT_TRUE(async::port_tx_idle(*p));
    async::port_close(*p);
}

TEST_F(LineTest, SocketCarrierLastsUntilThePeerClosesAndItsLastBytesArrive) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    use_line("fd:" + std::to_string(sv[0]));
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    EXPECT_TRUE(async::carrier_present(*p));

    // tx idle means the caller has the bytes, not only that the ring is empty.
    door_send(*p, "ping");
    EXPECT_FALSE(async::port_tx_idle(*p));
    EXPECT_EQ(read_some(sv[1], 4), "ping");
    EXPECT_TRUE(async::port_tx_idle(*p));

    write_all(sv[1], "bye");
    close(sv[1]);
    EXPECT_TRUE(idle_until(*p, [&] { return !async::carrier_present(*p); }));
    EXPECT_EQ(door_receive(*p, 3), "bye");
    async::port_close(*p);
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1); // fd:N is given up at close
}

TEST_F(LineTest, NoLineNeverHasCarrier) {
    use_line("none");
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0);
    EXPECT_TRUE(async::port_is_open(*p));
    EXPECT_FALSE(async::carrier_present(*p));
    EXPECT_EQ(async::port_fd(*p), -1);
    EXPECT_TRUE(async::port_put(*p, 'a'));
    EXPECT_TRUE(async::port_tx_idle(*p));
    EXPECT_EQ(async::port_get(*p), -1);
    async::port_release(*p);
    EXPECT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0);
    EXPECT_FALSE(async::carrier_present(*p));
    async::port_close(*p);
}

TEST_F(LineTest, ReleaseHandsTheSameDescriptorToAChildAsFoundAndReopenPurges) {
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "9600N81"), 0) << async::port_error_text(*p);
    const int fd = async::port_fd(*p);
    struct termios raw {};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    async::port_release(*p);
    EXPECT_FALSE(async::port_is_open(*p));
    ASSERT_EQ(async::port_fd(*p), fd);
    struct termios found {};
    ASSERT_EQ(tcgetattr(fd, &found), 0);
    EXPECT_NE(found.c_lflag & ICANON, 0u); // a fresh pty's line discipline, as found
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // A child program on the line as its standard input and output, as a transfer
    // driver runs: it reads a whole line (canonical mode is back) and answers.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        execl("/bin/sh", "sh", "-c", "printf child-ready; read line; printf got-$line", nullptr);
        _exit(127);
    }
    EXPECT_EQ(read_some(pty.master, 11), "child-ready");
    write_all(pty.master, "abc\n");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string answer = read_some(pty.master, 6);
    EXPECT_NE(answer.find("got-abc"), std::string::npos) << answer;
    EXPECT_TRUE(async::port_released_carrier(*p));

    // Typed while nobody listens: the reopening throws it away.
    write_all(pty.master, "stale\n");
    ASSERT_TRUE(idle_until(*p, [&] {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 && n >= 5;
    }));
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "9600N81"), 0) << async::port_error_text(*p);
    EXPECT_EQ(async::port_fd(*p), fd);
    EXPECT_FALSE(async::port_rx_waiting(*p));
    write_all(pty.master, "fresh");
    EXPECT_EQ(door_receive(*p, 5), "fresh");
    async::port_close(*p);
}

TEST_F(LineTest, ReopenAfterTheCallerLeftDuringTheChildSucceedsWithoutCarrier) {
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    async::port_release(*p);
    pty.close_master();
    EXPECT_FALSE(async::port_released_carrier(*p));
    // The door must get the line back to end the call its own way.
    EXPECT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    EXPECT_FALSE(async::carrier_present(*p));
    async::port_close(*p);
}

TEST_F(LineTest, DropDtrHangsUpAPtyAfterItsLastBytes) {
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    door_send(*p, "CLICK!");
    ASSERT_TRUE(idle_until(*p, [&] { return async::port_tx_idle(*p); }));
    async::port_set_dtr(*p, false);
    EXPECT_FALSE(async::carrier_present(*p));
    EXPECT_EQ(read_some(pty.master, 100), "CLICK!"); // then EIO: the slave is gone
    char c;
    EXPECT_EQ(read(pty.master, &c, 1), -1);
    EXPECT_EQ(errno, EIO);
    async::port_close(*p);
}

TEST_F(LineTest, DropDtrEndsASocketConnectionThatTheBbsAlsoHolds) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int bbs_copy = dup(sv[0]); // closing ours alone would not hang up
    use_line("fd:" + std::to_string(sv[0]));
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    async::port_set_dtr(*p, false);
    EXPECT_FALSE(async::carrier_present(*p));
    EXPECT_EQ(read_some(sv[1], 1), ""); // end of file
    async::port_close(*p);
    close(bbs_copy);
    close(sv[1]);
}

TEST_F(LineTest, StdioUsesDescriptorZeroForInputAndOneForOutput) {
    int to_door[2], from_door[2];
    ASSERT_EQ(pipe(to_door), 0);
    ASSERT_EQ(pipe(from_door), 0);
    const pid_t door = start_child([&] {
        dup2(to_door[0], 0);
        dup2(from_door[1], 1);
        close(to_door[1]);
        setenv("JUXLINE", "stdio", 1);
        Port p = new_port();
        if (async::port_open(*p, 0, 0, 0, 0, "2400N81") != 0)
            return false;
        if (async::port_fd(*p) != 0 || async::port_out_fd(*p) != 1)
            return false;
        door_send(*p, "hello");
        if (door_receive(*p, 2) != "hi")
            return false;
        // The writer of standard input went away: the caller is gone.
        if (!idle_until(*p, [&] { return !async::carrier_present(*p); }))
            return false;
        async::port_close(*p);
        return fcntl(0, F_GETFD) != -1; // parked on /dev/null, not left free
    });
    close(to_door[0]);
    close(from_door[1]);
    EXPECT_EQ(read_some(from_door[0], 5), "hello");
    write_all(to_door[1], "hi");
    close(to_door[1]);
    EXPECT_EQ(child_status(door), 0);
    close(from_door[0]);
}

TEST_F(LineTest, OpenFailuresSayWhy) {
    struct Case {
        const char *line;
        const char *settings;
        int code;
        const char *says;
    } cases[] = {
        {"/nonexistent/ttyS9", "2400N81", async::port_err_line, "/nonexistent/ttyS9"},
        {"/dev/null", "2400N81", async::port_err_line, "not a terminal"},
        {"fd:999", "2400N81", async::port_err_line, "fd:999"},
        {"fd:x", "2400N81", async::port_err_line, "fd:x"},
        {"telnet:5", "2400N81", async::port_err_line, "telnet"},
        {"none", "-27136N81", async::port_err_settings, "-27136"},
        {"none", "0N81", async::port_err_settings, "speed 0"},
    };
    for (const Case &c : cases) {
        use_line(c.line);
        Port p = new_port();
        EXPECT_EQ(async::port_open(*p, 0, 0, 0, 0, c.settings), c.code) << c.line;
        EXPECT_NE(async::port_error_text(*p).find(c.says), std::string::npos)
            << c.line << ": " << async::port_error_text(*p);
        EXPECT_FALSE(async::port_is_open(*p));
    }
    // Without JUXLINE the COM index names the device.
    unsetenv("JUXLINE");
    Port p = new_port();
    if (async::port_open(*p, 7, 0, 0, 0, "2400N81") != 0) {
        EXPECT_NE(async::port_error_text(*p).find("/dev/ttyS7"), std::string::npos);
    }
    async::port_close(*p);
    // An open port is not opened twice.
    use_line("none");
    Port q = new_port();
    ASSERT_EQ(async::port_open(*q, 0, 0, 0, 0, "2400N81"), 0);
    EXPECT_EQ(async::port_open(*q, 0, 0, 0, 0, "2400N81"), async::port_err_busy);
    async::port_close(*q);
}

TEST(LineSettingsTest, AcceptsAndRefusesSettingsTexts) {
    struct Case {
        const char *text;
        bool ok;
        long speed;
        char parity;
        int data;
        int stop;
    } cases[] = {
        {"2400N81", true, 2400, 'N', 8, 1},
        {"115200N81", true, 115200, 'N', 8, 1},
        {"115200N812", true, 115200, 'N', 8, 1}, // only 9 characters are read
        {"14400N81", true, 14400, 'N', 8, 1},
        {"9600n81", true, 9600, 'N', 8, 1},
        {"300E72", true, 300, 'E', 7, 2},
        {"1200O8", true, 1200, 'O', 8, 1},
        {"19200", true, 19200, 'N', 8, 1},
        {"1N81", true, 1, 'N', 8, 1},
        {"0N81", false, 0, 0, 0, 0},
        {"-27136N81", false, 0, 0, 0, 0},
        {"115201N81", false, 0, 0, 0, 0},
        {"1234567890", false, 0, 0, 0, 0}, // read as 123456789
        {"N81", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"2400X81", false, 0, 0, 0, 0},
        {"2400N91", false, 0, 0, 0, 0},
        {"2400N83", false, 0, 0, 0, 0},
        {"2400N81x", false, 0, 0, 0, 0},
        {" 2400N81", false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        async::LineSettings s;
        std::string why;
        const int r = async::parse_line_settings(c.text, s, why);
        EXPECT_EQ(r == 0, c.ok) << '"' << c.text << "\": " << why;
        if (r == 0 && c.ok) {
            EXPECT_EQ(s.speed_bps, c.speed) << c.text;
            EXPECT_EQ(s.parity, c.parity) << c.text;
            EXPECT_EQ(s.data_bits, c.data) << c.text;
            EXPECT_EQ(s.stop_bits, c.stop) << c.text;
        } else if (r != 0) {
            EXPECT_EQ(r, async::port_err_settings);
            EXPECT_FALSE(why.empty());
        }
    }
    async::LineSettings s;
    std::string why;
    EXPECT_EQ(async::parse_line_settings(nullptr, s, why), async::port_err_settings);
}

TEST_F(LineTest, DeviceIsProgrammedRawWithTheExactSpeedAndFlow) {
    struct Case {
        const char *settings;
        long speed;
    } cases[] = {{"14400N81", 14400}, {"19200N81", 19200}, {"300N81", 300}};
    for (const Case &c : cases) {
        Pty pty;
        use_line(pty.slave);
        Port p = new_port();
        ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, c.settings), 0) << async::port_error_text(*p);
        const int fd = async::port_fd(*p);
        EXPECT_EQ(async_test::line_speed_bps(fd), c.speed) << c.settings;
        struct termios t {};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | HUPCL | CRTSCTS), 0u);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);

        async::port_set_flow(*p, true);
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(async_test::line_speed_bps(fd), c.speed) << "flow lost the speed";
        async::port_close(*p);
    }
}

TEST_F(LineTest, SignalRulesHangupIsCarrierLossTermIsNotedPipeIsIgnored) {
    const int status = in_child([&] {
        async::install_signal_rules();
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return false;
        setenv("JUXLINE", ("fd:" + std::to_string(sv[0])).c_str(), 1);
        Port p = new_port();
        if (async::port_open(*p, 0, 0, 0, 0, "2400N81") != 0 || !async::carrier_present(*p))
            return false;
        if (async::terminate_requested())
            return false;
        raise(SIGTERM);
        if (!async::terminate_requested() || !async::carrier_present(*p))
            return false;
        raise(SIGHUP);
        if (async::carrier_present(*p) || !async::hangup_signalled())
            return false;
        // Writing to a line whose peer has gone must not kill the door.
        close(sv[1]);
        for (int i = 0; i < 100; ++i)
            async::port_put(*p, 'x');
        async::port_close(*p);
        return true;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(LineTest, IdlePassesSleepEvenWithUnreadKeysOrAHungUpLine) {
    // Lower bounds only: poll() never returns before its timeout, so this holds on a
    // loaded machine; a busy loop would finish the 30 passes at once.
    Pty pty;
    use_line(pty.slave);
    Port p = new_port();
    ASSERT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), 0) << async::port_error_text(*p);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    write_all(keys[1], "k");
    async::set_idle_extra_fd(keys[0]);
    pty.close_master();
    ASSERT_TRUE(idle_until(*p, [&] { return !async::carrier_present(*p); }));

    const auto start = Clock::now();
    for (int i = 0; i < 30; ++i)
        async::idle_wait(p.get());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));

    async::set_idle_extra_fd(-1);
    close(keys[0]);
    close(keys[1]);
    async::port_close(*p);
}

// The door reads the keyboard to the end before it waits: a key typed in between must end
// the wait although the wait before also ended for a key.
TEST(IdleWait, AKeyAfterTheKeyboardWasReadToTheEndEndsTheWait) {
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    async::set_idle_extra_fd(keys[0]);
    write_all(keys[1], "7");
    async::idle_wait(nullptr, 20000); // ends at once for the first key
    char got[4];
    ASSERT_EQ(read(keys[0], got, sizeof got), 1);

    write_all(keys[1], "\r");
    async::idle_extra_fd_drained();
    const auto start = Clock::now();
    async::idle_wait(nullptr, 20000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "the wait slept through a key";

    async::set_idle_extra_fd(-1);
    close(keys[0]);
    close(keys[1]);
}

} // namespace
