// The test-side telnet client (see telnet_peer.h).
#include "tests/async/telnet_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace telnet_test {
namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, ECHO_OPT = 1, SGA = 3, TTYPE = 24, NAWS = 31;
constexpr uint8_t TTYPE_IS = 0, TTYPE_SEND = 1;
// Reading from one side pauses while the queue towards the other side holds this much. It is
// checked before a read, so a queue can pass the mark by what one read adds.
constexpr std::size_t high_water = 65536;

// Options this client agrees to perform when the door sends DO. Anything else, ECHO included, is
// answered WONT.
bool peer_performs(uint8_t o) {
    return o == BINARY || o == SGA || o == NAWS || o == TTYPE;
}
// Options the door may perform when it sends WILL. NAWS and TTYPE are missing because they
// describe the client's terminal, so the door's offer of them gets DONT.
bool door_may(uint8_t o) {
    return o == BINARY || o == SGA || o == ECHO_OPT;
}

void nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The monotonic clock keeps a deadline right when the system time is changed. 12 s and 345678901
// ns give 12345.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Makes bytes readable in failure messages: an escape byte followed by A comes out as \x1BA.
std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// A pty pair with a raw slave: {master, slave}, or {-1, -1}.
std::pair<int, int> raw_pty() {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return {-1, -1};
    char name[128];
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        close(m);
        return {-1, -1};
    }
    // O_NOCTTY keeps the slave from becoming the test process's controlling terminal.
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (s < 0 || tcgetattr(s, &t) != 0) {
        if (s >= 0)
            close(s);
        close(m);
        return {-1, -1};
    }
    // Raw mode stops the terminal layer from echoing, translating CR and LF or turning control
    // bytes into signals, so binary data passes unchanged.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    return {m, s};
}

} // namespace

// Returns {door, client}, both owned by the caller, or {-1, -1} with a test failure recorded. The
// port is left zero for the kernel to choose, and getsockname reads it back into the address that
// connect uses.
std::pair<int, int> loopback_tcp_pair() {
    int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lis < 0 || bind(lis, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(lis, 1) != 0 || getsockname(lis, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "loopback listen: " << std::strerror(errno);
        if (lis >= 0)
            close(lis);
        return {-1, -1};
    }
    // One thread can do both ends, because the listen queue completes the connection before accept
    // is called.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
        if (client >= 0)
            close(client);
        close(lis);
        return {-1, -1};
    }
    int door = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
    close(lis);
    if (door < 0) {
        ADD_FAILURE() << "loopback accept: " << std::strerror(errno);
        close(client);
        return {-1, -1};
    }
    return {door, client};
}

std::pair<int, int> unix_socket_pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return {-1, -1};
    }
    return {sv[0], sv[1]};
}

std::string iac_cmd(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(option)};
}

// Doubles each 255 so that the receiver takes it as data and not as the start of a command. It
// adds no NUL after CR; TelnetPeer::escape does that.
std::string escape_iac(const std::string &data) {
    std::string out;
    for (char c : data) {
        out += c;
        if (static_cast<uint8_t>(c) == IAC)
            out += c;
    }
    return out;
}

// Builds a complete window size message, each number as two bytes with the high one first. 80 by
// 24 gives 0 80 0 24, and 300 columns give 1 44. A byte of 255 is doubled, since a single one
// would be read as the start of the closing IAC SE.
std::string naws(int cols, int rows) {
    std::string params;
    for (int v : {cols, rows}) {
        params += static_cast<char>((v >> 8) & 0xFF);
        params += static_cast<char>(v & 0xFF);
    }
    return std::string{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(NAWS)} +
           escape_iac(params) + std::string{static_cast<char>(IAC), static_cast<char>(SE)};
}

// ---- the peer ---------------------------------------------------------------------------

TelnetPeer::TelnetPeer(int fd) : TelnetPeer(fd, Options{}) {}

// Takes over fd, which the destructor closes. The thread starts last, so it finds the pipe, the
// option states and the greeting already in place.
TelnetPeer::TelnetPeer(int fd, const Options &opt) : opt_(opt), fd_(fd) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        ADD_FAILURE() << "pipe2";
    nonblocking(fd_);
    if (opt_.greet) {
        std::lock_guard<std::mutex> lk(mu_);
        // Marking the requests as want_yes lets on_verb take the door's agreement as the answer to
        // them. Left at no, each agreement would look like a new request and be answered again.
        door_[ECHO_OPT] = door_[SGA] = Q::want_yes;
        us_[SGA] = us_[NAWS] = us_[TTYPE] = Q::want_yes;
        queue_wire(iac_cmd(DO, ECHO_OPT) + iac_cmd(DO, SGA) + iac_cmd(WILL, SGA) +
                   iac_cmd(WILL, NAWS) + naws(opt_.cols, opt_.rows) + iac_cmd(WILL, TTYPE));
    }
    thread_ = std::thread([this] { thread_main(); });
}

// The thread must be joined before the descriptors are closed, since it polls and reads them until
// it sees stop_.
TelnetPeer::~TelnetPeer() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    wake();
    thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1], sink_fd_})
        if (fd >= 0)
            close(fd);
}

// Makes the thread's poll return so that it rebuilds its descriptor set from the current state.
// The pipe does not block, and a failed write on a full pipe can be ignored because a full pipe is
// already readable.
void TelnetPeer::wake() {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
}

// The caller holds mu_, except that nothing here takes it. Bytes queued by the thread itself go
// out later in the same pass; other callers must call wake() after releasing the lock.
void TelnetPeer::queue_wire(const std::string &bytes) {
    to_door_ += bytes;
}

// Turns plain data into wire bytes; the caller holds mu_ because the option state and opt_ decide
// the result. With translate_enter a CR becomes opt_.enter exactly as configured, with no further
// escaping.
std::string TelnetPeer::escape(const std::string &data, bool translate_enter) const {
    // Until this side has agreed to send binary, a CR that is not followed by LF needs a NUL after
    // it. So "a\rb" goes out as a, CR, NUL, b, while "\r\n" stays as it is. A CR that ends the
    // data also gets the NUL, as the next byte is unknown.
    const bool nvt = us_[BINARY] != Q::yes;
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c == '\r' && translate_enter) {
            out += opt_.enter;
            continue;
        }
        out += c;
        if (static_cast<uint8_t>(c) == IAC)
            out += c;
        else if (c == '\r' && nvt && !(i + 1 < data.size() && data[i + 1] == '\n'))
            out += '\0';
    }
    return out;
}

// Settles one option request. WILL and WONT concern what the door does and use door_; DO and DONT
// concern this side and use us_. A reply goes out only when the door opens the subject or ends an
// option that was on, which keeps two sides from acknowledging each other endlessly.
void TelnetPeer::on_verb(uint8_t verb, uint8_t o) {
    const bool door_side = verb == WILL || verb == WONT;
    const bool on = verb == WILL || verb == DO;
    Q &q = door_side ? door_[o] : us_[o];
    const uint8_t yes = door_side ? DO : WILL, no = door_side ? DONT : WONT;
    if (on) {
        if (q == Q::want_yes) {
            q = Q::yes;
        } else if (q == Q::no) {
            // An accepted option moves to yes. A refused one stays at no, so asking again brings
            // another refusal: DO 99 gets WONT 99 each time.
            if (door_side ? door_may(o) : peer_performs(o)) {
                q = Q::yes;
                queue_wire(iac_cmd(yes, o));
            } else {
                queue_wire(iac_cmd(no, o));
            }
        } else {
            return; // already on: nothing to say
        }
        // The size follows as soon as NAWS is switched on, whether the door asked first or agreed
        // to the greeting. In the second case it repeats the size the greeting already carried.
        if (!door_side && o == NAWS && q == Q::yes)
            queue_wire(naws(opt_.cols, opt_.rows));
    } else {
        // Only an option that was on is acknowledged. From want_yes this is the door's refusal of
        // our own request, which needs no reply.
        if (q == Q::yes)
            queue_wire(iac_cmd(no, o));
        q = Q::no;
    }
}

// Runs when a subnegotiation has ended, with sb_ holding the option byte and its parameters
// already unescaped. The terminal type is given only if TTYPE was agreed; other contents are
// dropped without a reply.
void TelnetPeer::on_subnegotiation() {
    if (sb_.size() >= 2 && static_cast<uint8_t>(sb_[0]) == TTYPE &&
        static_cast<uint8_t>(sb_[1]) == TTYPE_SEND && us_[TTYPE] == Q::yes) {
        queue_wire(std::string{static_cast<char>(IAC), static_cast<char>(SB),
                               static_cast<char>(TTYPE), static_cast<char>(TTYPE_IS)} +
                   escape_iac(opt_.terminal_type) +
                   std::string{static_cast<char>(IAC), static_cast<char>(SE)});
    }
    sb_.clear();
}

// Strips telnet from n received bytes, appends the plain data to data and queues the replies. The
// position is kept in st_, verb_ and sb_ between calls, so a sequence cut anywhere by a read
// continues with the next one. The caller holds mu_.
void TelnetPeer::decode(const uint8_t *p, std::size_t n, std::string &data) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        switch (st_) {
        case St::cr:
            // After a CR outside binary mode, a NUL is padding and is dropped. Any other byte is
            // handled as ordinary input, so CR LF keeps both bytes, and an IAC right after a CR
            // still starts a command.
            st_ = St::data;
            if (b == 0)
                break;
            [[fallthrough]];
        case St::data:
            if (b == IAC) {
                st_ = St::iac;
            } else {
                data += static_cast<char>(b);
                if (b == '\r' && door_[BINARY] != Q::yes)
                    st_ = St::cr;
            }
            break;
        case St::iac:
            if (b == IAC) {
                data += static_cast<char>(b);
                // Two IACs in a row stand for one data byte of 255. This test must come first,
                // because 255 would also pass the b >= WILL test below, which is meant for 251 to
                // 254.
                st_ = St::data;
            } else if (b >= WILL) {
                verb_ = b;
                st_ = St::verb;
            } else if (b == SB) {
                sb_.clear();
                st_ = St::sb;
            } else {
                // Commands without an option byte, such as NOP, end here and leave nothing in the
                // data.
                st_ = St::data;
            }
            break;
        case St::verb:
            on_verb(verb_, b);
            st_ = St::data;
            break;
        case St::sb:
            if (b == IAC)
                st_ = St::sb_iac;
            else if (sb_.size() < 256)
                sb_ += static_cast<char>(b);
            break;
        case St::sb_iac:
            if (b == IAC) {
                if (sb_.size() < 256)
                    sb_ += static_cast<char>(b);
                st_ = St::sb;
            } else {
                on_subnegotiation();
                st_ = St::data; // SE, or a malformed end
            }
            break;
        }
    }
}

// The loop that moves all traffic. Each pass picks the descriptors under mu_, polls with the lock
// released so that test threads can queue data or look at results, then takes the lock again for
// reading, decoding and writing. Waiters on cv_ are notified when something they may wait for has
// changed.
void TelnetPeer::thread_main() {
    std::vector<uint8_t> buf(16384);
    for (;;) {
        pollfd fds[3];
        int nfds = 0, sink_at = -1, sock_at = -1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_)
                return;
            fds[nfds++] = pollfd{wake_[0], POLLIN, 0};
            if (!closed_) {
                short ev = 0;
                // With the sink's queue full the socket is not read, so the door feels the
                // back-pressure.
                if (to_sink_.size() < high_water)
                    ev |= POLLIN;
                if (!to_door_.empty())
                    ev |= POLLOUT;
                sock_at = nfds;
                fds[nfds++] = pollfd{fd_, ev, 0};
            }
            if (sink_fd_ >= 0 && !sink_ended_) {
                short ev = 0;
                if (to_door_.size() < high_water)
                    ev |= POLLIN;
                if (!to_sink_.empty())
                    ev |= POLLOUT;
                // With nothing to ask for, the sink is left out of the set. poll reports a hang-up
                // even when no events are requested, and that would make the loop spin.
                if (ev != 0) {
                    sink_at = nfds;
                    fds[nfds++] = pollfd{sink_fd_, ev, 0};
                }
            }
        }
        if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0 && errno != EINTR)
            return;

        std::lock_guard<std::mutex> lk(mu_);
        // The pipe is emptied completely, since a byte left in it would make the next poll return
        // at once.
        if (fds[0].revents & POLLIN)
            while (read(wake_[0], buf.data(), buf.size()) > 0) {
            }
        if (stop_)
            return;
        bool changed = false;
        if (sock_at >= 0 && !closed_ && (fds[sock_at].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n > 0) {
                // wire_ keeps each byte as it came, telnet commands included, while the decoded
                // data goes either to the sink or to received_.
                wire_.append(reinterpret_cast<char *>(buf.data()), static_cast<std::size_t>(n));
                std::string data;
                decode(buf.data(), static_cast<std::size_t>(n), data);
                if (sink_fd_ >= 0) {
                    // Once the program or plain end is gone, data for it is discarded and does not
                    // turn up in received_.
                    if (!sink_ended_)
                        to_sink_ += data;
                } else {
                    received_ += data;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed_ = true;
            }
            changed = true;
        }
        // The events test matters because a hang-up is reported without being asked for; it keeps
        // the sink from being read while to_door_ is over its mark.
        if (sink_at >= 0 && (fds[sink_at].revents & (POLLIN | POLLHUP | POLLERR)) &&
            (fds[sink_at].events & POLLIN)) {
            ssize_t n = read(sink_fd_, buf.data(), buf.size());
            if (n > 0) {
                queue_wire(escape(
                    std::string(reinterpret_cast<char *>(buf.data()), static_cast<std::size_t>(n)),
                    false));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                sink_ended_ = true; // end of file (EIO on a pty): the other end is closed
                to_sink_.clear();
                changed = true;
            }
        }
        while (sink_fd_ >= 0 && !sink_ended_ && !to_sink_.empty()) {
            ssize_t n = write(sink_fd_, to_sink_.data(), to_sink_.size());
            if (n <= 0)
                break;
            // Only the part that was taken is removed. The rest waits for POLLOUT in a later pass.
            to_sink_.erase(0, static_cast<std::size_t>(n));
        }
        // Applies to plain_end only. When a program started by run() ends, the connection must
        // stay open for the rest of the test.
        if (sink_permanent_ && sink_ended_ && !closed_) {
            shutdown(fd_, SHUT_RDWR); // the test closed its plain end: the caller hangs up
            closed_ = true;
            changed = true;
        }
        while (!closed_ && !to_door_.empty()) {
            ssize_t n = send(fd_, to_door_.data(), to_door_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                to_door_.erase(0, static_cast<std::size_t>(n));
                changed = true;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            closed_ = true;
            changed = true;
        }
        // The plain end is closed only after the data already decoded for it has been delivered,
        // or when nobody is left to read it.
        if (sink_permanent_ && closed_ && sink_fd_ >= 0 && (to_sink_.empty() || sink_ended_)) {
            close(sink_fd_); // the door hung up: the plain end sees its end too
            sink_fd_ = -1;
        }
        if (changed)
            cv_.notify_all();
    }
}

std::string TelnetPeer::received() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

std::size_t TelnetPeer::received_size() {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.size();
}

std::string TelnetPeer::wire_received() {
    std::lock_guard<std::mutex> lk(mu_);
    return wire_;
}

::testing::AssertionResult TelnetPeer::wait_for(const std::string &text, int timeout_ms,
                                                std::size_t from) {
    // Searches received_ from offset from, so a test can skip text it has already seen. A closed
    // connection ends the wait early, but text that arrived before the close still counts as
    // success.
    std::unique_lock<std::mutex> lk(mu_);
    auto found = [&] {
        return from <= received_.size() && received_.find(text, from) != std::string::npos;
    };
    if (cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                     [&] { return found() || closed_; }) &&
        found())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << shown(text) << "\" not received from the door within " << timeout_ms << " ms"
           << (closed_ ? " (connection closed)" : "") << "; received: \""
           << shown(from <= received_.size() ? received_.substr(from) : std::string()) << "\"";
}

::testing::AssertionResult
TelnetPeer::wait_wire(const std::function<bool(const std::string &)> &ready, int timeout_ms) {
    // ready is called with mu_ held, so it must look only at the string it is given; calling
    // received() or another locking method from it would deadlock.
    std::unique_lock<std::mutex> lk(mu_);
    if (cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                     [&] { return ready(wire_) || closed_; }) &&
        ready(wire_))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wire condition not met within " << timeout_ms
                                         << " ms; wire: \"" << shown(wire_) << "\"";
}

// Sends keys as a user would type them, with each CR replaced by the configured Enter sequence.
// send_data keeps CR as data, and send_wire applies no escaping at all.
void TelnetPeer::type(const std::string &keys) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_wire(escape(keys, true));
    }
    wake();
}

void TelnetPeer::send_data(const std::string &data) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_wire(escape(data, false));
    }
    wake();
}

void TelnetPeer::send_wire(const std::string &bytes) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        queue_wire(bytes);
    }
    wake();
}

void TelnetPeer::send_window_size(int cols, int rows) {
    // Sent whether or not NAWS has been agreed. The size in opt_ is unchanged, so a later DO NAWS
    // reports the original one.
    send_wire(naws(cols, rows));
}

bool TelnetPeer::door_does(uint8_t option) {
    std::lock_guard<std::mutex> lk(mu_);
    // Only a settled agreement counts; a request still waiting for its answer gives false.
    return door_[option] == Q::yes;
}

bool TelnetPeer::peer_does(uint8_t option) {
    std::lock_guard<std::mutex> lk(mu_);
    return us_[option] == Q::yes;
}

// Connects the decoded stream to a plain descriptor and returns the other end, which the caller
// must close, or -1 on failure. From then on data no longer goes to received_, and run() refuses
// to start.
int TelnetPeer::plain_end(Plain kind) {
    int inner = -1, outer = -1;
    if (kind == Plain::socketpair) {
        std::tie(inner, outer) = unix_socket_pair();
    } else {
        std::tie(inner, outer) = raw_pty();
        if (inner < 0)
            ADD_FAILURE() << "pty: " << std::strerror(errno);
    }
    if (inner < 0)
        return -1;
    nonblocking(inner);
    {
        std::lock_guard<std::mutex> lk(mu_);
        sink_fd_ = inner;
        sink_permanent_ = true;
        sink_ended_ = false;
        to_sink_ = received_; // what arrived before is not lost
    }
    wake();
    return outer;
}

// Runs a program with its input and output joined to the decoded line and waits for it. Returns
// its exit status, -1 if it could not be started or ran out of time, or a negative number for a
// signal: SIGTERM, 15, gives -143. Data that arrives meanwhile goes to the program and not to
// received_.
int TelnetPeer::run(const std::vector<std::string> &argv, const std::string &cwd, int timeout_ms,
                    std::string *stderr_out) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (sink_permanent_ || argv.empty()) {
            ADD_FAILURE() << "run: not in the internal-buffer mode, or no program";
            return -1;
        }
    }
    // A socketpair, not a pty: lrzsz flushes its terminal's output as it exits, and on a pty
    // that can throw away its last bytes before they are read.
    auto [master, slave] = unix_socket_pair();
    if (master < 0)
        return -1;
    // $TMPDIR first: the test command gives each run a directory of its own.
    std::string err_name_path =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
        "/telnet_peer_errXXXXXX";
    char *err_name = err_name_path.data();
    int err_fd = mkostemp(err_name, O_CLOEXEC);
    // The file stays usable through its descriptor and disappears when the last one is closed, so
    // no exit path has to remove it.
    if (err_fd >= 0)
        unlink(err_name);
    // The argument list is built before fork because the child of a threaded process should not
    // allocate memory: another thread may have held the allocator's lock.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    nonblocking(master);
    {
        std::lock_guard<std::mutex> lk(mu_);
        sink_fd_ = master;
        sink_ended_ = false;
        to_sink_.clear();
    }
    wake();
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        // The copies made by dup2 lose the close-on-exec flag, so the program keeps 0, 1 and 2
        // while the original descriptors close at exec.
        dup2(slave, 0);
        dup2(slave, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        // An ignored signal stays ignored across exec, so the default is restored for the program.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While this copy is open, the thread would never see end of file on master after the program
    // exits.
    close(slave);
    int status = 0;
    bool ended = false;
    const int64_t deadline = now_ms() + timeout_ms;
    // A pidfd turns readable when the program ends; without one, look every 10 ms.
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    while (pid > 0) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            break;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0) {
            // The second waitpid reaps the killed program. ended stays false, so a timeout gives
            // -1 and not the code for SIGKILL.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        pollfd pf{pidfd, POLLIN, 0};
        poll(&pf, pidfd >= 0 ? 1 : 0, pidfd >= 0 ? static_cast<int>(left) : 10);
    }
    if (pidfd >= 0)
        close(pidfd);
    {
        // Its last bytes (a final ACK, say) must be on the wire before we go on.
        std::unique_lock<std::mutex> lk(mu_);
        // End of file on the sink shows that all output was read, and an empty to_door_ that it
        // was sent. The limit covers a descendant of the program that still holds the socket open.
        cv_.wait_for(lk, std::chrono::milliseconds(10000),
                     [&] { return (sink_ended_ && to_door_.empty()) || closed_; });
        // Detached under the lock before master is closed, so the thread cannot read or write a
        // descriptor number that has since been reused.
        sink_fd_ = -1;
        to_sink_.clear();
    }
    wake();
    close(master);
    if (err_fd >= 0) {
        if (stderr_out != nullptr) {
            stderr_out->clear();
            char b[4096];
            ssize_t n;
            // The child wrote through the same open file and moved the shared offset, so reading
            // has to start again from the beginning.
            lseek(err_fd, 0, SEEK_SET);
            while ((n = read(err_fd, b, sizeof b)) > 0)
                stderr_out->append(b, static_cast<size_t>(n));
        }
        close(err_fd);
    }
    if (pid < 0 || !ended)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -(128 + WTERMSIG(status));
}

void TelnetPeer::hang_up() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!closed_) {
            // shutdown ends the connection even if another process holds a copy of the socket. The
            // descriptor itself stays open until the destructor, as the thread may be polling it.
            shutdown(fd_, SHUT_RDWR);
            closed_ = true;
        }
    }
    wake();
    cv_.notify_all();
}

bool TelnetPeer::door_closed() {
    std::lock_guard<std::mutex> lk(mu_);
    // Also true after hang_up(), a socket error or the closing of the plain end, not only when the
    // door ended the connection.
    return closed_;
}

::testing::AssertionResult TelnetPeer::wait_door_closed(int timeout_ms) {
    std::unique_lock<std::mutex> lk(mu_);
    if (cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return closed_; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the door did not close the connection within " << timeout_ms << " ms";
}

} // namespace telnet_test
