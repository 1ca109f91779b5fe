// juxline end to end: the real broker on a loopback port, a telnet caller (the tests' telnet
// client, which also runs rz), an emulator stand-in that holds the node's pty and keeps
// reading it as dosemu2 does, and the real door started through `juxline handover`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/async/telnet_peer.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using telnet_test::TelnetPeer;

const std::string menu_prompt = "JUX MENU [";

bool eventually(const std::function<bool()> &ready, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The broker, started in the foreground with its log in a file.
class Broker {
  public:
    Broker(const std::string &dir, int nodes, const std::vector<std::string> &extra = {}) {
        control = dir + "/control";
        log_path = dir + "/juxline.log";
        std::vector<std::string> args = {e2e::build_path("juxline"),
                                         "serve",
                                         "--control",
                                         control,
                                         "--pty-dir",
                                         dir,
                                         "--nodes",
                                         std::to_string(nodes),
                                         "--listen",
                                         "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(log, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        EXPECT_TRUE(eventually([&] { return log().find("ready:") != std::string::npos; }, 10000))
            << log();
        const std::string l = log();
        std::size_t at = l.find(" port ");
        if (at != std::string::npos)
            port = std::atoi(l.c_str() + at + 6);
    }
    ~Broker() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    std::string log() const { return file_text(log_path); }
    // Until the log holds `count` lines of callers connected (the broker has taken the call).
    bool wait_connected(int count) const {
        return eventually([&] {
            const std::string l = log();
            int n = 0;
            for (std::size_t at = 0; (at = l.find(" connected\n", at)) != std::string::npos; ++at)
                ++n;
            return n >= count;
        });
    }
    // A caller's connection to the broker's port.
    int dial() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
        return fd;
    }

    pid_t pid = -1;
    int port = 0;
    std::string control, log_path;
};

// The emulator's side of a node: the pty opened at its stable path and read all the time.
class StandIn {
  public:
    explicit StandIn(const std::string &link) {
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << link;
        thread_ = std::thread([this] { loop(); });
    }
    ~StandIn() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string received() {
        std::lock_guard<std::mutex> g(mu_);
        return data_;
    }
    bool hung_up() const { return hung_up_; }
    void write(const std::string &s) {
        EXPECT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    bool wait_for(const std::string &text, std::size_t from = 0) {
        return eventually([&] { return received().find(text, from) != std::string::npos; });
    }

  private:
    void loop() {
        while (!stop_ && !hung_up_) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> g(mu_);
                data_.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno == EIO) {
                hung_up_ = true; // a pty reports the caller's hang-up so
            }
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::string data_;
    std::atomic<bool> stop_{false}, hung_up_{false};
};

// A caller on the real socat: its standard input and output are the test's pipes, read
// all the time; killing it hangs up.
class SocatCaller {
  public:
    explicit SocatCaller(int port) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
            ::execlp("socat", "socat", "-", target.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        thread_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(from_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(mu_);
                data_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~SocatCaller() {
        hang_up();
        thread_.join();
        ::close(from_);
    }
    void type(const std::string &s) {
        EXPECT_EQ(::write(to_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    bool wait_for(const std::string &text) {
        return eventually([&] {
            std::lock_guard<std::mutex> g(mu_);
            return data_.find(text) != std::string::npos;
        });
    }
    void hang_up() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(to_);
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::string data_;
};

// The door's pid: the one child of the hand-over client.
pid_t child_of(pid_t parent) {
    pid_t found = -1;
    eventually(
        [&] {
            std::istringstream in(file_text("/proc/" + std::to_string(parent) + "/task/" +
                                            std::to_string(parent) + "/children"));
            return static_cast<bool>(in >> found);
        },
        10000);
    return found;
}

class JuxlineE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::User user;
        user.conferences = {{1, 0}};
        fx.standard(user);
        std::vector<e2e::Message> messages(3);
        messages[1].text = std::string(3000, '\xFF') + "\r\n"; // IAC bytes through the hand-over
        fx.add_conference(1, e2e::Conference{"General"});
        fx.write_messages(1, messages);
        fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-b -q *F")});
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
        broker = std::make_unique<Broker>(fx.root(), 2);
    }
    // The door as the emulator's `unix` command starts it: through the hand-over client.
    DoorOptions through_handover(int node = 1) {
        DoorOptions opt;
        opt.line = e2e::Line::unset; // the hand-over sets JUXLINE
        opt.wrapper = {e2e::build_path("juxline"), "handover", "--control", broker->control,
                       std::to_string(node),       "--"};
        return opt;
    }

    HostFixture fx;
    std::string caller_dir;
    std::unique_ptr<Broker> broker;
};

TEST_F(JuxlineE2e, CallerWorksTheDoorThroughTheHandOverAndComesBackToTheBbs) {
    StandIn bbs(fx.root() + "/juxline.1");
    TelnetPeer caller(broker->dial());
    ASSERT_TRUE(broker->wait_connected(1));
    bbs.write("Welcome to the BBS\r\n");
    ASSERT_TRUE(caller.wait_for("Welcome to the BBS"));
    caller.type("m");
    ASSERT_TRUE(bbs.wait_for("m"));
    const std::string before_door = bbs.received();

    {
        Door door(fx, through_handover());
        ASSERT_TRUE(caller.wait_for(menu_prompt)) << door.stderr_text();
        // One node, one door: a second hand-over is refused while this one runs.
        std::string err = e2e::run_capture(e2e::build_path("juxline") + " handover --control " +
                                           broker->control + " 1 -- true 2>&1");
        EXPECT_NE(err.find("node 1 is already handed over"), std::string::npos) << err;

        std::size_t mark = caller.received_size();
        caller.type("D");
        ASSERT_TRUE(caller.wait_for("]oodbye when done? ", 30000, mark));
        caller.type("Y");
        ASSERT_TRUE(caller.wait_for("Beginning transfer now.", 60000, mark));
        std::string rz_err;
        ASSERT_EQ(caller.run({"rz", "-q", "-y"}, caller_dir, 120000, &rz_err), 0) << rz_err;
        ASSERT_TRUE(caller.wait_for("RETURN", 60000, mark));
        mark = caller.received_size();
        caller.type("\r");
        ASSERT_TRUE(caller.wait_for(menu_prompt, 30000, mark));
        caller.type("Q");
        EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    }
    // The download counted: the caller's pointer moved to the last message.
    const std::vector<uint8_t> user = HostFixture::read_file(fx.node_path("user1.qbs"));
    ASSERT_GE(user.size(), 206u);
    EXPECT_EQ(user[204] | user[205] << 8, 3);
    // The archive arrived whole: unzip can test it.
    int status = -1;
    e2e::run_capture("unzip -tq '" + caller_dir + "/OFF001.ZIP' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);

    // The stand-in read nothing of the door's session, and has the caller back.
    EXPECT_EQ(bbs.received(), before_door);
    caller.type("back");
    ASSERT_TRUE(bbs.wait_for("back", before_door.size()));
    EXPECT_EQ(bbs.received(), before_door + "back");
    std::size_t mark = caller.received_size();
    const std::size_t wire_mark = caller.wire_received().size();
    bbs.write("Goodbye\rfrom the BBS\r\n");
    EXPECT_TRUE(caller.wait_for("from the BBS", 20000, mark));
    EXPECT_FALSE(bbs.hung_up());
    // Binary both ways again after the door's own negotiation: a lone CR goes as it is.
    EXPECT_NE(caller.wire_received().find("Goodbye\rfrom", wire_mark), std::string::npos)
        << e2e::printable(caller.wire_received().substr(wire_mark));

    const std::string log = broker->log();
    EXPECT_NE(log.find("node 1: caller 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("node 1: handed over to pid"), std::string::npos) << log;
    EXPECT_NE(log.find("node 1: back from the door"), std::string::npos) << log;
    EXPECT_NE(log.find("node 1: hand-over refused: node 1 is already handed over"),
              std::string::npos)
        << log;
}

TEST_F(JuxlineE2e, HangUpDuringTheDoorEndsTheDoorThenTheBbsCarrier) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "socat is not installed";
    StandIn bbs(fx.root() + "/juxline.1");
    auto caller = std::make_unique<SocatCaller>(broker->port);
    ASSERT_TRUE(broker->wait_connected(1));
    bbs.write("hello\r\n");
    ASSERT_TRUE(caller->wait_for("hello"));
    Door door(fx, through_handover());
    ASSERT_TRUE(caller->wait_for(menu_prompt)) << door.stderr_text();
    const pid_t juxdoor = child_of(door.pid());
    ASSERT_GT(juxdoor, 0);
    caller->hang_up();
    // The door sees the carrier go; the emulator's pty keeps it until the door is done (the
    // hand-over client reaps the door before it gives the line back, so the door's pid
    // stands until then).
    while (::kill(juxdoor, 0) == 0) {
        EXPECT_FALSE(bbs.hung_up());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    EXPECT_TRUE(eventually([&] { return bbs.hung_up(); })) << broker->log();
    EXPECT_NE(broker->log().find("node 1: caller 127.0.0.1:"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return broker->log().find("hung up") != std::string::npos; }));

    // The node takes the next caller on a fresh pty at the same path.
    StandIn next(fx.root() + "/juxline.1");
    TelnetPeer second(broker->dial());
    ASSERT_TRUE(broker->wait_connected(2));
    second.type("again");
    EXPECT_TRUE(next.wait_for("again"));
}

TEST_F(JuxlineE2e, KilledDoorGivesTheLineBack) {
    StandIn bbs(fx.root() + "/juxline.1");
    TelnetPeer caller(broker->dial());
    ASSERT_TRUE(broker->wait_connected(1));
    bbs.write("hello\r\n");
    ASSERT_TRUE(caller.wait_for("hello"));
    const std::string before_door = bbs.received();
    Door door(fx, through_handover());
    ASSERT_TRUE(caller.wait_for(menu_prompt)) << door.stderr_text();
    const pid_t juxdoor = child_of(door.pid());
    ASSERT_GT(juxdoor, 0);
    ASSERT_EQ(::kill(juxdoor, SIGKILL), 0);
    EXPECT_EQ(door.wait_exit(), 128 + SIGKILL); // the client passes the door's end on
    ASSERT_TRUE(
        eventually([&] { return broker->log().find("back from the door") != std::string::npos; }));
    caller.type("still here");
    EXPECT_TRUE(bbs.wait_for("still here", before_door.size()));
    std::size_t mark = caller.received_size();
    bbs.write("menu again\r\n");
    EXPECT_TRUE(caller.wait_for("menu again", 20000, mark));
    EXPECT_FALSE(bbs.hung_up());
}

// Node 2's caller reads nothing while its BBS writes on and on: node 1 copies all the same.
TEST_F(JuxlineE2e, OneStalledNodeNeverHoldsUpAnother) {
    StandIn bbs1(fx.root() + "/juxline.1");
    TelnetPeer caller1(broker->dial());
    ASSERT_TRUE(broker->wait_connected(1));
    const int stalled = broker->dial(); // node 2; never read
    ASSERT_TRUE(broker->wait_connected(2));
    const int bbs2 =
        ::open((fx.root() + "/juxline.2").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(bbs2, 0);
    const std::string chunk(4096, 'x');
    std::size_t written = 0;
    // Until every buffer on the way is full and the pty refuses more.
    for (int quiet = 0; quiet < 20;) {
        ssize_t n = ::write(bbs2, chunk.data(), chunk.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_GT(written, 16384u);
    for (int i = 0; i < 3; ++i) {
        const std::string word = "ping" + std::to_string(i);
        caller1.type(word);
        EXPECT_TRUE(bbs1.wait_for(word));
        std::size_t mark = caller1.received_size();
        bbs1.write("pong" + std::to_string(i));
        EXPECT_TRUE(caller1.wait_for("pong" + std::to_string(i), 20000, mark));
    }
    ::close(bbs2);
    ::close(stalled);
}

// A node on a serial line (here a pty standing in for the modem's device): copied to the
// emulator's pty, and lent to the door as fd:N.
TEST_F(JuxlineE2e, SerialLineIsCopiedAndLentAsADescriptor) {
    const int modem = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(modem, 0);
    ASSERT_EQ(::grantpt(modem), 0);
    ASSERT_EQ(::unlockpt(modem), 0);
    const std::string device = ::ptsname(modem);
    const std::string dir = fx.root() + "/serial";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto serial = std::make_unique<Broker>(
        dir, 1, std::vector<std::string>{"--serial", "1=" + device + "@19200"});
    StandIn bbs(dir + "/juxline.1");
    ASSERT_EQ(::write(modem, "CONNECT\r", 8), 8);
    EXPECT_TRUE(bbs.wait_for("CONNECT\r"));
    int status = -1;
    const std::string said =
        e2e::run_capture(e2e::build_path("juxline") + " handover --control " + serial->control +
                             " 1 -- sh -c 'printf \"%s\" \"$JUXLINE\" >&${JUXLINE#fd:}' 2>&1",
                         &status);
    EXPECT_EQ(status, 0) << said;
    std::string got;
    EXPECT_TRUE(eventually([&] {
        char buf[256];
        struct pollfd p {
            modem, POLLIN, 0
        };
        if (::poll(&p, 1, 10) == 1) {
            ssize_t n = ::read(modem, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
        }
        return got.rfind("fd:", 0) == 0;
    })) << got;
    ASSERT_EQ(::write(modem, "after", 5), 5);
    EXPECT_TRUE(bbs.wait_for("after"));
    EXPECT_NE(serial->log().find("node 1: serial line " + device), std::string::npos)
        << serial->log();
    serial.reset();
    ::close(modem);
}

TEST(JuxlineUsage, BadRequestsAreRefusedWithAReason) {
    struct Case {
        std::string args, said;
        int status;
    } cases[] = {
        {"", "no command", 2},
        {"serve --pty-dir /tmp --nodes 1 --listen 127.0.0.1:0", "no control socket", 2},
        {"serve --control /nonexistent/c --pty-dir /tmp --nodes 0 --listen 0",
         "--nodes takes 1 to 999", 2},
        {"handover --control /nonexistent/c 1 true", "needs -- before the command", 2},
        {"handover --control /nonexistent/c 1 -- true", "no broker answers on /nonexistent/c", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        std::string out = e2e::run_capture("env -u JUXLINE_CONTROL " + e2e::build_path("juxline") +
                                               " " + c.args + " 2>&1",
                                           &status);
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
    }
}

} // namespace
