// The serial kit on POSIX: PortBlock, its rings and the line backends (see line.h).
//
// The carrier, which is the subtle part. A DOS UART reports DCD in its modem status
// register; here the line is whatever descriptor the BBS gave us, and each kind tells of
// a hang-up differently:
//   - a real serial device answers TIOCMGET, and DCD is the carrier (CLOCAL is set, so
//     the kernel never hangs the descriptor up on its own when DCD drops);
//   - a pty slave refuses TIOCMGET with ENOTTY; once the master closes, poll() reports
//     POLLHUP and reads give end of file or EIO;
//   - a socket reports POLLRDHUP/POLLHUP or end of file when the peer closes, EPIPE or a
//     reset when we write after that;
//   - a pipe (stdio from a relay) reports POLLHUP/POLLERR or end of file.
// Any of these marks the line hung up for good; nothing else is ever read from or written
// to it afterwards, and it is no longer polled (a hung-up descriptor is always "ready"
// and would turn every idle pass into a busy loop).
//
// Descriptor flags: the line is serviced without blocking, so a non-socket descriptor is
// switched to O_NONBLOCK while the door owns it. That flag belongs to the open file
// description, which the BBS and the child share, so release and close put the flags
// found at the first opening back. Sockets need no flag: recv/send take MSG_DONTWAIT.
//
// A telnet line is one of these descriptors with a TelnetCodec between it and the rings:
// received bytes are decoded on their way into the receive ring (the codec never yields
// more data than it was given, so a read of at most the ring's room always fits), and the
// transmit ring's bytes are encoded into a wire buffer as they leave it. The wire buffer
// also takes the codec's answers; it is sent whole, in order, and never purged, since a
// half-sent IAC IAC or negotiation cut short would turn the next byte into a command.
#include "platform/async/line.h"
#include "platform/async/line_speed.h"
#include "platform/async/telnet.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace async {

namespace {

// A fixed ring of bytes; capacity set once by port_attach_buffers.
class Ring {
  public:
    bool allocate(std::size_t bytes) {
        buf_.reset(new (std::nothrow) uint8_t[bytes]);
        cap_ = buf_ ? bytes : 0;
        clear();
        return buf_ != nullptr;
    }
    bool ready() const { return cap_ != 0; }
    std::size_t size() const { return count_; }
    std::size_t room() const { return cap_ - count_; }
    void clear() { head_ = count_ = 0; }
    void push(uint8_t b) {
        buf_[(head_ + count_) % cap_] = b;
        ++count_;
    }
    int pop() {
        if (count_ == 0)
            return -1;
        const uint8_t b = buf_[head_];
        head_ = (head_ + 1) % cap_;
        --count_;
        return b;
    }
    // The contiguous free space at the tail, for a read() straight into the ring.
    uint8_t *free_span(std::size_t &len) {
        const std::size_t tail = (head_ + count_) % cap_;
        len = count_ == cap_ ? 0 : (tail >= head_ ? cap_ - tail : head_ - tail);
        return buf_.get() + tail;
    }
    void commit(std::size_t n) { count_ += n; }
    // The contiguous filled space at the head, for a write() straight from the ring.
    const uint8_t *data_span(std::size_t &len) const {
        len = count_ == 0 ? 0 : (head_ + count_ <= cap_ ? count_ : cap_ - head_);
        return buf_.get() + head_;
    }
    void consume(std::size_t n) {
        head_ = (head_ + n) % cap_;
        count_ -= n;
    }

  private:
    std::unique_ptr<uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

enum class State { closed, open, released };

// What the descriptor is. A telnet line is one of these too (PortBlock::telnet).
enum class Kind { none, tty, socket, stream };

constexpr int idle_tick_ms = 10;
constexpr std::size_t purge_limit_bytes = 64 * 1024; // a purge never reads for ever
constexpr std::size_t telnet_read_bytes = 1024;      // one read of a telnet line, at most

} // namespace

struct PortBlock {
    Ring rx;
    Ring tx;
    int burst = 0; // nesting depth of port_begin_burst
    State state = State::closed;
    Kind kind = Kind::none;
    std::string line_name;
    int in_fd = -1;
    int out_fd = -1;
    bool stdio = false; // descriptors 0 and 1: pointed at /dev/null, never left free
    bool in_sock = false;
    bool out_sock = false;
    bool out_tty = false;
    bool modem_lines = false; // TIOCMGET works: DCD and DTR are real
    bool have_termios = false;
    struct termios found_termios {};
    int found_modem = 0;
    int found_in_flags = -1;
    int found_out_flags = -1;
    bool hung_up = false;
    bool dcd = true;
    LineSettings settings;
    bool flow_cts = false;
    std::string error;
    PortRequest request;
    // Telnet lines only.
    bool telnet = false;
    TelnetCodec codec;
    std::vector<uint8_t> wire; // encoded output and answers, sent from wire_pos on
    std::size_t wire_pos = 0;
    std::vector<uint8_t> decoded; // scratch for one read's data
    std::unique_ptr<TelnetRelay> relay;
    int relay_fd = -1;       // the kit's side of the relay
    int relay_child_fd = -1; // the child's side, until port_relay_close
};

namespace {

int g_extra_fd = -1;
bool g_extra_was_ready = false;

std::string errno_text(int err) {
    return std::strerror(err);
}

bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool fd_valid(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFL) != -1;
}

void mark_hung_up(PortBlock &p) {
    p.hung_up = true;
    p.tx.clear(); // nothing more can leave; the ring must not hold a sender up
    p.wire.clear();
    p.wire_pos = 0;
}

bool wire_pending(const PortBlock &p) {
    return p.wire_pos < p.wire.size();
}

// Something waits to go: in the transmit ring, or encoded for a telnet line.
bool has_output(const PortBlock &p) {
    return p.tx.size() > 0 || wire_pending(p);
}

ssize_t line_read(const PortBlock &p, uint8_t *dst, std::size_t len) {
    return p.in_sock ? recv(p.in_fd, dst, len, MSG_DONTWAIT) : read(p.in_fd, dst, len);
}

// One read of a telnet line, at most `len` bytes, decoded: data appended to p.decoded,
// answers to the wire buffer. The read's result as read() gives it.
ssize_t read_telnet(PortBlock &p, std::size_t len) {
    uint8_t buf[telnet_read_bytes];
    const ssize_t r = line_read(p, buf, len < sizeof buf ? len : sizeof buf);
    if (r > 0)
        p.codec.decode(buf, static_cast<std::size_t>(r), p.decoded, p.wire);
    return r;
}

bool can_carry(const PortBlock &p) {
    return p.kind != Kind::none && p.in_fd >= 0 && !p.hung_up;
}

void read_available(PortBlock &p) {
    while (p.rx.room() > 0) {
        std::size_t len = 0;
        uint8_t *dst = p.rx.free_span(len);
        if (p.telnet) // decoded into the ring byte by byte, wrapping as it goes
            len = p.rx.room() < telnet_read_bytes ? p.rx.room() : telnet_read_bytes;
        p.decoded.clear();
        const ssize_t r = p.telnet ? read_telnet(p, len) : line_read(p, dst, len);
        if (r > 0 && p.telnet) {
            for (uint8_t b : p.decoded)
                p.rx.push(b);
            if (static_cast<std::size_t>(r) < len)
                return; // drained for now
            continue;
        }
        if (r > 0) {
            p.rx.commit(static_cast<std::size_t>(r));
            if (static_cast<std::size_t>(r) < len)
                return; // drained for now
            continue;   // the ring wrapped: read into its other half
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        mark_hung_up(p); // end of file, EIO, a reset
        return;
    }
}

// Writes what the line takes of `len` bytes without blocking: the count written, 0 when
// the line is full for now, -1 once it has hung up (EPIPE, EIO, a reset; marked).
ssize_t put_on_line(PortBlock &p, const uint8_t *src, std::size_t len) {
    for (;;) {
        const ssize_t r = p.out_sock ? send(p.out_fd, src, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                     : write(p.out_fd, src, len);
        if (r > 0)
            return r;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        mark_hung_up(p);
        return -1;
    }
}

// The wire buffer of a telnet line, refilled from the transmit ring whenever it has gone.
void write_telnet(PortBlock &p) {
    for (;;) {
        if (!wire_pending(p)) {
            p.wire.clear();
            p.wire_pos = 0;
            if (p.tx.size() == 0)
                return;
            std::size_t len = 0;
            const uint8_t *src = p.tx.data_span(len);
            p.codec.encode(src, len, p.wire);
            p.tx.consume(len);
        }
        const uint8_t *src = p.wire.data() + p.wire_pos;
        const std::size_t len = p.wire.size() - p.wire_pos;
        const ssize_t r = put_on_line(p, src, len);
        if (r <= 0)
            return;
        p.wire_pos += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < len)
            return; // the line is full for now
    }
}

void write_pending(PortBlock &p) {
    if (p.telnet)
        return write_telnet(p);
    while (p.tx.size() > 0) {
        std::size_t len = 0;
        const uint8_t *src = p.tx.data_span(len);
        const ssize_t r = put_on_line(p, src, len);
        if (r <= 0)
            return;
        p.tx.consume(static_cast<std::size_t>(r));
        if (static_cast<std::size_t>(r) < len)
            return; // the line is full for now
    }
}

void refresh_modem(PortBlock &p) {
    if (!p.modem_lines || !can_carry(p))
        return;
    int bits = 0;
    if (ioctl(p.in_fd, TIOCMGET, &bits) == 0)
        p.dcd = (bits & TIOCM_CD) != 0;
    else if (errno == EIO || errno == ENXIO || errno == ENODEV)
        mark_hung_up(p); // the device went away (a USB adapter unplugged)
}

// The poll entries for an open line (0 to 2), none once it hung up.
int line_pollfds(PortBlock &p, struct pollfd *fds) {
    if (p.state != State::open || !can_carry(p))
        return 0;
    short in_events = p.rx.room() > 0 ? POLLIN : 0;
    if (p.in_sock)
        in_events |= POLLRDHUP;
    const short out_events = has_output(p) ? POLLOUT : 0;
    if (p.out_fd == p.in_fd) {
        fds[0] = {p.in_fd, static_cast<short>(in_events | out_events), 0};
        return 1;
    }
    fds[0] = {p.in_fd, in_events, 0};
    fds[1] = {p.out_fd, out_events, 0};
    return 2;
}

void after_poll(PortBlock &p, const struct pollfd *fds, int n) {
    const short in_rev = fds[0].revents;
    const short out_rev = n == 2 ? fds[1].revents : in_rev;
    const short gone = POLLHUP | POLLERR | POLLRDHUP | POLLNVAL;
    // Bytes that arrived before a hang-up are still the caller's: read them first.
    if ((in_rev & (POLLIN | gone)) != 0 && p.rx.room() > 0)
        read_available(p);
    // Answers to what was just read go at once, without waiting for the next pass.
    if (has_output(p) && ((out_rev & POLLOUT) != 0 || wire_pending(p)) && !p.hung_up)
        write_pending(p);
    if ((in_rev & gone) != 0 || (n == 2 && (out_rev & (POLLHUP | POLLERR | POLLNVAL)) != 0))
        mark_hung_up(p);
}

// Services the line without blocking: what has arrived, what waits to go, the carrier.
void service(PortBlock &p) {
    struct pollfd fds[2];
    const int n = line_pollfds(p, fds);
    if (n == 0)
        return;
    if (poll(fds, static_cast<nfds_t>(n), 0) < 0)
        return; // EINTR: the next operation services again
    after_poll(p, fds, n);
    refresh_modem(p);
}

// After queueing: send at once what the line takes, so no byte waits in the ring for the
// door's next port operation (which may be seconds away, during a packet scan).
void push_out(PortBlock &p) {
    if (p.state == State::open && can_carry(p))
        write_pending(p);
}

int set_flags(int fd, int flags) {
    return fcntl(fd, F_SETFL, flags);
}

void make_nonblocking(const PortBlock &p) {
    if (!p.in_sock && p.in_fd >= 0 && p.found_in_flags != -1)
        set_flags(p.in_fd, p.found_in_flags | O_NONBLOCK);
    if (!p.out_sock && p.out_fd >= 0 && p.out_fd != p.in_fd && p.found_out_flags != -1)
        set_flags(p.out_fd, p.found_out_flags | O_NONBLOCK);
}

void restore_flags(const PortBlock &p) {
    if (!p.in_sock && p.in_fd >= 0 && p.found_in_flags != -1)
        set_flags(p.in_fd, p.found_in_flags);
    if (!p.out_sock && p.out_fd >= 0 && p.out_fd != p.in_fd && p.found_out_flags != -1)
        set_flags(p.out_fd, p.found_out_flags);
}

struct SpeedConstant {
    long bps;
    speed_t constant;
};
constexpr SpeedConstant speed_constants[] = {
    {50, B50},       {75, B75},         {110, B110},   {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

// Raw, the settings' speed and framing, CLOCAL, HUPCL off, CRTSCTS with flow. 0 or errno.
int program_tty(PortBlock &p) {
    struct termios t = p.found_termios;
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | HUPCL | CRTSCTS);
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= sizes[p.settings.data_bits - 5] | CLOCAL | CREAD;
    if (p.settings.parity != 'N') {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
        if (p.settings.parity == 'O')
            t.c_cflag |= PARODD;
    }
    if (p.settings.stop_bits == 2)
        t.c_cflag |= CSTOPB;
    if (p.flow_cts)
        t.c_cflag |= CRTSCTS;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    speed_t constant = B38400; // placeholder until the exact speed is set below
    bool exact = false;
    for (const auto &s : speed_constants)
        if (s.bps == p.settings.speed_bps) {
            constant = s.constant;
            exact = true;
        }
    cfsetispeed(&t, constant);
    cfsetospeed(&t, constant);
    if (tcsetattr(p.in_fd, TCSANOW, &t) != 0)
        return errno;
    return exact ? 0 : set_custom_speed(p.in_fd, p.settings.speed_bps);
}


// One read of a purge: true to read on; an end of file or an error marks the hang-up.
bool purge_goes_on(PortBlock &p, ssize_t r, std::size_t &total) {
    if (r > 0) {
        total += static_cast<std::size_t>(r);
        return true;
    }
    if (r < 0 && errno == EINTR)
        return true;
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        mark_hung_up(p);
    return false;
}

void purge_input_now(PortBlock &p) {
    p.rx.clear();
    if (!can_carry(p))
        return;
    if (p.telnet) {
        // The data goes, the negotiation among it is still answered.
        for (std::size_t total = 0; total < purge_limit_bytes;) {
            p.decoded.clear();
            if (!purge_goes_on(p, read_telnet(p, telnet_read_bytes), total))
                break;
        }
        p.decoded.clear();
        if (wire_pending(p) && p.state == State::open && can_carry(p))
            write_pending(p);
        return;
    }
    if (p.kind == Kind::tty) {
        tcflush(p.in_fd, TCIFLUSH);
        return;
    }
    // A socket or pipe has no flush: read and drop what is there now.
    uint8_t scrap[1024];
    for (std::size_t total = 0; total < purge_limit_bytes;) {
        const ssize_t r = p.in_sock ? recv(p.in_fd, scrap, sizeof scrap, MSG_DONTWAIT)
                                    : read(p.in_fd, scrap, sizeof scrap);
        if (!purge_goes_on(p, r, total))
            return;
    }
}

// On a telnet line the wire buffer stays: those bytes have left the ring, as bytes in
// the kernel's queue have (see the file's head).
void purge_output_now(PortBlock &p) {
    p.tx.clear();
    if (can_carry(p) && p.out_tty)
        tcflush(p.out_fd, TCOFLUSH);
}

// Points a stdio descriptor at /dev/null so that it stays taken.
void park_on_null(int fd) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        close(fd);
        return;
    }
    if (null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

} // namespace

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

namespace {

// Gives the descriptors up: closed, or for stdio parked on /dev/null. A pty hangs up on
// the caller's side only once no descriptor of ours holds the slave, so on a stdio line a
// standard error that is the same terminal is parked too.
void let_go(PortBlock &p, bool park_stderr_too) {
    if (p.stdio) {
        if (park_stderr_too && p.in_fd >= 0 && same_file(2, p.in_fd))
            park_on_null(2);
        if (p.in_fd >= 0)
            park_on_null(p.in_fd);
        if (p.out_fd >= 0 && p.out_fd != p.in_fd)
            park_on_null(p.out_fd);
    } else {
        if (p.in_fd >= 0)
            close(p.in_fd);
        if (p.out_fd >= 0 && p.out_fd != p.in_fd)
            close(p.out_fd);
    }
    p.in_fd = p.out_fd = -1;
}

void put_back_found_state(PortBlock &p, bool dtr_raised) {
    if (p.in_fd < 0)
        return;
    if (p.kind == Kind::tty && p.have_termios)
        tcsetattr(p.in_fd, TCSANOW, &p.found_termios);
    if (p.modem_lines) {
        int dtr = TIOCM_DTR;
        const bool raise = dtr_raised || (p.found_modem & TIOCM_DTR) != 0;
        ioctl(p.in_fd, raise ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    restore_flags(p);
}

// An opening raises DTR and RTS, as a UART's opening does.
void raise_modem_lines(PortBlock &p) {
    if (!p.modem_lines || !can_carry(p))
        return;
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(p.in_fd, TIOCMBIS, &bits);
}

bool parse_fd_number(const std::string &text, int &fd) {
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    fd = static_cast<int>(v);
    return true;
}

int fail(PortBlock &p, int code, const std::string &why) {
    p.error = why;
    return code;
}

// The BBS's own descriptors (stdio, fd:N, telnet:N), as against a device the kit opened.
bool handed_over(const PortBlock &p) {
    return p.stdio || p.line_name.rfind("fd:", 0) == 0 || p.line_name.rfind("telnet:", 0) == 0;
}

// Takes the descriptors of a new line: what they are, their settings as found.
int take_line(PortBlock &p) {
    p.in_sock = is_socket(p.in_fd);
    p.out_sock = p.out_fd == p.in_fd ? p.in_sock : is_socket(p.out_fd);
    const bool in_tty = !p.in_sock && isatty(p.in_fd) == 1;
    p.out_tty = p.out_fd == p.in_fd ? in_tty : (!p.out_sock && isatty(p.out_fd) == 1);
    p.kind = p.in_sock ? Kind::socket : in_tty ? Kind::tty : Kind::stream;
    p.have_termios = false;
    p.modem_lines = false;
    if (p.kind == Kind::tty) {
        if (tcgetattr(p.in_fd, &p.found_termios) != 0)
            return fail(p, port_err_line,
                        "cannot read the settings of line " + p.line_name + ": " +
                            errno_text(errno));
        p.have_termios = true;
        int bits = 0;
        if (ioctl(p.in_fd, TIOCMGET, &bits) == 0) {
            p.modem_lines = true;
            p.found_modem = bits;
        } // ENOTTY or EINVAL: a pty or a tty without modem lines; carrier until hang-up
    }
    p.found_in_flags = fcntl(p.in_fd, F_GETFL);
    if (p.found_in_flags != -1 && !handed_over(p))
        p.found_in_flags &= ~O_NONBLOCK; // a device we opened: the child gets it blocking
    p.found_out_flags = p.out_fd == p.in_fd ? p.found_in_flags : fcntl(p.out_fd, F_GETFL);
    make_nonblocking(p);
    if (p.kind == Kind::tty) {
        if (const int err = program_tty(p); err != 0) {
            put_back_found_state(p, false);
            return fail(p, port_err_line,
                        "cannot program line " + p.line_name + " at " +
                            std::to_string(p.settings.speed_bps) + " bits/s: " + errno_text(err));
        }
    }
    raise_modem_lines(p);
    return 0;
}

int open_first(PortBlock &p, int com_index) {
    const char *env = getenv("JUXLINE");
    std::string name = env != nullptr ? env : "";
    if (name.empty()) {
        if (com_index < 0)
            return fail(p, port_err_line, "no line for COM" + std::to_string(com_index + 1));
        name = "/dev/ttyS" + std::to_string(com_index);
    }
    p.line_name = name;
    p.stdio = false;
    p.hung_up = false;
    p.dcd = true;
    p.in_fd = p.out_fd = -1;

    if (name == "none") {
        p.kind = Kind::none;
        return 0;
    }
    p.telnet = false;
    if (name == "stdio") {
        if (!fd_valid(0) || !fd_valid(1))
            return fail(p, port_err_line, "line stdio: standard input or output is not open");
        p.stdio = true;
        p.in_fd = 0;
        p.out_fd = 1;
    } else if (name.rfind("fd:", 0) == 0 || name.rfind("telnet:", 0) == 0) {
        const bool telnet = name[0] == 't';
        int fd = -1;
        if (!parse_fd_number(name.substr(telnet ? 7 : 3), fd))
            return fail(p, port_err_line, "line " + name + ": not a descriptor number");
        if (!fd_valid(fd))
            return fail(p, port_err_line, "line " + name + ": descriptor is not open");
        p.in_fd = p.out_fd = fd;
        p.telnet = telnet;
    } else {
        const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return fail(p, port_err_line, "cannot open line " + name + ": " + errno_text(errno));
        if (isatty(fd) != 1) {
            close(fd);
            return fail(p, port_err_line, "line " + name + " is not a terminal device");
        }
        p.in_fd = p.out_fd = fd;
    }
    if (const int r = take_line(p); r != 0) {
        if (!handed_over(p))
            close(p.in_fd); // a device we opened; handed-over descriptors stay the BBS's
        p.in_fd = p.out_fd = -1;
        p.telnet = false;
        return r;
    }
    if (p.telnet) {
        p.codec = TelnetCodec(TelnetCodec::Mode::line);
        p.wire.clear();
        p.wire_pos = 0;
        p.codec.open_offer(p.wire); // sent by the service at the end of port_open
    }
    return 0;
}

void relay_shut(PortBlock &p);

int open_again(PortBlock &p) {
    port_relay_close(p); // a child's relay left open: its last bytes first
    if (p.kind != Kind::none && p.in_fd >= 0) {
        make_nonblocking(p);
        if (p.kind == Kind::tty && !p.hung_up) {
            const int err = program_tty(p);
            if (err == EIO || err == ENXIO || err == ENODEV) {
                mark_hung_up(p); // the caller left while the child ran: the door sees it next
            } else if (err != 0) {
                restore_flags(p);
                return fail(p, port_err_line,
                            "cannot program line " + p.line_name + " at " +
                                std::to_string(p.settings.speed_bps) +
                                " bits/s: " + errno_text(err));
            }
        }
    }
    p.state = State::open;
    raise_modem_lines(p);
    port_released_carrier(p); // notes a hang-up that came while the child ran
    purge_input_now(p);       // nothing of the child's session reaches the door
    purge_output_now(p);
    return 0;
}

} // namespace

std::unique_ptr<PortBlock, void (*)(PortBlock *)> port_allocate() {
    return {new (std::nothrow) PortBlock, [](PortBlock *p) {
                if (p != nullptr && p->state == State::open)
                    port_close(*p);
                delete p; // a released line stays with whoever holds it
            }};
}

int port_attach_buffers(PortBlock &p, std::size_t rx_bytes, std::size_t tx_bytes) {
    if (p.state != State::closed)
        return port_err_busy;
    if (rx_bytes == 0 || tx_bytes == 0 || !p.rx.allocate(rx_bytes) || !p.tx.allocate(tx_bytes))
        return port_err_buffers;
    return 0;
}

int port_open(PortBlock &p, int com_index, uint16_t base_address, uint8_t irq_mask,
              uint8_t int_vector, const char *settings) {
    // UART resources mean nothing to a descriptor: kept only to be reported.
    p.request.com_index = com_index;
    p.request.base_address = base_address;
    p.request.irq_mask = irq_mask;
    p.request.int_vector = int_vector;
    p.request.settings.clear();
    for (int i = 0; settings != nullptr && i < 9 && settings[i] != '\0'; ++i)
        p.request.settings += settings[i];
    p.error.clear();
    if (p.state == State::open)
        return fail(p, port_err_busy, "the port is already open");
    if (!p.rx.ready() || !p.tx.ready())
        return fail(p, port_err_buffers, "the port has no buffers");
    LineSettings parsed;
    std::string why;
    if (parse_line_settings(settings, parsed, why) != 0)
        return fail(p, port_err_settings, why);
    p.settings = parsed;

    if (p.state == State::released)
        return open_again(p);
    const int r = open_first(p, com_index);
    if (r != 0)
        return r;
    p.rx.clear();
    p.tx.clear();
    p.state = State::open;
    service(p); // the carrier is valid at once
    return 0;
}

const std::string &port_error_text(const PortBlock &p) {
    return p.error;
}
const PortRequest &port_request(const PortBlock &p) {
    return p.request;
}

void port_release(PortBlock &p) {
    if (p.state != State::open)
        return;
    service(p);
    if (p.hung_up || p.in_fd < 0) {
        restore_flags(p);
    } else {
        put_back_found_state(p, true);
    }
    p.rx.clear();
    p.tx.clear();
    p.state = State::released;
}

void port_close(PortBlock &p) {
    if (p.state == State::closed)
        return;
    relay_shut(p);
    if (p.state == State::open) {
        service(p); // the last bytes the line will take now
        put_back_found_state(p, false);
    } else if (p.in_fd >= 0 && p.modem_lines) {
        int dtr = TIOCM_DTR; // released: settings are back already; DTR as found
        ioctl(p.in_fd, (p.found_modem & TIOCM_DTR) != 0 ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    let_go(p, false);
    p.rx.clear();
    p.tx.clear();
    p.wire.clear();
    p.wire_pos = 0;
    p.telnet = false;
    p.kind = Kind::none;
    p.state = State::closed;
}

bool port_is_open(const PortBlock &p) {
    return p.state == State::open;
}

bool port_put(PortBlock &p, uint8_t byte) {
    if (p.burst == 0 || p.tx.room() == 0)
        service(p);
    if (p.state != State::open || !can_carry(p))
        return true; // no line to carry it: dropped
    if (p.tx.room() == 0)
        return false;
    p.tx.push(byte);
    if (p.burst == 0)
        push_out(p);
    return true;
}

bool port_put_block(PortBlock &p, const uint8_t *bytes, std::size_t n) {
    if (p.burst == 0 || p.tx.room() < n)
        service(p);
    if (p.state != State::open || !can_carry(p))
        return true;
    if (p.tx.room() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        p.tx.push(bytes[i]);
    if (p.burst == 0)
        push_out(p);
    return true;
}

void port_begin_burst(PortBlock &p) { ++p.burst; }

void port_end_burst(PortBlock &p) {
    if (p.burst > 0 && --p.burst == 0)
        push_out(p);
}

int port_get(PortBlock &p) {
    service(p);
    return p.rx.pop();
}

void port_set_dtr(PortBlock &p, bool on) {
    service(p);
    if (p.state != State::open || p.kind == Kind::none || p.in_fd < 0)
        return;
    if (p.modem_lines) {
        int dtr = TIOCM_DTR;
        ioctl(p.in_fd, on ? TIOCMBIS : TIOCMBIC, &dtr);
        return;
    }
    if (on)
        return; // no modem lines: nothing to raise
    // No DTR to lower: the hang-up is giving the line up.
    if (p.kind == Kind::socket) {
        shutdown(p.in_fd, SHUT_RDWR); // ends the connection for every holder, the BBS too
        if (p.out_fd != p.in_fd && p.out_sock)
            shutdown(p.out_fd, SHUT_RDWR);
        mark_hung_up(p);
        return;
    }
    put_back_found_state(p, false);
    let_go(p, true);
    mark_hung_up(p);
}

void port_purge_rx(PortBlock &p) {
    service(p);
    if (p.state == State::open)
        purge_input_now(p);
}

void port_purge_tx(PortBlock &p) {
    service(p);
    if (p.state == State::open)
        purge_output_now(p);
}

void port_set_flow(PortBlock &p, bool cts) {
    service(p);
    p.flow_cts = cts;
    if (p.state == State::open && p.kind == Kind::tty && can_carry(p) && program_tty(p) == EIO)
        mark_hung_up(p);
}

void port_tx_burst(PortBlock &p, int bytes) {
    (void)bytes; // the kernel's driver decides how it fills a FIFO
    service(p);
}

void port_rx_trigger(PortBlock &p, int bytes) {
    (void)bytes;
    service(p);
}

bool carrier_present(PortBlock &p) {
    if (p.state == State::released)
        return port_released_carrier(p);
    if (p.burst == 0)
        service(p); // within a burst the state of the text's first byte holds
    return p.state == State::open && can_carry(p) && !hangup_signalled() &&
           (!p.modem_lines || p.dcd);
}

bool port_rx_waiting(PortBlock &p) {
    service(p);
    return p.rx.size() > 0;
}

bool port_tx_idle(PortBlock &p) {
    service(p);
    if (has_output(p) && p.state == State::open)
        return false;
    if (p.state != State::open || !can_carry(p))
        return true;
    int queued = 0;
    if (p.out_tty || p.out_sock) {
        // TIOCOUTQ and SIOCOUTQ: bytes the driver or the socket has not sent yet.
        if (ioctl(p.out_fd, p.out_sock ? SIOCOUTQ : TIOCOUTQ, &queued) != 0)
            queued = 0;
    }
    return queued == 0;
}

int port_fd(const PortBlock &p) {
    return p.state == State::closed ? -1 : p.in_fd;
}
int port_out_fd(const PortBlock &p) {
    return p.state == State::closed ? -1 : p.out_fd;
}

bool port_released_carrier(PortBlock &p) {
    if (p.relay && (p.relay->state() & relay_hangup) != 0)
        mark_hung_up(p);
    if (p.state == State::closed || !can_carry(p) || hangup_signalled())
        return false;
    struct pollfd fds[2] = {{p.in_fd, static_cast<short>(p.in_sock ? POLLRDHUP : 0), 0},
                            {p.out_fd, 0, 0}};
    const nfds_t n = p.out_fd == p.in_fd ? 1 : 2;
    if (poll(fds, n, 0) > 0) {
        for (nfds_t i = 0; i < n; ++i)
            if ((fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0)
                mark_hung_up(p);
    }
    refresh_modem(p);
    return can_carry(p) && (!p.modem_lines || p.dcd);
}

void idle_wait(PortBlock *p) {
    struct pollfd fds[3];
    int n = p != nullptr ? line_pollfds(*p, fds) : 0;
    const int line_n = n;
    int extra_slot = -1;
    if (g_extra_fd >= 0) {
        bool include = true;
        if (g_extra_was_ready) {
            // Input the door has not read since the last pass would end every wait at
            // once; leave it out until it has been read.
            struct pollfd e = {g_extra_fd, POLLIN, 0};
            if (poll(&e, 1, 0) > 0 && e.revents != 0)
                include = false;
            else
                g_extra_was_ready = false;
        }
        if (include) {
            fds[n] = {g_extra_fd, POLLIN, 0};
            extra_slot = n++;
        }
    }
    const int r = poll(n > 0 ? fds : nullptr, static_cast<nfds_t>(n), idle_tick_ms);
    if (r < 0)
        return; // a signal: the caller looks at its flags
    if (extra_slot >= 0)
        g_extra_was_ready = fds[extra_slot].revents != 0;
    if (p != nullptr && line_n > 0) {
        after_poll(*p, fds, line_n);
        refresh_modem(*p);
    } else if (p != nullptr) {
        refresh_modem(*p);
    }
}

void set_idle_extra_fd(int fd) {
    if (fd != g_extra_fd)
        g_extra_was_ready = false;
    g_extra_fd = fd;
}

} // namespace async

// ---- a child on a telnet line -----------------------------------------------------------

namespace async {

namespace {

void relay_shut(PortBlock &p) {
    p.relay.reset(); // puts the socket's flags and the codec's mode back
    for (int *fd : {&p.relay_child_fd, &p.relay_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

} // namespace

bool port_is_telnet(const PortBlock &p) {
    return p.state != State::closed && p.telnet;
}

int port_relay_open(PortBlock &p, RelayEnd end) {
    p.error.clear();
    if (p.state != State::released || !p.telnet)
        return fail(p, -1, "the line is not a released telnet line");
    if (p.relay)
        return p.relay_child_fd;
    if (p.in_fd < 0)
        return fail(p, -1, "line " + p.line_name + " has been given up");
    int relay_fd = -1, child_fd = -1;
    const int err = end == RelayEnd::pty ? open_relay_pty(relay_fd, child_fd)
                                         : open_relay_socketpair(relay_fd, child_fd);
    if (err != 0)
        return fail(p, -1, "cannot open the relay of line " + p.line_name + ": " + errno_text(err));
    p.relay.reset(new (std::nothrow) TelnetRelay(relay_fd, p.in_fd, p.codec));
    if (!p.relay) {
        close(relay_fd);
        close(child_fd);
        return fail(p, -1, "no memory for the relay of line " + p.line_name);
    }
    p.relay_fd = relay_fd;
    p.relay_child_fd = child_fd;
    if (wire_pending(p)) // answers the line had not sent yet go first
        p.relay->queue_wire(p.wire.data() + p.wire_pos, p.wire.size() - p.wire_pos);
    p.wire.clear();
    p.wire_pos = 0;
    return child_fd;
}

bool port_relay_is_open(const PortBlock &p) {
    return p.relay != nullptr;
}

void port_relay_pump(PortBlock &p, int wake_fd, int timeout_ms) {
    if (!p.relay) {
        struct pollfd w = {wake_fd, POLLIN, 0};
        poll(wake_fd >= 0 ? &w : nullptr, wake_fd >= 0 ? 1 : 0, timeout_ms);
        return;
    }
    if ((p.relay->pump(timeout_ms, wake_fd) & relay_hangup) != 0 && !p.hung_up)
        mark_hung_up(p);
}

void port_relay_close(PortBlock &p) {
    if (!p.relay)
        return;
    if (p.relay_child_fd >= 0)
        close(p.relay_child_fd); // so the child's end shows closed once the child is gone
    p.relay_child_fd = -1;
    if ((p.relay->finish(relay_finish_ms) & relay_hangup) != 0) {
        mark_hung_up(p);
    } else {
        p.wire.clear();
        p.wire_pos = 0;
        p.relay->take_unsent(p.wire); // a caller slow to read: sent after the reopening
    }
    relay_shut(p);
}

} // namespace async
