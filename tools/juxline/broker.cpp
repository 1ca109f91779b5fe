// The broker's poll loop, its ptys and its hand-overs (see broker.h).
#include "tools/juxline/broker.h"

#include "platform/async/telnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace juxline {

namespace {

// Bytes held per direction before the broker stops reading the other side.
constexpr std::size_t buffer_limit = 16384;

// Read end first, write end second. start() fills both before it installs the handler, and run()
// polls the read end, so a signal becomes one more readable descriptor.
int stop_pipe[2] = {-1, -1};

// Uses only write(), which a signal handler may call. The byte waits in the pipe, so a signal that
// comes just before poll() still wakes it.
void on_stop_signal(int) {
    const int saved = errno;
    const char b = 1;
    if (::write(stop_pipe[1], &b, 1) < 0) {
    } // a full pipe already says it
    // The interrupted code may stand between a failed call and its look at errno, as in
    // read_caller, so the value is put back.
    errno = saved;
}

void log_line(const std::string &text) {
    std::string line = "juxline: " + text + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
    } // nowhere else to say it
}

// Copies the text at once, because strerror may reuse its buffer on the next call.
std::string reason(int e) {
    return std::strerror(e);
}

// Changes one flag and keeps the rest. O_NONBLOCK belongs to the open file, not to the descriptor
// number, so the change also shows in a copy that another process holds.
bool set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// A node is idle (caller -1), connected, preparing a hand-over, or handed over. The client's
// connection moves from `preparing` to `control` when the hand-over succeeds, so the two are never
// set together.
struct Node {
    int number = 0;
    int master = -1, slave = -1; // the pty; the slave copy keeps it alive between opens
    std::string link;            // <pty dir>/juxline.<n>
    int caller = -1;             // the connection, or the serial device
    bool serial = false;
    std::string who; // for the log
    // While this is set, run() watches only `control` and leaves the caller and the pty alone.
    bool handed_over = false;
    int control = -1;                          // the hand-over client's connection
    std::unique_ptr<async::TelnetCodec> codec; // telnet connections only
    // On telnet, to_pty holds decoded bytes and to_caller holds bytes already encoded, telnet
    // commands included.
    std::vector<uint8_t> to_pty, to_caller;    // bytes waiting for each side
    // Only a mark. The close waits for the end of the poll round, when hang_up runs.
    bool caller_gone = false;                  // end of file or an error on the connection
    int preparing = -1; // a hand-over client waiting while the line is made ready
    std::chrono::steady_clock::time_point ready_by;
};

// Options in effect on a telnet connection, by side.
constexpr uint8_t our_options[] = {async::telnet::opt_echo, async::telnet::opt_sga,
                                   async::telnet::opt_binary};
// Echo is listed for our side only, so the loops that switch options off send WONT ECHO but no
// DONT ECHO.
constexpr uint8_t caller_options[] = {async::telnet::opt_sga, async::telnet::opt_binary};

// True while one listed option is still in effect on either side. A telnet hand-over waits for
// this to turn false, or for its deadline.
bool negotiated_anything(const async::TelnetCodec &c) {
    for (uint8_t o : our_options)
        if (c.we_do(o))
            return true;
    for (uint8_t o : caller_options)
        if (c.caller_does(o))
            return true;
    return false;
}

// Everything runs on one thread inside run(), so node state needs no locks, but a call that blocks
// would hold up every line. That is why the descriptors read and written in the loop are
// non-blocking.
class Broker {
  public:
    explicit Broker(const BrokerOptions &o) : opt_(o) {}
    ~Broker();
    int run();

  private:
    bool start();
    bool make_pty(Node &n);
    void close_pty(Node &n);
    bool open_listener();
    bool open_control();
    void accept_caller();
    void accept_control();
    void serve_request(int fd);
    void finish_preparing(Node &n);
    void end_hand_over(Node &n);
    void hang_up(Node &n, const char *why);
    void read_caller(Node &n);
    void read_pty(Node &n);
    void write_out(int fd, std::vector<uint8_t> &pending, bool is_caller, Node &n);

    BrokerOptions opt_;
    // Sized once in start() and not resized afterwards, so references and indexes into it stay
    // good. Node n sits at index n - 1.
    std::vector<Node> nodes_;
    int listener_ = -1, control_ = -1;
    // A descriptor leaves this list when it is closed or when it becomes a node's `preparing`, so
    // it has one owner at a time and is closed once.
    std::vector<int> requests_; // control connections that have not asked yet
};

// Also runs after a start() that stopped halfway, hence the test before each close. The control
// path is removed only if this broker bound it, so one that gave up because another answers leaves
// that socket in place.
Broker::~Broker() {
    for (Node &n : nodes_) {
        if (n.caller >= 0)
            ::close(n.caller);
        if (n.control >= 0)
            ::close(n.control);
        if (n.preparing >= 0)
            ::close(n.preparing);
        if (!n.link.empty())
            ::unlink(n.link.c_str());
        if (n.master >= 0)
            ::close(n.master);
        if (n.slave >= 0)
            ::close(n.slave);
    }
    for (int fd : requests_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
    if (control_ >= 0) {
        ::close(control_);
        ::unlink(opt_.control_path.c_str());
    }
}

// A fresh pty for the node, its link moved onto the new slave in one step.
bool Broker::make_pty(Node &n) {
    // O_NOCTTY keeps the pty from becoming the broker's own controlling terminal.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        log_line("cannot make a pty for node " + std::to_string(n.number) + ": " + reason(errno));
        if (m >= 0)
            ::close(m);
        return false;
    }
    const char *name = ::ptsname(m);
    int s = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (s < 0) {
        log_line("cannot open the pty of node " + std::to_string(n.number) + ": " + reason(errno));
        ::close(m);
        return false;
    }
    // In the default mode the pty would echo the caller's bytes back, translate CR and turn ^C
    // into a signal. The settings belong to the pty, so they hold for a program that opens the
    // slave later.
    struct termios t;
    if (::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t); // a COM port carries bytes as they are
        ::tcsetattr(s, TCSANOW, &t);
    }
    // symlink() fails on an existing name, so a leftover temporary link goes first. rename() then
    // replaces the old link, and a program opening it finds either the old slave or the new one,
    // never a missing name.
    const std::string temp = n.link + ".new";
    ::unlink(temp.c_str());
    if (::symlink(name, temp.c_str()) != 0 || ::rename(temp.c_str(), n.link.c_str()) != 0) {
        log_line("cannot link " + n.link + " to " + name + ": " + reason(errno));
        ::unlink(temp.c_str());
        ::close(s);
        ::close(m);
        return false;
    }
    set_nonblocking(m, true);
    // The node is touched only here, after every step has succeeded. On a failure the descriptors
    // it had, or -1, stay as they were.
    n.master = m;
    n.slave = s;
    return true;
}

// Both ends must go: with the master closed, a program that still has the slave open sees a
// hang-up. Bytes not yet delivered belonged to the old call and are dropped. The link stays until
// make_pty replaces it.
void Broker::close_pty(Node &n) {
    if (n.master >= 0)
        ::close(n.master);
    if (n.slave >= 0)
        ::close(n.slave);
    n.master = n.slave = -1;
    n.to_pty.clear();
}

bool Broker::open_listener() {
    std::string host, port = opt_.listen;
    // The last colon divides host and port: "localhost:2323" gives "localhost" and "2323", and
    // "[::]:2323" gives "[::]", whose brackets are stripped below. With no colon the whole text is
    // the port and the host stays empty.
    std::size_t colon = opt_.listen.rfind(':');
    if (colon != std::string::npos) {
        host = opt_.listen.substr(0, colon);
        port = opt_.listen.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With an empty host, passed as null, this flag asks for the wildcard address. It has no
    // effect when a host is given.
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        log_line("cannot listen on " + opt_.listen + ": " + ::gai_strerror(rc));
        return false;
    }
    int e = 0;
    // The first address that can be bound and listened on wins and ends the loop. `e` keeps the
    // last failure for the log in case none works.
    for (struct addrinfo *a = found; a && listener_ < 0; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            e = errno;
            continue;
        }
        // Lets a restarted broker bind its port while connections of the previous run are still in
        // TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            e = errno;
            ::close(fd);
            continue;
        }
        listener_ = fd;
    }
    ::freeaddrinfo(found);
    if (listener_ < 0) {
        log_line("cannot listen on " + opt_.listen + ": " + reason(e));
        return false;
    }
    // The address is read back from the socket because the kernel picks the port when 0 was asked
    // for, and the log must name the real one.
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    char text[INET6_ADDRSTRLEN] = "?";
    int bound_port = 0;
    if (::getsockname(listener_, reinterpret_cast<struct sockaddr *>(&bound), &len) == 0) {
        if (bound.ss_family == AF_INET) {
            auto *in = reinterpret_cast<struct sockaddr_in *>(&bound);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            bound_port = ntohs(in->sin_port);
        } else if (bound.ss_family == AF_INET6) {
            auto *in = reinterpret_cast<struct sockaddr_in6 *>(&bound);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            bound_port = ntohs(in->sin6_port);
        }
    }
    log_line(std::string("listening on ") + text + " port " + std::to_string(bound_port) +
             (opt_.telnet ? " (telnet)" : " (raw)"));
    return true;
}

bool Broker::open_control() {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // An equal size is refused too, so that one byte remains for the closing NUL, which the memset
    // above supplies.
    if (opt_.control_path.size() >= sizeof addr.sun_path) {
        log_line("control socket path too long: " + opt_.control_path);
        return false;
    }
    std::memcpy(addr.sun_path, opt_.control_path.c_str(), opt_.control_path.size());
    // A socket left by a broker that died is taken over; a live broker's is not.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 &&
        ::connect(probe, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
        ::close(probe);
        log_line("another broker answers on " + opt_.control_path);
        return false;
    }
    if (probe >= 0)
        ::close(probe);
    // lstat does not follow a symbolic link, and only a socket is removed. Any other file at this
    // path stays, and bind then fails on it.
    struct stat st;
    if (::lstat(opt_.control_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(opt_.control_path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        log_line("cannot open the control socket " + opt_.control_path + ": " + reason(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Set only after bind and listen have worked, because the destructor takes a set control_ as
    // leave to remove the path.
    control_ = fd;
    return true;
}

bool Broker::start() {
    // Comes before the handlers are installed, as they write to it. Non-blocking, so that a burst
    // of signals cannot block the handler on a full pipe.
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa;
    // SIGPIPE is ignored below, so that writing to a closed connection fails with EPIPE, which
    // write_out turns into caller_gone, instead of ending the broker.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The numbers and links are filled in before the first make_pty, which needs both.
    nodes_.resize(static_cast<std::size_t>(opt_.nodes));
    for (int i = 0; i < opt_.nodes; ++i) {
        Node &n = nodes_[static_cast<std::size_t>(i)];
        n.number = i + 1;
        n.link = opt_.pty_dir + "/juxline." + std::to_string(n.number);
    }
    for (Node &n : nodes_)
        if (!make_pty(n))
            return false;
    for (const SerialLine &s : opt_.serial) {
        // Expects s.node to lie between 1 and opt_.nodes.
        Node &n = nodes_[static_cast<std::size_t>(s.node - 1)];
        // O_NONBLOCK also keeps open() from waiting for a carrier on the line.
        int fd = ::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            log_line("cannot open " + s.device + " for node " + std::to_string(s.node) + ": " +
                     reason(errno));
            return false;
        }
        struct termios t;
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            // CLOCAL ignores the modem status lines and CREAD turns the receiver on. A speed of 0
            // leaves the device at the speed it has.
            t.c_cflag |= CLOCAL | CREAD;
            if (s.speed > 0) {
                ::cfsetispeed(&t, static_cast<speed_t>(s.speed));
                ::cfsetospeed(&t, static_cast<speed_t>(s.speed));
            }
            ::tcsetattr(fd, TCSANOW, &t);
        }
        n.caller = fd;
        n.serial = true;
        n.who = s.device;
        log_line("node " + std::to_string(n.number) + ": serial line " + s.device + " at " +
                 n.link);
    }
    // An empty listen setting means no network callers, and listener_ stays -1.
    if (!opt_.listen.empty() && !open_listener())
        return false;
    // Opened last, so that a client able to connect finds the nodes already set up.
    if (!open_control())
        return false;
    log_line("ready: " + std::to_string(opt_.nodes) + " node(s), ptys in " + opt_.pty_dir +
             ", control socket " + opt_.control_path);
    return true;
}

void Broker::accept_caller() {
    struct sockaddr_storage from;
    socklen_t len = sizeof from;
    // Takes one call per round. Others still waiting keep the listener readable, so the next poll
    // returns for them. The flags are given here because Linux does not pass them on from the
    // listening socket.
    int fd = ::accept4(listener_, reinterpret_cast<struct sockaddr *>(&from), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return; // EAGAIN, or a caller gone before we took the call
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    ::getnameinfo(reinterpret_cast<struct sockaddr *>(&from), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string who = std::string(host) + ":" + serv;
    Node *free_node = nullptr;
    // The lowest free number wins. A node whose pty could not be made again has master -1 and is
    // passed over, and serial nodes are never given to network callers.
    for (Node &n : nodes_)
        if (!n.serial && n.caller < 0 && n.master >= 0) {
            free_node = &n;
            break;
        }
    if (!free_node) {
        const char busy[] = "\r\nAll lines are busy. Please call again later.\r\n";
        if (::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL) < 0) {
        } // the caller is told if the socket takes it
        ::close(fd);
        log_line("caller " + who + " turned away: every node is busy");
        return;
    }
    Node &n = *free_node;
    // Sends small pieces such as single echoed keys at once instead of gathering them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    n.caller = fd;
    n.who = who;
    n.caller_gone = false;
    n.to_caller.clear();
    n.to_pty.clear();
    if (opt_.telnet) {
        // Each call starts with a new codec, so no option state carries over from the last caller.
        // The offer is only queued here, ahead of anything the BBS says later.
        n.codec = std::make_unique<async::TelnetCodec>(async::TelnetCodec::Mode::transparent);
        n.codec->open_offer(n.to_caller);
    }
    // The announcement goes to the BBS side, not to the caller, and stands before the first byte
    // the caller types.
    n.to_pty.insert(n.to_pty.end(), opt_.announce.begin(), opt_.announce.end());
    log_line("node " + std::to_string(n.number) + ": caller " + who + " connected");
}

void Broker::accept_control() {
    int fd = ::accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
        requests_.push_back(fd);
}

// Sends one answer line, with the descriptor attached when `pass` is not -1.
bool send_answer(int fd, const std::string &line, int pass) {
    // `line` must not be empty, since a descriptor travels on a stream socket only along with at
    // least one byte. The receiver gets its own descriptor for the same connection and the
    // broker's copy stays open.
    struct iovec iov;
    iov.iov_base = const_cast<char *>(line.data());
    iov.iov_len = line.size();
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned because the bytes are used as a cmsghdr. CMSG_SPACE includes the padding after the
    // data, while cmsg_len below uses CMSG_LEN, which does not.
    alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    if (pass >= 0) {
        std::memset(space, 0, sizeof space);
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass, sizeof(int));
    }
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

// A request line has arrived (or the client went): answer it and keep the connection when
// it holds a hand-over.
void Broker::serve_request(int fd) {
    // One byte is kept back for the NUL that sscanf needs. The request is judged on this single
    // read, so a client must send its line in one piece.
    char buf[128];
    ssize_t got = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // Closes and forgets together. A number left in requests_ would be polled after its close and
    // closed again by the destructor.
    auto drop = [&] {
        ::close(fd);
        for (std::size_t i = 0; i < requests_.size(); ++i)
            if (requests_[i] == fd) {
                requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    };
    if (got <= 0) {
        drop();
        return;
    }
    buf[got] = '\0';
    int number = 0;
    char extra = 0;
    // "handover 3\n" gives number 3 and extra '\n'. Without the newline, extra stays 0 and the
    // request passes as well. "handover 3x" is refused for its 'x', and text with no number
    // converts nothing.
    if (std::sscanf(buf, "handover %d%c", &number, &extra) < 1 || (extra != '\n' && extra != 0)) {
        send_answer(fd, "error the request is not \"handover NODE\"\n", -1);
        drop();
        return;
    }
    if (number < 1 || number > opt_.nodes) {
        send_answer(fd, "error there is no node " + std::to_string(number) + "\n", -1);
        drop();
        return;
    }
    Node &n = nodes_[static_cast<std::size_t>(number - 1)];
    // Stays empty when nothing stands against the hand-over. A node already being prepared counts
    // as taken, so two clients cannot wait for the same line.
    std::string refusal;
    if (n.handed_over || n.preparing >= 0)
        refusal = "node " + std::to_string(number) + " is already handed over";
    else if (n.caller < 0 || n.caller_gone)
        refusal = "no caller on node " + std::to_string(number);
    if (!refusal.empty()) {
        send_answer(fd, "error " + refusal + "\n", -1);
        log_line("node " + std::to_string(number) + ": hand-over refused: " + refusal);
        drop();
        return;
    }
    // Taken off the list but not closed, since the node owns the connection from here on. run()
    // works from its own list of slots, so erasing during its pass is harmless.
    for (std::size_t i = 0; i < requests_.size(); ++i)
        if (requests_[i] == fd) {
            requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    // Before the door gets the line: what the BBS said last reaches the caller, and on
    // telnet every option is switched off again and the caller's answers awaited, so that
    // the door's own offer meets a connection as fresh as a new call (a client never answers
    // an offer of what is already on, and the door would wait for that answer in vain).
    n.preparing = fd;
    // Bounds the wait for a caller's client that never answers. After three seconds the hand-over
    // goes ahead anyway.
    n.ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (n.codec) {
        using namespace async::telnet;
        // Only options in effect are switched off. The commands go straight into to_caller because
        // encode() is for data. A raw line has no codec and waits only until to_caller is empty.
        for (uint8_t o : our_options)
            if (n.codec->we_do(o))
                n.to_caller.insert(n.to_caller.end(), {iac, cmd_wont, o});
        for (uint8_t o : caller_options)
            if (n.codec->caller_does(o))
                n.to_caller.insert(n.to_caller.end(), {iac, cmd_dont, o});
    }
}

void Broker::finish_preparing(Node &n) {
    const int fd = n.preparing;
    n.preparing = -1;
    // The caller can leave during the wait. With `preparing` cleared, the hang-up pass that
    // follows in the same round releases the node.
    if (n.caller_gone) {
        send_answer(fd, "error the caller on node " + std::to_string(n.number) + " hung up\n", -1);
        ::close(fd);
        return;
    }
    set_nonblocking(n.caller, false); // the door finds the descriptor as a fresh one
    // The mode is changed before this call because the client may use the descriptor as soon as it
    // arrives. The answer reads "ok telnet" or "ok fd". If it cannot be sent, the node goes on as
    // an ordinary call.
    if (!send_answer(fd, std::string("ok ") + (n.codec ? "telnet" : "fd") + "\n", n.caller)) {
        set_nonblocking(n.caller, true);
        ::close(fd);
        return;
    }
    n.handed_over = true;
    n.control = fd;
    // The peer's pid is wanted only for the log, so "?" will do when the kernel does not give it.
    struct ucred cred;
    socklen_t len = sizeof cred;
    std::string pid = "?";
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        pid = std::to_string(cred.pid);
    log_line("node " + std::to_string(n.number) + ": handed over to pid " + pid);
}

// Runs when the client's connection closes. The caller is still connected because the broker kept
// its own descriptor all along.
void Broker::end_hand_over(Node &n) {
    ::close(n.control);
    n.control = -1;
    n.handed_over = false;
    // Must come before the loop reads this line again, or one quiet caller would block all nodes.
    set_nonblocking(n.caller, true);
    if (n.codec) {
        // The door negotiated on its own: switch everything off and offer it afresh, so that
        // the broker's view of the options is the caller's again (binary above all, or a
        // lone CR from the BBS would get a NUL the caller's client shows).
        using namespace async::telnet;
        // Here all options are switched off, not just those the old codec knows, because it saw
        // nothing of the door's negotiation. That makes five commands of three bytes, 15 bytes,
        // ahead of the new offer.
        for (uint8_t o : our_options)
            n.to_caller.insert(n.to_caller.end(), {iac, cmd_wont, o});
        for (uint8_t o : caller_options)
            n.to_caller.insert(n.to_caller.end(), {iac, cmd_dont, o});
        n.codec = std::make_unique<async::TelnetCodec>(async::TelnetCodec::Mode::transparent);
        n.codec->open_offer(n.to_caller);
    }
    log_line("node " + std::to_string(n.number) + ": back from the door");
}

void Broker::hang_up(Node &n, const char *why) {
    log_line("node " + std::to_string(n.number) + ": caller " + n.who + " " + why);
    ::close(n.caller); // a serial device that ended stays closed until the broker restarts
    // caller_gone stays set until accept_caller clears it for the next call. With caller at -1 the
    // loop does not act on it.
    n.caller = -1;
    n.codec.reset();
    n.to_caller.clear();
    // The emulator's handle of the pty reports the hang-up; the next caller gets a new one.
    close_pty(n);
    // Follows close_pty because it overwrites both descriptors. If it fails, they stay -1 and the
    // node takes no more network callers.
    make_pty(n);
}

void Broker::read_caller(Node &n) {
    uint8_t buf[4096];
    ssize_t got = ::read(n.caller, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // End of file and real errors end the same way. Nothing is closed here, so bytes already in
    // to_pty can still be written.
    if (got <= 0) {
        n.caller_gone = true;
        return;
    }
    if (n.codec) {
        // Decoding can produce two things: data for the BBS and telnet answers for the caller.
        // This is why run() checks both buffers before it reads from a caller.
        std::vector<uint8_t> replies;
        n.codec->decode(buf, static_cast<std::size_t>(got), n.to_pty, replies);
        n.to_caller.insert(n.to_caller.end(), replies.begin(), replies.end());
    } else {
        n.to_pty.insert(n.to_pty.end(), buf, buf + got);
    }
}

void Broker::read_pty(Node &n) {
    uint8_t buf[4096];
    ssize_t got = ::read(n.master, buf, sizeof buf);
    if (got <= 0)
        return; // EAGAIN; the pty never hangs up while the slave copy is open
    // The bytes are read first and dropped here, so that output on an idle line does not fill the
    // pty and block the program writing it.
    if (n.caller < 0 || n.caller_gone)
        return; // no one to hear it: as a modem without a call
    if (n.codec)
        n.codec->encode(buf, static_cast<std::size_t>(got), n.to_caller);
    else
        n.to_caller.insert(n.to_caller.end(), buf, buf + got);
}

// Makes one attempt and keeps what was not taken: with 5000 bytes pending and 3000 accepted, 2000
// move to the front for the next POLLOUT. An error on the pty side only ends the attempt, while
// one on the caller's side marks the call as over.
void Broker::write_out(int fd, std::vector<uint8_t> &pending, bool is_caller, Node &n) {
    if (pending.empty())
        return;
    ssize_t put = ::write(fd, pending.data(), pending.size());
    if (put < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && is_caller)
            n.caller_gone = true;
        return;
    }
    pending.erase(pending.begin(), pending.begin() + put);
}

// Returns 0 after a stop signal, and 1 when start() or poll() fails.
int Broker::run() {
    if (!start())
        return 1;
    std::vector<struct pollfd> fds;
    // What each pollfd stands for: node index and role, or the fixed descriptors.
    enum Role { stop, listener, control, request, caller, pty, hand_over };
    struct Slot {
        Role role;
        std::size_t node;
        int fd;
    };
    // Runs parallel to fds: entry k of one describes entry k of the other. Both are rebuilt each
    // round, so changes made by the handlers show from the next round on.
    std::vector<Slot> slots;
    for (;;) {
        fds.clear();
        slots.clear();
        auto add = [&](int fd, short events, Role role, std::size_t node) {
            fds.push_back({fd, events, 0});
            slots.push_back({role, node, fd});
        };
        add(stop_pipe[0], POLLIN, stop, 0);
        if (listener_ >= 0)
            add(listener_, POLLIN, listener, 0);
        add(control_, POLLIN, control, 0);
        for (int fd : requests_)
            add(fd, POLLIN, request, 0);
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            Node &n = nodes_[i];
            // The caller's bytes belong to the door now, and reading here would take them from it.
            // The pty is not read either, so BBS output waits there.
            if (n.handed_over) {
                add(n.control, POLLIN, hand_over, i); // its end says the door is done
                continue;
            }
            if (n.caller >= 0 && !n.caller_gone) {
                short ev = 0;
                // The limit is tested before a read of up to 4096 bytes, so on a raw line a buffer
                // can reach 16383 + 4096 = 20479. With no events asked for, poll still reports a
                // hang-up or an error.
                if (n.to_pty.size() < buffer_limit && n.to_caller.size() < buffer_limit)
                    ev |= POLLIN;
                if (!n.to_caller.empty())
                    ev |= POLLOUT;
                add(n.caller, ev, caller, i);
            }
            if (n.master >= 0) {
                short ev = 0;
                // The pty rests while a hand-over is prepared. Otherwise fresh BBS output could
                // keep to_caller from running empty, which is what the hand-over waits for.
                if (n.to_caller.size() < buffer_limit && n.preparing < 0)
                    ev |= POLLIN;
                if (!n.to_pty.empty())
                    ev |= POLLOUT;
                add(n.master, ev, pty, i);
            }
        }
        int timeout = -1; // a hand-over being prepared waits at most until its deadline
        const auto now = std::chrono::steady_clock::now();
        for (const Node &n : nodes_)
            if (n.preparing >= 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(n.ready_by - now).count();
                // The cast rounds down, so one is added: 2.4 ms left becomes 3, where 2 would wake
                // the loop just before the deadline.
                int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
                if (timeout < 0 || ms < timeout)
                    timeout = ms;
            }
        // After EINTR the round starts again, and a stop signal is then found as a byte in the
        // pipe.
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            log_line("poll: " + reason(errno));
            return 1;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const short re = fds[k].revents;
            if (re == 0)
                continue;
            const Slot &s = slots[k];
            switch (s.role) {
            case stop:
                log_line("stopping");
                return 0;
            case listener:
                accept_caller();
                break;
            case control:
                accept_control();
                break;
            case request:
                serve_request(s.fd);
                break;
            case hand_over: {
                Node &n = nodes_[s.node];
                char b[64];
                // Whatever the client sends meanwhile is read and dropped. Only end of file or a
                // real error gives the line back.
                ssize_t got = ::recv(n.control, b, sizeof b, MSG_DONTWAIT);
                if (got == 0 ||
                    (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    end_hand_over(n);
                break;
            }
            case caller: {
                Node &n = nodes_[s.node];
                // An earlier slot of this round may have changed the node, so the event counts
                // only if the node still has the polled descriptor.
                if (n.caller != s.fd || n.handed_over)
                    break;
                // A hang-up or error also goes through read(), which returns data still waiting
                // before it reports the end.
                if (re & (POLLIN | POLLHUP | POLLERR))
                    read_caller(n);
                if (re & POLLOUT)
                    write_out(n.caller, n.to_caller, true, n);
                break;
            }
            case pty: {
                Node &n = nodes_[s.node];
                if (n.master != s.fd || n.handed_over)
                    break;
                if (re & POLLIN)
                    read_pty(n);
                if (re & POLLOUT)
                    write_out(n.master, n.to_pty, false, n);
                break;
            }
            }
        }
        // A hand-over goes on when the caller has left, when time is up, or when all output is
        // sent and no telnet option is in effect. This pass stands before the hang-ups, which skip
        // nodes still preparing.
        for (Node &n : nodes_)
            if (n.preparing >= 0 &&
                (n.caller_gone || std::chrono::steady_clock::now() >= n.ready_by ||
                 (n.to_caller.empty() && (!n.codec || !negotiated_anything(*n.codec)))))
                finish_preparing(n);
        // Hang-ups once each node's pass is over: what the caller sent last reaches the pty.
        for (Node &n : nodes_)
            if (!n.handed_over && n.preparing < 0 && n.caller >= 0 && n.caller_gone) {
                // Has to come before hang_up, which clears to_pty and closes the pty.
                if (n.master >= 0 && !n.to_pty.empty())
                    write_out(n.master, n.to_pty, false, n);
                hang_up(n, "hung up");
            }
    }
}

} // namespace

// Blocks until the broker stops. The Broker's destructor then closes the descriptors and removes
// the links and the control socket, whichever way run() ended.
int run_broker(const BrokerOptions &options) {
    Broker broker(options);
    return broker.run();
}

} // namespace juxline
