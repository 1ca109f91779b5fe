// The relay between a child (on a socketpair or a pty) and the telnet connection, with real
// processes: every byte value both ways, negotiation in the middle of a stream, lrzsz
// transfers through it, and a caller who hangs up while the child runs.
#include "platform/async/telnet.h"
#include "tests/async/telnet_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using async::TelnetCodec;
using async::TelnetRelay;
using namespace async::telnet;
using telnet_test::TelnetPeer;

namespace {

namespace fs = std::filesystem;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "telnet_relay_XXXXXX").string();
        char *made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path &p, const std::string &bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every byte value, many 0xFF runs and CR/LF/NUL combinations, then noise.
std::string test_payload(std::size_t bytes) {
    std::string out;
    for (int i = 0; i < 256; ++i)
        out += static_cast<char>(i);
    out += std::string(300, '\xFF');
    out += std::string("\r\0\r\n\n\r\x11\x13\x18\xFF\r", 11);
    std::mt19937 rng(42);
    while (out.size() < bytes)
        out += static_cast<char>(rng() & 0xFF);
    out.resize(bytes);
    return out;
}

// A raw pty pair (80 x 25) as a child's side of the relay: a program that wants a
// terminal. 0, or the errno with nothing left open.
int open_relay_pty(int &master_fd, int &slave_fd, int cols = 80, int rows = 25) {
    master_fd = slave_fd = -1;
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return errno;
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        int e = errno;
        close(m);
        return e != 0 ? e : EIO;
    }
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        int e = errno;
        close(m);
        return e;
    }
    termios tio{};
    if (tcgetattr(s, &tio) != 0) {
        int e = errno;
        close(s);
        close(m);
        return e;
    }
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (tcsetattr(s, TCSANOW, &tio) != 0 || ioctl(s, TIOCSWINSZ, &ws) != 0) {
        int e = errno;
        close(s);
        close(m);
        return e;
    }
    master_fd = m;
    slave_fd = s;
    return 0;
}

enum class ChildSide { socketpair, pty };

// The door's side of a call on a telnet socket, as the launcher runs a child on it: the
// child on the far end of a relay socketpair (or pty), the relay pumped until it has ended.
class DoorSide {
  public:
    explicit DoorSide(int socket_fd) : sock_(socket_fd) {
        std::vector<uint8_t> offer;
        codec_.open_offer(offer);
        EXPECT_EQ(write(sock_, offer.data(), offer.size()), static_cast<ssize_t>(offer.size()));
    }
    ~DoorSide() {
        relay_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (relay_fd_ >= 0)
            close(relay_fd_);
        close(sock_);
    }
    TelnetCodec &codec() { return codec_; }
    TelnetRelay &relay() { return *relay_; }
    pid_t pid() const { return pid_; }
    int last_finish() const { return last_finish_; }

    // Starts argv with the child's end as standard input and output, standard error into
    // `err_path`.
    void start(const std::vector<std::string> &argv, const fs::path &cwd,
               ChildSide side = ChildSide::socketpair, const fs::path &err_path = "/dev/null") {
        int child_end = -1;
        ASSERT_EQ(side == ChildSide::pty ? open_relay_pty(relay_fd_, child_end)
                                         : async::open_relay_socketpair(relay_fd_, child_end),
                  0);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (chdir(cwd.c_str()) != 0)
                _exit(127);
            dup2(child_end, 0);
            dup2(child_end, 1);
            if (err >= 0)
                dup2(err, 2);
            signal(SIGPIPE, SIG_DFL);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(child_end); // so that the end of the child shows as the end of its side
        relay_ = std::make_unique<TelnetRelay>(relay_fd_, sock_, codec_);
    }

    // Pumps until the child ends, then finishes the relay. Exit status, or -1 if it is
    // still running after timeout_ms.
    int run_to_end(int timeout_ms) {
        const int64_t deadline = now_ms() + timeout_ms;
        int status = -1;
        while (pid_ > 0 && now_ms() < deadline) {
            relay_->pump(50);
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -(128 + WTERMSIG(st));
            }
        }
        if (pid_ > 0)
            return -1;
        last_finish_ = relay_->finish(10000);
        relay_.reset();
        return status;
    }

    // Pumps with no child until `done` or timeout_ms: negotiation needs no child.
    bool pump_until(const std::function<bool()> &done, int timeout_ms) {
        int relay_end = -1, child_end = -1;
        EXPECT_EQ(async::open_relay_socketpair(relay_end, child_end), 0);
        bool ok = false;
        {
            TelnetRelay r(relay_end, sock_, codec_);
            const int64_t deadline = now_ms() + timeout_ms;
            while (!(ok = done()) && now_ms() < deadline)
                r.pump(50);
        }
        close(child_end);
        close(relay_end);
        return ok;
    }

  private:
    int sock_;
    int relay_fd_ = -1;
    pid_t pid_ = -1;
    TelnetCodec codec_;
    std::unique_ptr<TelnetRelay> relay_;
    int last_finish_ = 0;
};

// Door and peer agree on binary both ways, and the door has refused the peer's window size
// and terminal type, before anything is relayed.
void negotiate(DoorSide &door, TelnetPeer &peer) {
    const std::string refusals[] = {telnet_test::iac_cmd(cmd_dont, opt_naws),
                                    telnet_test::iac_cmd(cmd_dont, opt_ttype)};
    ASSERT_TRUE(door.pump_until(
        [&] {
            const std::string wire = peer.wire_received();
            for (const auto &r : refusals)
                if (wire.find(r) == std::string::npos)
                    return false;
            return door.codec().we_do(opt_binary) && door.codec().caller_does(opt_binary) &&
                   peer.door_does(opt_binary) && peer.peer_does(opt_binary);
        },
        20000));
}

bool have(const char *program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace

TEST(TelnetRelay, ChildOutputReachesTheCallerWithEveryByteValue) {
    struct Case {
        const char *what;
        bool tcp;
        ChildSide side;
    };
    const Case cases[] = {{"socketpair", false, ChildSide::socketpair},
                          {"tcp", true, ChildSide::socketpair},
                          {"child on a pty", false, ChildSide::pty}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        const std::string payload = test_payload(200000);
        write_file(dir.path / "out.bin", payload);
        auto [door_end, peer_end] =
            k.tcp ? telnet_test::loopback_tcp_pair() : telnet_test::unix_socket_pair();
        ASSERT_GE(door_end, 0);
        DoorSide door(door_end);
        TelnetPeer peer(peer_end);
        negotiate(door, peer);
        const std::size_t mark = peer.received_size();
        const std::size_t wire_mark = peer.wire_received().size();
        door.start({"cat", "out.bin"}, dir.path, k.side);
        ASSERT_EQ(door.run_to_end(60000), 0);
        EXPECT_EQ(door.last_finish(), async::relay_child_closed);
        ASSERT_TRUE(peer.wait_for(payload.substr(payload.size() - 64), 20000, mark));
        const std::string got = peer.received().substr(mark);
        ASSERT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
        // On the wire every 0xFF of the data went doubled, and nothing else was added.
        const auto ff =
            static_cast<std::size_t>(std::count(payload.begin(), payload.end(), '\xFF'));
        EXPECT_EQ(peer.wire_received().size() - wire_mark, payload.size() + ff);
    }
}

TEST(TelnetRelay, CallerBytesReachTheChildCleanAmongNegotiation) {
    TempDir dir;
    const std::string payload = test_payload(100000);
    auto [door_end, peer_end] = telnet_test::unix_socket_pair();
    ASSERT_GE(door_end, 0);
    DoorSide door(door_end);
    TelnetPeer peer(peer_end);
    negotiate(door, peer);
    const std::size_t wire_mark = peer.wire_received().size();
    door.start({"sh", "-c", "head -c " + std::to_string(payload.size()) + " > in.bin"}, dir.path,
               ChildSide::pty);
    // A request and a window-size change in the middle of the data, as a client sends them
    // when its window is resized.
    peer.send_data(payload.substr(0, 40000));
    peer.send_wire(telnet_test::iac_cmd(cmd_do, opt_ttype) + telnet_test::naws(132, 50));
    peer.send_data(payload.substr(40000));
    ASSERT_EQ(door.run_to_end(60000), 0);
    const std::string got = read_file(dir.path / "in.bin");
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    // The request was refused on the wire by the relay, once.
    const std::string wire = peer.wire_received().substr(wire_mark);
    const std::string refusal = telnet_test::iac_cmd(cmd_wont, opt_ttype);
    EXPECT_NE(wire.find(refusal), std::string::npos);
    EXPECT_EQ(wire.find(refusal), wire.rfind(refusal));
}

TEST(TelnetRelay, TransfersThroughTheRelayAreExact) {
    if (!have("sz") || !have("rz") || !have("sx") || !have("rx"))
        GTEST_SKIP() << "lrzsz is not installed";
    struct Case {
        const char *what;
        std::vector<std::string> door_child, caller_program;
        const char *door_file, *caller_file; // the file sent, and where it lands
        bool door_sends;
    };
    const Case cases[] = {
        {"ZMODEM to the caller",
         {"sz", "-q", "data.bin"},
         {"rz", "-q", "-y"},
         "data.bin",
         "data.bin",
         true},
        {"XMODEM-1K from the caller",
         {"rx", "-c", "-q", "data.bin"},
         {"sx", "-k", "-q", "data.bin"},
         "data.bin",
         "data.bin",
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        fs::create_directory(dir.path / "door");
        fs::create_directory(dir.path / "caller");
        const std::string payload = test_payload(70000 + 37);
        fs::path from =
            k.door_sends ? dir.path / "door" / k.door_file : dir.path / "caller" / k.caller_file;
        fs::path to =
            k.door_sends ? dir.path / "caller" / k.caller_file : dir.path / "door" / k.door_file;
        write_file(from, payload);

        auto [door_end, peer_end] = telnet_test::loopback_tcp_pair();
        ASSERT_GE(door_end, 0);
        DoorSide door(door_end);
        TelnetPeer peer(peer_end);
        negotiate(door, peer);
        int caller_status = -99;
        std::string caller_err;
        std::thread caller([&] {
            caller_status =
                peer.run(k.caller_program, (dir.path / "caller").string(), 120000, &caller_err);
        });
        door.start(k.door_child, dir.path / "door", ChildSide::socketpair, dir.path / "door.err");
        int door_status = door.run_to_end(120000);
        caller.join();
        EXPECT_EQ(door_status, 0) << read_file(dir.path / "door.err");
        EXPECT_EQ(caller_status, 0) << caller_err;
        std::string got = read_file(to);
        if (!k.door_sends) {
            // XMODEM pads the last block with ^Z.
            ASSERT_GE(got.size(), payload.size());
            EXPECT_LT(got.size() - payload.size(), 128u);
            EXPECT_EQ(got.find_first_not_of('\x1A', payload.size()), std::string::npos);
            got.resize(payload.size());
        }
        ASSERT_EQ(got.size(), payload.size());
        EXPECT_TRUE(got == payload);
    }
}

// The carrier test while a child runs: the relay reports the caller's hang-up, also while
// the child floods output the caller no longer reads, and holds no more than it must.
TEST(TelnetRelay, HangUpIsReportedWhileTheChildRuns) {
    struct Case {
        const char *what;
        bool tcp;
        bool silent_caller; // a raw socket end that reads nothing, instead of a telnet peer
        bool caller_floods; // the caller sends more than the child (which reads nothing) takes
        std::vector<std::string> child;
    };
    const Case cases[] = {
        {"idle child, socketpair", false, false, false, {"sleep", "60"}},
        {"reading child, tcp", true, false, false, {"cat"}},
        {"flooding child, caller not reading", false, true, false, {"yes", "0123456789"}},
        {"flooding child, caller not reading, tcp", true, true, false, {"yes", "0123456789"}},
        {"caller flooding a child that does not read", false, false, true, {"sleep", "60"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        auto [door_end, peer_end] =
            k.tcp ? telnet_test::loopback_tcp_pair() : telnet_test::unix_socket_pair();
        ASSERT_GE(door_end, 0);
        DoorSide door(door_end);
        std::unique_ptr<TelnetPeer> peer;
        if (!k.silent_caller) {
            peer = std::make_unique<TelnetPeer>(peer_end);
            negotiate(door, *peer);
        }
        door.start(k.child, dir.path);
        if (k.caller_floods)
            peer->send_data(std::string(4 << 20, 'x'));
        std::size_t most_pending = 0;
        bool hung_up = false;
        const int64_t deadline = now_ms() + 30000;
        int state = 0;
        while (now_ms() < deadline && !(state & async::relay_hangup)) {
            state = door.relay().pump(50);
            most_pending = std::max(
                {most_pending, door.relay().pending_to_socket(), door.relay().pending_to_child()});
            // Hang up at once, or once one side has filled its buffer.
            if (!hung_up && (k.silent_caller || k.caller_floods ? most_pending >= 65536 : true)) {
                if (peer)
                    peer->hang_up();
                else
                    close(peer_end);
                hung_up = true;
            }
        }
        EXPECT_TRUE(hung_up);
        EXPECT_TRUE(state & async::relay_hangup);
        EXPECT_FALSE(state & async::relay_child_closed);
        EXPECT_LT(most_pending, 256u * 1024u);
        EXPECT_EQ(door.relay().pending_to_socket(), 0u);
        EXPECT_GT(door.pid(), 0); // still running: ending it is the launcher's watchdog's job
        // After the hang-up the flood is read and dropped, so the child is never stuck.
        for (int i = 0; i < 5; ++i)
            door.relay().pump(10);
        EXPECT_EQ(door.relay().pending_to_socket(), 0u);
    }
}

// The peer's plain end, as a harness uses it: clean bytes in and out, through a child that
// echoes them; closing the plain end is the caller hanging up.
TEST(TelnetRelay, PeerPlainEndCarriesCleanBytesAndHangsUp) {
    TempDir dir;
    const std::string payload = test_payload(150000);
    auto [door_end, peer_end] = telnet_test::unix_socket_pair();
    ASSERT_GE(door_end, 0);
    DoorSide door(door_end);
    TelnetPeer peer(peer_end);
    negotiate(door, peer);
    int plain = peer.plain_end();
    ASSERT_GE(plain, 0);
    door.start({"cat"}, dir.path);
    std::string echoed;
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < payload.size()) {
            ssize_t n = write(plain, payload.data() + at, payload.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
    });
    const int64_t deadline = now_ms() + 60000;
    char buf[8192];
    fcntl(plain, F_SETFL, fcntl(plain, F_GETFL) | O_NONBLOCK);
    while (echoed.size() < payload.size() && now_ms() < deadline) {
        door.relay().pump(20);
        ssize_t n;
        while ((n = read(plain, buf, sizeof buf)) > 0)
            echoed.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    ASSERT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);

    close(plain);
    int state = 0;
    while (!(state & async::relay_hangup) && now_ms() < deadline)
        state = door.relay().pump(50);
    EXPECT_TRUE(state & async::relay_hangup);
}
