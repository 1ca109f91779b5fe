// The serial kit's relay for a child on a telnet or pty line (see line.h): the child gets
// one end of a socketpair, and the kit carries its bytes to and from the line.
#include "platform/async/port_block.h"

#include <new>

#include <unistd.h>

namespace async {

namespace kit {

// ---- a child on a telnet line -----------------------------------------------------------

void relay_shut(PortBlock &p) {
    p.relay.reset(); // puts the socket's flags and the codec's mode back
    for (int *fd : {&p.relay_child_fd, &p.relay_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

} // namespace kit

using namespace kit;

bool port_relays_children(const PortBlock &p) {
    return p.state != State::closed && relays_children(p);
}

int port_relay_open(PortBlock &p) {
    p.error.clear();
    if (p.state != State::released || !relays_children(p))
        return fail(p, -1, "the line is not a released telnet or pty line");
    if (p.relay)
        return p.relay_child_fd;
    if (p.in.fd < 0)
        return fail(p, -1, "line " + p.line_name + " has been given up");
    // The relay reads the pty raw, as the door does; the reopening programs it again.
    if (pty_like(p) && !p.hung_up) {
        if (const int e = program_tty(p); e != 0)
            return fail(p, -1,
                        "cannot program line " + p.line_name + " for the relay: " + errno_text(e));
    }
    int relay_fd = -1, child_fd = -1;
    const int err = open_relay_socketpair(relay_fd, child_fd);
    if (err != 0)
        return fail(p, -1, "cannot open the relay of line " + p.line_name + ": " + errno_text(err));
    p.relay.reset(p.telnet() ? new (std::nothrow) TelnetRelay(relay_fd, p.in.fd, p.codec)
                             : new (std::nothrow) TelnetRelay(relay_fd, p.in.fd, p.out.fd));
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
