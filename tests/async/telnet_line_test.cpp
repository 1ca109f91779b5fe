// The serial kit on a telnet line (JUXLINE=telnet:N): the socket's far end is held raw by
// the test, so every byte the door puts on the wire is seen as it is. Covers the opening
// offer, what reaches the receive ring, the answers, escaping under back-pressure, carrier,
// release and reopen, and a child relayed through the kit.
#include "platform/async/line.h"
#include "platform/async/telnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace async::telnet;
using Clock = std::chrono::steady_clock;
constexpr auto generous = std::chrono::seconds(20);
using Port = std::unique_ptr<async::PortBlock, void (*)(async::PortBlock *)>;

// The builders return const, so "x" + c(...) copies and appends: inserting at the
// front of a temporary is what GCC 12 at -O3 misreports as an overlapping copy (-Wrestrict).
const std::string c(uint8_t b) {
    return std::string(1, static_cast<char>(b));
}
const std::string cmd(uint8_t verb, uint8_t option) {
    return c(iac) + c(verb) + c(option);
}
const std::string offer = cmd(cmd_will, opt_echo) + cmd(cmd_will, opt_sga) + cmd(cmd_do, opt_sga) +
                          cmd(cmd_will, opt_binary) + cmd(cmd_do, opt_binary);
// What a client that agrees to the whole offer answers.
const std::string agreement = cmd(cmd_do, opt_echo) + cmd(cmd_do, opt_sga) +
                              cmd(cmd_will, opt_sga) + cmd(cmd_do, opt_binary) +
                              cmd(cmd_will, opt_binary);

std::string show(const std::string &bytes) {
    std::string out;
    for (unsigned char ch : bytes) {
        char buf[8];
        if (ch >= 32 && ch < 127) {
            out += static_cast<char>(ch);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", ch);
            out += buf;
        }
    }
    return out;
}

std::string escaped(const std::string &data) {
    std::string out;
    for (char ch : data) {
        out += ch;
        if (static_cast<uint8_t>(ch) == iac)
            out += ch;
    }
    return out;
}

void write_all(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t r = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(r, 0) << std::strerror(errno);
        done += static_cast<std::size_t>(r);
    }
}

// Reads the raw end until `ends` holds for what came, the end closes or time runs out.
std::string read_until(int fd, const std::function<bool(const std::string &)> &ends) {
    std::string got;
    const auto end = Clock::now() + generous;
    while (!ends(got) && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[65536];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}
std::string read_through(int fd, const std::string &marker) {
    return read_until(fd,
                      [&](const std::string &s) { return s.find(marker) != std::string::npos; });
}

bool idle_until(async::PortBlock &p, const std::function<bool()> &cond) {
    const auto end = Clock::now() + generous;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        async::idle_wait(&p);
    }
    return true;
}

std::string door_receive(async::PortBlock &p, std::size_t n) {
    std::string got;
    idle_until(p, [&] {
        for (int b; got.size() < n && (b = async::port_get(p)) >= 0;)
            got += static_cast<char>(b);
        return got.size() >= n;
    });
    return got;
}

void door_send(async::PortBlock &p, const std::string &s) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t n = std::min<std::size_t>(300, s.size() - at);
        ASSERT_TRUE(idle_until(p, [&] {
            return async::port_put_block(p, reinterpret_cast<const uint8_t *>(s.data() + at), n);
        }));
        at += n;
    }
    async::idle_wait(&p, 0); // the door's next wait sends what it gathered
}

// A telnet line on one end of a socketpair; the test holds the other end raw.
class TelnetLine : public ::testing::Test {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        door_fd = sv[0];
        caller = sv[1];
        setenv("JUXLINE", ("telnet:" + std::to_string(door_fd)).c_str(), 1);
        port = async::port_allocate();
        ASSERT_EQ(async::port_attach_buffers(*port, 1024, 1024), 0);
        ASSERT_EQ(async::port_open(*port, 0, 0, 0, 0, "38400N81"), 0)
            << async::port_error_text(*port);
        ASSERT_TRUE(async::port_relays_children(*port));
    }
    void TearDown() override {
        port.reset();
        unsetenv("JUXLINE");
        if (door_fd >= 0)
            close(door_fd); // the BBS's copy (the kit's was the same descriptor)
        if (caller >= 0)
            close(caller);
    }
    // The caller takes the offer and agrees to all of it; nothing is answered back.
    void agree() {
        EXPECT_EQ(show(read_until(caller, [](const std::string &s) { return s.size() >= 15; })),
                  show(offer));
        write_all(caller, agreement);
        // The door reads the agreement at its next wait, as it would before a screen.
        async::idle_wait(port.get(), 1000);
    }
    // Everything the door sent up to and including a marker it sends now.
    std::string wire_through_marker() {
        door_send(*port, "Z");
        return read_through(caller, "Z");
    }

    int door_fd = -1, caller = -1;
    Port port{nullptr, [](async::PortBlock *) {}};
};

TEST(TelnetLineOpen, RefusesWhatIsNoOpenDescriptor) {
    for (const char *line : {"telnet:x", "telnet:", "telnet:999"}) {
        setenv("JUXLINE", line, 1);
        Port p = async::port_allocate();
        ASSERT_EQ(async::port_attach_buffers(*p, 1024, 1024), 0);
        EXPECT_EQ(async::port_open(*p, 0, 0, 0, 0, "2400N81"), async::port_err_line) << line;
        EXPECT_NE(async::port_error_text(*p).find(line), std::string::npos)
            << async::port_error_text(*p);
    }
    unsetenv("JUXLINE");
}

// Sent one byte at a time, with the door servicing the line between bytes: every sequence
// is cut at every boundary on its way in.
TEST_F(TelnetLine, OnlyDataReachesTheRingAndRequestsAreAnsweredOnce) {
    agree();
    const std::string in = "a" + c(iac) + c(iac) + "b" + c(iac) + c(cmd_nop) + "c\r" + c(0) +
                           "d\r\ne" + cmd(cmd_will, opt_naws) + c(iac) + c(cmd_sb) + c(opt_naws) +
                           std::string("\0\x50\0\x18", 4) + c(iac) + c(cmd_se) + "f" +
                           cmd(cmd_do, opt_ttype) + c(iac) + c(cmd_ga) + cmd(cmd_do, opt_echo) +
                           c(iac) + c(cmd_ayt) + "g" + cmd(cmd_will, opt_binary) + "\r";
    const std::string want = "a\xFF"
                             "bc\rd\ref"
                             "g\r";
    std::string got;
    for (char ch : in) {
        write_all(caller, std::string(1, ch));
        for (int i = 0; i < 3; ++i)
            async::idle_wait(port.get());
        for (int b; (b = async::port_get(*port)) >= 0;)
            got += static_cast<char>(b);
    }
    got += door_receive(*port, want.size() - got.size());
    EXPECT_EQ(show(got), show(want));
    // Window size and terminal type refused, the acknowledgements left unanswered.
    EXPECT_EQ(show(wire_through_marker()),
              show(cmd(cmd_dont, opt_naws) + cmd(cmd_wont, opt_ttype) + "\r\n[Yes]\r\nZ"));
}

// Far more 0xFF than the ring and the socket hold: the door's writes are cut short again
// and again, and no doubled pair may be split or lost.
TEST_F(TelnetLine, SentBytesGoEscapedWithNothingCutOrLost) {
    agree();
    std::string payload;
    for (int i = 0; i < 256; ++i)
        payload += static_cast<char>(i);
    payload += std::string(300000, '\xFF');
    payload += "\r\n\r";
    const std::string want = escaped(payload);
    std::string wire;
    std::thread reader([&] {
        wire = read_until(caller, [&](const std::string &s) { return s.size() >= want.size(); });
    });
    door_send(*port, payload);
    EXPECT_TRUE(idle_until(*port, [&] { return async::port_tx_idle(*port); }));
    reader.join();
    ASSERT_EQ(wire.size(), want.size());
    EXPECT_TRUE(wire == want);
}

TEST_F(TelnetLine, CarrierIsTheOpenConnection) {
    agree();
    EXPECT_TRUE(async::carrier_present(*port));
    write_all(caller, "bye" + cmd(cmd_do, opt_naws));
    close(caller);
    caller = -1;
    EXPECT_EQ(door_receive(*port, 3), "bye"); // what came before the hang-up is still the caller's
    EXPECT_TRUE(idle_until(*port, [&] { return !async::carrier_present(*port); }));
}

TEST_F(TelnetLine, DroppingDtrEndsTheConnectionForEveryHolder) {
    agree();
    door_send(*port, "last");
    async::port_set_dtr(*port, false);
    EXPECT_FALSE(async::carrier_present(*port));
    // The test still holds door_fd, as a BBS would: the caller sees the end all the same.
    const std::string rest = read_until(caller, [](const std::string &) { return false; });
    EXPECT_EQ(show(rest), "last");
}

TEST_F(TelnetLine, ReleaseAndReopenKeepTheNegotiationAndAnswerWhatIsPurged) {
    agree();
    door_send(*port, "1");
    EXPECT_EQ(read_through(caller, "1"), "1"); // the agreement needed no answer
    const int fd = async::port_fd(*port);
    async::port_release(*port);
    // While released: a request among bytes the child would have had.
    write_all(caller, "junk" + cmd(cmd_do, opt_ttype) + "more");
    ASSERT_EQ(async::port_open(*port, 0, 0, 0, 0, "38400N81"), 0);
    EXPECT_EQ(async::port_fd(*port), fd);
    // Already agreed: asked again, nothing is said.
    write_all(caller, cmd(cmd_do, opt_echo) + cmd(cmd_will, opt_binary) + "k");
    EXPECT_EQ(door_receive(*port, 1), "k");
    // No second offer; the purged request answered once.
    EXPECT_EQ(show(wire_through_marker()), show(cmd(cmd_wont, opt_ttype) + "Z"));
}

pid_t start_on(int fd, const char *const argv[]) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return pid;
}

// A child that echoes: what the caller sends reaches it unescaped, what it writes goes out
// escaped, the request in between is answered by the relay, and afterwards the line is the
// door's again, decoding in line mode.
TEST_F(TelnetLine, ChildIsRelayedAndTheLineComesBack) {
    agree();
    door_send(*port, "1");
    EXPECT_EQ(read_through(caller, "1"), "1");
    async::port_release(*port);
    for (int pass = 0; pass < 2; ++pass) { // a second child gets a relay as the first did
        SCOPED_TRACE(pass);
        const int child_fd = async::port_relay_open(*port);
        ASSERT_GE(child_fd, 0) << async::port_error_text(*port);
        const char *const argv[] = {"cat", nullptr};
        const pid_t pid = start_on(child_fd, argv);
        const std::string data = "x\xFF\r\n\x01y";
        write_all(caller, escaped(data) + cmd(cmd_do, opt_ttype));
        std::string wire;
        const auto end_at = Clock::now() + generous;
        auto done = [&] {
            return wire.find(escaped(data)) != std::string::npos &&
                   wire.find(cmd(cmd_wont, opt_ttype)) != std::string::npos;
        };
        while (!done() && Clock::now() < end_at) {
            async::port_relay_pump(*port, -1, 50);
            char buf[4096];
            const ssize_t r = recv(caller, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                wire.append(buf, static_cast<std::size_t>(r));
        }
        EXPECT_TRUE(done()) << show(wire);
        EXPECT_TRUE(async::port_released_carrier(*port));
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        async::port_relay_close(*port);
        EXPECT_FALSE(async::port_relay_is_open(*port));
    }
    ASSERT_EQ(async::port_open(*port, 0, 0, 0, 0, "38400N81"), 0);
    write_all(caller, std::string("q\r\0w", 4));
    EXPECT_EQ(show(door_receive(*port, 3)), show("q\rw"));
}

TEST_F(TelnetLine, HangUpWhileAChildRunsIsCarrierLoss) {
    agree();
    async::port_release(*port);
    const int child_fd = async::port_relay_open(*port);
    ASSERT_GE(child_fd, 0);
    const char *const argv[] = {"sleep", "60", nullptr};
    const pid_t pid = start_on(child_fd, argv);
    EXPECT_TRUE(async::port_released_carrier(*port));
    close(caller);
    caller = -1;
    const auto end_at = Clock::now() + generous;
    while (async::port_released_carrier(*port) && Clock::now() < end_at)
        async::port_relay_pump(*port, -1, 50);
    EXPECT_FALSE(async::port_released_carrier(*port));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    async::port_relay_close(*port);
    ASSERT_EQ(async::port_open(*port, 0, 0, 0, 0, "38400N81"), 0);
    EXPECT_FALSE(async::carrier_present(*port));
}

} // namespace
