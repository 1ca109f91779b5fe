// The serial kit's life cycle: a line is opened (named by JUXLINE, or COM n), released to
// a child and opened again, and closed (see port_block.h for the kit's parts).
//
// Release and reopen keep the descriptor: port_release hands it to a child as it was found
// (terminal settings and descriptor flags put back, DTR raised), and port_open on a
// released PortBlock programs the same descriptor again and purges both directions. A
// device path is opened once only; only port_close, and DTR off on a line without modem
// lines, give the descriptor up. Handed-over descriptors (stdio, fd:N, telnet:N) stay the
// BBS's: they are never closed by the kit, and stdio's are parked on /dev/null.
#include "platform/async/port_block.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace async {

bool same_file(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

namespace kit {

namespace {

Kind kind_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
        return Kind::socket;
    return isatty(fd) == 1 ? Kind::tty : Kind::stream;
}

// A screen written as several sends must not wait for the acknowledgement of the first
// (Nagle): every text already leaves in one write. Refused on a socket that is not TCP.
void send_without_delay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool fd_valid(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFL) != -1;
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

// An opening raises DTR and RTS, as a UART's opening does.
void raise_modem_lines(PortBlock &p) {
    if (!p.modem_lines || !can_carry(p))
        return;
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(p.in.fd, TIOCMBIS, &bits);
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

// Takes the descriptors of a new line: what they are, their settings as found.
int take_line(PortBlock &p) {
    p.in.kind = kind_of(p.in.fd);
    p.out.kind = p.out.fd == p.in.fd ? p.in.kind : kind_of(p.out.fd);
    if (p.in.socket())
        send_without_delay(p.in.fd);
    if (p.out.socket() && p.out.fd != p.in.fd)
        send_without_delay(p.out.fd);
    p.have_termios = false;
    p.modem_lines = false;
    if (p.in.kind == Kind::tty) {
        if (tcgetattr(p.in.fd, &p.found_termios) != 0)
            return fail(p, port_err_line,
                        "cannot read the settings of line " + p.line_name + ": " +
                            errno_text(errno));
        p.have_termios = true;
        int bits = 0;
        if (ioctl(p.in.fd, TIOCMGET, &bits) == 0) {
            p.modem_lines = true;
            p.found_modem = bits;
        } // ENOTTY or EINVAL: a pty or a tty without modem lines; carrier until hang-up
    }
    p.in.found_flags = fcntl(p.in.fd, F_GETFL);
    if (p.in.found_flags != -1 && !p.handed_over())
        p.in.found_flags &= ~O_NONBLOCK; // a device we opened: the child gets it blocking
    p.out.found_flags = p.out.fd == p.in.fd ? p.in.found_flags : fcntl(p.out.fd, F_GETFL);
    make_nonblocking(p);
    if (p.in.kind == Kind::tty) {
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
    p.line = Line::none;
    p.hung_up = false;
    p.dcd = true;
    p.in = p.out = End{};

    if (name == "none")
        return 0;
    if (name == "stdio") {
        if (!fd_valid(0) || !fd_valid(1))
            return fail(p, port_err_line, "line stdio: standard input or output is not open");
        p.line = Line::stdio;
        p.in.fd = 0;
        p.out.fd = 1;
    } else if (name.rfind("fd:", 0) == 0 || name.rfind("telnet:", 0) == 0) {
        const bool telnet = name[0] == 't';
        int fd = -1;
        if (!parse_fd_number(name.substr(telnet ? 7 : 3), fd))
            return fail(p, port_err_line, "line " + name + ": not a descriptor number");
        if (!fd_valid(fd))
            return fail(p, port_err_line, "line " + name + ": descriptor is not open");
        p.in.fd = p.out.fd = fd;
        p.line = telnet ? Line::telnet : Line::fd;
    } else {
        const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return fail(p, port_err_line, "cannot open line " + name + ": " + errno_text(errno));
        if (isatty(fd) != 1) {
            close(fd);
            return fail(p, port_err_line, "line " + name + " is not a terminal device");
        }
        p.in.fd = p.out.fd = fd;
        p.line = Line::device;
    }
    if (const int r = take_line(p); r != 0) {
        if (!p.handed_over())
            close(p.in.fd); // a device we opened; handed-over descriptors stay the BBS's
        p.in = p.out = End{};
        p.line = Line::none;
        return r;
    }
    if (p.telnet()) {
        p.codec = TelnetCodec(TelnetCodec::Mode::line);
        p.wire.clear();
        p.wire_pos = 0;
        p.codec.open_offer(p.wire); // sent by the service at the end of port_open
    }
    return 0;
}

int open_again(PortBlock &p) {
    port_relay_close(p); // a child's relay left open: its last bytes first
    if (p.in.kind != Kind::none && p.in.fd >= 0) {
        make_nonblocking(p);
        if (p.in.kind == Kind::tty && !p.hung_up) {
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

// Gives the descriptors up: closed, or for stdio parked on /dev/null. A pty hangs up on
// the caller's side only once no descriptor of ours holds the slave, so on a stdio line a
// standard error that is the same terminal is parked too.
void let_go(PortBlock &p, bool park_stderr_too) {
    if (p.stdio()) {
        if (park_stderr_too && p.in.fd >= 0 && same_file(2, p.in.fd))
            park_on_null(2);
        if (p.in.fd >= 0)
            park_on_null(p.in.fd);
        if (p.out.fd >= 0 && p.out.fd != p.in.fd)
            park_on_null(p.out.fd);
    } else {
        if (p.in.fd >= 0)
            close(p.in.fd);
        if (p.out.fd >= 0 && p.out.fd != p.in.fd)
            close(p.out.fd);
    }
    p.in.fd = p.out.fd = -1;
}

void put_back_found_state(PortBlock &p, bool dtr_raised) {
    if (p.in.fd < 0)
        return;
    if (p.in.kind == Kind::tty && p.have_termios)
        tcsetattr(p.in.fd, TCSANOW, &p.found_termios);
    if (p.modem_lines) {
        int dtr = TIOCM_DTR;
        const bool raise = dtr_raised || (p.found_modem & TIOCM_DTR) != 0;
        ioctl(p.in.fd, raise ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    restore_flags(p);
}

} // namespace kit

using namespace kit;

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
    if (p.hung_up || p.in.fd < 0) {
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
    } else if (p.in.fd >= 0 && p.modem_lines) {
        int dtr = TIOCM_DTR; // released: settings are back already; DTR as found
        ioctl(p.in.fd, (p.found_modem & TIOCM_DTR) != 0 ? TIOCMBIS : TIOCMBIC, &dtr);
    }
    let_go(p, false);
    p.rx.clear();
    p.tx.clear();
    p.wire.clear();
    p.wire_pos = 0;
    p.line = Line::none;
    p.in.kind = p.out.kind = Kind::none;
    p.state = State::closed;
}

bool port_is_open(const PortBlock &p) {
    return p.state == State::open;
}

void port_set_dtr(PortBlock &p, bool on) {
    service(p);
    if (p.state != State::open || p.in.kind == Kind::none || p.in.fd < 0)
        return;
    if (p.modem_lines) {
        int dtr = TIOCM_DTR;
        ioctl(p.in.fd, on ? TIOCMBIS : TIOCMBIC, &dtr);
        return;
    }
    if (on)
        return; // no modem lines: nothing to raise
    // No DTR to lower: the hang-up is giving the line up.
    if (p.in.kind == Kind::socket) {
        shutdown(p.in.fd, SHUT_RDWR); // ends the connection for every holder, the BBS too
        if (p.out.fd != p.in.fd && p.out.socket())
            shutdown(p.out.fd, SHUT_RDWR);
        mark_hung_up(p);
        return;
    }
    put_back_found_state(p, false);
    let_go(p, true);
    mark_hung_up(p);
}

} // namespace async
