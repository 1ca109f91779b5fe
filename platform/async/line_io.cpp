// The serial kit's line back ends: reading, writing, the carrier, purges and terminal
// programming, for every kind of line (see port_block.h for the kit's parts).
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
#include "platform/async/line_speed.h"
#include "platform/async/port_block.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace async::kit {

namespace {

ssize_t line_read(const PortBlock &p, uint8_t *dst, std::size_t len) {
    return p.in.socket() ? recv(p.in.fd, dst, len, MSG_DONTWAIT) : read(p.in.fd, dst, len);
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

void read_available(PortBlock &p) {
    while (p.rx.room() > 0) {
        std::size_t len = 0;
        uint8_t *dst = p.rx.free_span(len);
        if (p.telnet()) // decoded into the ring byte by byte, wrapping as it goes
            len = p.rx.room() < telnet_read_bytes ? p.rx.room() : telnet_read_bytes;
        p.decoded.clear();
        const ssize_t r = p.telnet() ? read_telnet(p, len) : line_read(p, dst, len);
        if (r > 0 && p.telnet()) {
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
        const ssize_t r = p.out.socket() ? send(p.out.fd, src, len, MSG_DONTWAIT | MSG_NOSIGNAL)
                                         : write(p.out.fd, src, len);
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

int set_flags(int fd, int flags) {
    return fcntl(fd, F_SETFL, flags);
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

} // namespace

std::string errno_text(int err) {
    return std::strerror(err);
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

// A tty without modem lines: a pty (or a port wired without them). Its children run on a
// relay, since a transfer driver's closing flush on a pty throws its last bytes away.
bool pty_like(const PortBlock &p) {
    return p.in.kind == Kind::tty && !p.modem_lines;
}

// Children run on the relay rather than on the line itself.
bool relays_children(const PortBlock &p) {
    return p.telnet() || pty_like(p);
}

bool can_carry(const PortBlock &p) {
    return p.in.kind != Kind::none && p.in.fd >= 0 && !p.hung_up;
}

void write_pending(PortBlock &p) {
    if (p.telnet())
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
    if (ioctl(p.in.fd, TIOCMGET, &bits) == 0)
        p.dcd = (bits & TIOCM_CD) != 0;
    else if (errno == EIO || errno == ENXIO || errno == ENODEV)
        mark_hung_up(p); // the device went away (a USB adapter unplugged)
}

// The poll entries for an open line (0 to 2), none once it hung up.
int line_pollfds(PortBlock &p, struct pollfd *fds) {
    if (p.state != State::open || !can_carry(p))
        return 0;
    short in_events = p.rx.room() > 0 ? POLLIN : 0;
    if (p.in.socket())
        in_events |= POLLRDHUP;
    const short out_events = has_output(p) ? POLLOUT : 0;
    if (p.out.fd == p.in.fd) {
        fds[0] = {p.in.fd, static_cast<short>(in_events | out_events), 0};
        return 1;
    }
    fds[0] = {p.in.fd, in_events, 0};
    fds[1] = {p.out.fd, out_events, 0};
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

void make_nonblocking(const PortBlock &p) {
    if (!p.in.socket() && p.in.fd >= 0 && p.in.found_flags != -1)
        set_flags(p.in.fd, p.in.found_flags | O_NONBLOCK);
    if (!p.out.socket() && p.out.fd >= 0 && p.out.fd != p.in.fd && p.out.found_flags != -1)
        set_flags(p.out.fd, p.out.found_flags | O_NONBLOCK);
}

void restore_flags(const PortBlock &p) {
    if (!p.in.socket() && p.in.fd >= 0 && p.in.found_flags != -1)
        set_flags(p.in.fd, p.in.found_flags);
    if (!p.out.socket() && p.out.fd >= 0 && p.out.fd != p.in.fd && p.out.found_flags != -1)
        set_flags(p.out.fd, p.out.found_flags);
}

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
    if (tcsetattr(p.in.fd, TCSANOW, &t) != 0)
        return errno;
    return exact ? 0 : set_custom_speed(p.in.fd, p.settings.speed_bps);
}

void purge_input_now(PortBlock &p) {
    p.rx.clear();
    if (!can_carry(p))
        return;
    if (p.telnet()) {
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
    if (p.in.kind == Kind::tty) {
        tcflush(p.in.fd, TCIFLUSH);
        return;
    }
    // A socket or pipe has no flush: read and drop what is there now.
    uint8_t scrap[1024];
    for (std::size_t total = 0; total < purge_limit_bytes;) {
        const ssize_t r = p.in.socket() ? recv(p.in.fd, scrap, sizeof scrap, MSG_DONTWAIT)
                                        : read(p.in.fd, scrap, sizeof scrap);
        if (!purge_goes_on(p, r, total))
            return;
    }
}

// On a telnet line the wire buffer stays: those bytes have left the ring, as bytes in
// the kernel's queue have (see the file's head). On a pty the kernel's queue is the
// caller's side already (and holds what a child's relay carried last): it stays too.
void purge_output_now(PortBlock &p) {
    p.tx.clear();
    if (can_carry(p) && p.out.tty() && !pty_like(p))
        tcflush(p.out.fd, TCOFLUSH);
}

int fail(PortBlock &p, int code, const std::string &why) {
    p.error = why;
    return code;
}

} // namespace async::kit
