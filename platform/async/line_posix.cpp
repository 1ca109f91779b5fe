// The serial kit's port operations and the idle wait (see line.h; port_block.h for the
// kit's parts). Every operation services the line first, without blocking.
#include "platform/async/port_block.h"

#include <cerrno>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace async {

using namespace kit;

namespace {

int g_extra_fd = -1;

bool g_extra_was_ready = false;

} // namespace

// Output is gathered in the transmit ring and written only when the ring is full or the
// door is about to wait (idle_wait, port_tx_idle, release and close): a screen leaves in
// one write, and queueing a byte costs no system call.
bool port_put(PortBlock &p, uint8_t byte) {
    if (p.state != State::open || !can_carry(p))
        return true; // no line to carry it: dropped
    if (p.tx.room() == 0)
        write_pending(p);
    if (!can_carry(p))
        return true; // the write found the line hung up
    if (p.tx.room() == 0)
        return false;
    p.tx.push(byte);
    return true;
}

bool port_put_block(PortBlock &p, const uint8_t *bytes, std::size_t n) {
    if (p.state != State::open || !can_carry(p))
        return true;
    if (p.tx.room() < n)
        write_pending(p);
    if (!can_carry(p))
        return true;
    if (p.tx.room() < n)
        return false;
    p.tx.push_block(bytes, n);
    return true;
}

std::size_t port_tx_room(const PortBlock &p) {
    return p.state == State::open ? p.tx.room() : 0;
}

void port_service(PortBlock &p) {
    service(p);
}

int port_get(PortBlock &p) {
    if (p.rx.size() == 0)
        service(p);
    return p.rx.pop();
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
    if (p.state == State::open && p.in.kind == Kind::tty && can_carry(p) && program_tty(p) == EIO)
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
    // As the last look at the line left it: the idle waits, reads and writes see a
    // hang-up, and a serial line's DCD is read at every idle pass.
    return p.state == State::open && can_carry(p) && !hangup_signalled() &&
           (!p.modem_lines || p.dcd);
}

bool port_hung_up(const PortBlock &p) {
    return p.hung_up || hangup_signalled();
}

bool port_rx_waiting(PortBlock &p) {
    return p.rx.size() > 0; // the idle waits fill the ring
}

bool port_tx_idle(PortBlock &p) {
    service(p);
    if (has_output(p) && p.state == State::open)
        return false;
    if (p.state != State::open || !can_carry(p))
        return true;
    int queued = 0;
    if (p.out.tty() || p.out.socket()) {
        // TIOCOUTQ and SIOCOUTQ: bytes the driver or the socket has not sent yet.
        if (ioctl(p.out.fd, p.out.socket() ? SIOCOUTQ : TIOCOUTQ, &queued) != 0)
            queued = 0;
    }
    return queued == 0;
}

int port_fd(const PortBlock &p) {
    return p.state == State::closed ? -1 : p.in.fd;
}

int port_out_fd(const PortBlock &p) {
    return p.state == State::closed ? -1 : p.out.fd;
}

bool port_released_carrier(PortBlock &p) {
    if (p.relay && (p.relay->state() & relay_hangup) != 0)
        mark_hung_up(p);
    if (p.state == State::closed || !can_carry(p) || hangup_signalled())
        return false;
    struct pollfd fds[2] = {{p.in.fd, static_cast<short>(p.in.socket() ? POLLRDHUP : 0), 0},
                            {p.out.fd, 0, 0}};
    const nfds_t n = p.out.fd == p.in.fd ? 1 : 2;
    if (poll(fds, n, 0) > 0) {
        for (nfds_t i = 0; i < n; ++i)
            if ((fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0)
                mark_hung_up(p);
    }
    refresh_modem(p);
    return can_carry(p) && (!p.modem_lines || p.dcd);
}

void idle_wait(PortBlock *p, int timeout_ms) {
    // What was gathered leaves before the door sleeps; poll() then waits for room only
    // when the line did not take it all.
    if (p != nullptr && p->state == State::open && can_carry(*p) && has_output(*p)) {
        write_pending(*p);
        if (!can_carry(*p))
            return; // the write found the line hung up: the caller must see it now, not
                    // after the wait's whole timeout
    }
    struct pollfd fds[4];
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
    int signal_slot = -1;
    if (signal_wake_fd() >= 0) {
        fds[n] = {signal_wake_fd(), POLLIN, 0};
        signal_slot = n++;
    }
    if (p != nullptr && p->modem_lines && p->state == State::open && can_carry(*p) &&
        (timeout_ms < 0 || timeout_ms > carrier_poll_ms))
        timeout_ms = carrier_poll_ms;
    const int r = poll(n > 0 ? fds : nullptr, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0)
        return; // a signal: the caller looks at its flags
    if (signal_slot >= 0 && fds[signal_slot].revents != 0)
        clear_signal_wake(); // the flags stay set; the caller acts on them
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

void idle_extra_fd_drained() {
    g_extra_was_ready = false;
}

} // namespace async
