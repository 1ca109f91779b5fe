// The real juxdoor on the lines a caller really uses: transfers on a pty line with the
// caller's own lrzsz (rz for ZMODEM down, sx -k for XMODEM-1K up), a TCP connection on
// loopback as a socket line, and the end of a local-mode call whose line hangs up.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "door/hostdata/reply_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using e2e::Line;

const std::string menu_prompt = "\033[1;33mJUX MENU [\033[37mD U G H Q\033[33m]: \033[0m";
const std::string return_prompt =
    "\r\n\033[0;1;37mPress [\033[1;33mRETURN\033[0;1;37m] to continue...\033[0m";

std::size_t count_of(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

bool have(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class CallerLine : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::User user;
        user.conferences = {{1, 0}};
        e2e::Node node;
        node.call_deadline = e2e::call_clock_in_minutes(60) + 3000;
        fx.standard(user, node);
        fx.add_conference(1, e2e::Conference{"General"});
        std::vector<e2e::Message> messages(3);
        messages[1].text = std::string(6000, 'M') + "\r\n";
        fx.write_messages(1, messages);
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
    }

    // At the menu again after RETURN: the menu comes once, and nothing follows it (no
    // protocol byte left over answering the prompt or reaching the menu as keys).
    void back_at_the_menu_once(Door &door) {
        const std::size_t before = door.received_size();
        door.type("\r");
        ASSERT_TRUE(door.wait_for(menu_prompt, 30000, before));
        door.settle(1500);
        const std::string after = door.received_since(before);
        EXPECT_EQ(count_of(after, menu_prompt), 1u) << e2e::printable(after);
        EXPECT_EQ(after.substr(after.size() - menu_prompt.size()), menu_prompt)
            << e2e::printable(after);
    }

    void quit(Door &door) {
        door.type("q");
        EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
        EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    }

    HostFixture fx;
    std::string caller_dir;
};

// ZMODEM down on a pty line (named by its path, and as stdio, the usual hand-over): the
// real sz in the door, the caller's real rz on the pty's other side. sz's closing "OO"
// reaches rz, so rz ends at once; after it the caller gets exactly the RETURN prompt.
TEST_F(CallerLine, ZmodemDownloadOnAPtyEndsAtOnceAndLeavesNothingBehind) {
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-q *F")});
    for (Line line : {Line::pty, Line::stdio}) {
        SCOPED_TRACE(line == Line::pty ? "pty path" : "stdio");
        fx.write_lock();
        HostFixture::remove_file(caller_dir + "/OFF001.ZIP");
        DoorOptions o;
        o.line = line;
        Door door(fx, o);
        ASSERT_TRUE(door.wait_for(menu_prompt));
        const std::size_t mark = door.received_size();
        door.type("D");
        ASSERT_TRUE(door.wait_for("]oodbye when done? ", 30000, mark));
        door.type("Y");
        ASSERT_TRUE(door.wait_for("Beginning transfer now.", 60000, mark));
        // rz starts before the door's three-second pause; the transfer itself takes well
        // under a second, and rz waiting for a lost "OO" would add ten.
        const auto started = Clock::now();
        std::string err;
        ASSERT_EQ(door.run_on_line({"rz", "-q", "-y"}, caller_dir, 60000, &err), 0) << err;
        const double took = seconds_since(started);
        std::printf("rz ran %.2f s (three of them the door's pause)\n", took);
        EXPECT_LT(took, 3.0 + 4.0);
        EXPECT_TRUE(HostFixture::exists(caller_dir + "/OFF001.ZIP"));

        const std::size_t after_rz = door.received_size();
        ASSERT_TRUE(door.wait_for(return_prompt, 30000, after_rz));
        door.settle(300);
        EXPECT_EQ(e2e::printable(door.received_since(after_rz)), e2e::printable(return_prompt));
        back_at_the_menu_once(door);
        quit(door);
        // The pointer moved: the next download has nothing new; put the messages back.
        e2e::User user;
        user.conferences = {{1, 0}};
        fx.write_user(user);
    }
}

std::string reply_archive(const std::string &dir) {
    const std::string src = dir + "/src";
    ::mkdir(src.c_str(), 0755);
    HostFixture::write_file(src + "/A.JUX", hostdata::reply_file_bytes({{.conference = 1,
                                                                         .id_a = 1,
                                                                         .id_b = 2,
                                                                         .id_c = 3,
                                                                         .text = "A reply.\r\n",
                                                                         .from = "TEST CALLER",
                                                                         .subject = "Re: hello"}}));
    const std::string archive = dir + "/JUX001.ZIP";
    if (std::system(("cd '" + src + "' && zip -q -X '" + archive + "' A.JUX").c_str()) != 0)
        return "";
    return archive;
}

// XMODEM-1K up on a pty line: the caller's real sx -k, the door's rx behind its adapter.
// After sx the caller gets exactly the cleared screen and the RETURN prompt.
TEST_F(CallerLine, XmodemUploadOnAPtyLeavesNothingBehind) {
    if (!have("sx") || !have("rx") || !have("zip"))
        GTEST_SKIP() << "lrzsz or zip is missing";
    ASSERT_FALSE(reply_archive(caller_dir).empty());
    Door door(fx);
    ASSERT_TRUE(door.wait_for(menu_prompt));
    const std::size_t mark = door.received_size();
    door.type("U");
    ASSERT_TRUE(door.wait_for("Begin Xmodem/Xmodem1K Send NOW.", 30000, mark));
    std::string err;
    ASSERT_EQ(door.run_on_line({"sx", "-k", "-q", "JUX001.ZIP"}, caller_dir, 60000, &err), 0)
        << err;
    const std::size_t after_sx = door.received_size();
    const std::string expected = "\033[H\033[2J" + return_prompt;
    ASSERT_TRUE(door.wait_for(return_prompt, 30000, after_sx));
    door.settle(300);
    EXPECT_EQ(e2e::printable(door.received_since(after_sx)), e2e::printable(expected));
    door.type("\r");
    ASSERT_TRUE(door.wait_for("Importing To General\r\n", 30000, after_sx));
    ASSERT_TRUE(door.wait_for(return_prompt, 30000, door.received_size() - return_prompt.size()));
    back_at_the_menu_once(door);
    quit(door);
}

// A connected TCP pair on loopback (port 0): the door's end, the caller's end.
std::pair<int, int> loopback_pair() {
    int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lis < 0 || bind(lis, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(lis, 1) != 0 || getsockname(lis, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (lis >= 0)
            close(lis);
        return {-1, -1};
    }
    int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(caller, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(caller);
        close(lis);
        return {-1, -1};
    }
    int door = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    close(lis);
    return {door, caller};
}

// Reads the caller's socket until `text` arrived after `from`, or timeout_ms passed.
bool read_until(int fd, std::string &seen, const std::string &text, std::size_t from,
                int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text, from) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// fd:N on a real TCP connection: the door sets TCP_NODELAY on it, and a whole menu (written
// as several texts) arrives within 5 ms of the key that asked for it; the best of five
// tries counts, so a busy machine does not decide.
TEST_F(CallerLine, TcpSocketLineSendsWithoutDelay) {
    auto [door_end, caller] = loopback_pair();
    ASSERT_GE(door_end, 0);
    const int inherited = fcntl(door_end, F_DUPFD, 20); // without close-on-exec
    DoorOptions o;
    o.line = Line::unset;
    o.env.push_back("JUXLINE=fd:" + std::to_string(inherited));
    auto door = std::make_unique<Door>(fx, o);
    close(inherited);
    std::string seen;
    ASSERT_TRUE(read_until(caller, seen, menu_prompt, 0, 20000)) << e2e::printable(seen);

    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(getsockopt(door_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    close(door_end);

    double best_ms = 1e9;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(write(caller, "1", 1), 1);
        ASSERT_TRUE(read_until(caller, seen, "1", seen.size(), 5000));
        const std::size_t from = seen.size();
        const auto t0 = Clock::now();
        ASSERT_EQ(write(caller, "\r", 1), 1); // a digit line: the menu again
        ASSERT_TRUE(read_until(caller, seen, menu_prompt, from, 5000))
            << e2e::printable(seen.substr(from));
        const double ms = seconds_since(t0) * 1000.0;
        best_ms = ms < best_ms ? ms : best_ms;
        EXPECT_NE(seen.find("JUX", from), std::string::npos);
    }
    std::printf("menu after the key: best %.2f ms of five\n", best_ms);
    EXPECT_LT(best_ms, 5.0);
    ASSERT_EQ(write(caller, "q", 1), 1);
    EXPECT_EQ(door->wait_exit(), 0) << door->stderr_text();
    close(caller);
}

e2e::Node local_node() {
    e2e::Node n;
    n.local_mode = 1;
    n.call_deadline = e2e::call_clock_in_minutes(60) + 3000;
    return n;
}

// Local mode with no local console: the caller leaving at the menu ends the door through
// the exit path within 2 s (the lock goes), on a socket line and on a pty line.
TEST_F(CallerLine, LocalModeWithoutConsoleEndsWhenTheLineHangsUp) {
    for (Line line : {Line::socket, Line::pty}) {
        SCOPED_TRACE(line == Line::socket ? "socket" : "pty");
        fx.write_lock();
        fx.write_node(local_node());
        DoorOptions o;
        o.line = line;
        Door door(fx, o);
        ASSERT_TRUE(door.wait_for(menu_prompt));
        door.drop_carrier();
        const auto t0 = Clock::now();
        EXPECT_EQ(door.wait_exit(2000), 0) << door.stderr_text();
        std::printf("ended %.3f s after the hang-up\n", seconds_since(t0));
        EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    }
}

// With a local console the sysop carries on: local mode still ignores the carrier.
TEST_F(CallerLine, LocalModeWithAConsoleGoesOnAfterAHangUp) {
    fx.write_node(local_node());
    DoorOptions o;
    o.line = Line::socket;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_local("JUX MENU ["));
    door.drop_carrier();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(door.running());
    const std::size_t before = door.local_size();
    door.type_local("2\r"); // the sysop's digit line: the menu again
    EXPECT_TRUE(door.wait_local("JUX MENU [", 20000, before));
    door.type_local("q");
    EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
}

} // namespace
