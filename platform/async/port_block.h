// The serial kit's PortBlock and the steps its parts share (internal to platform/async).
//
// The kit's parts: ring.h (the rings), line_io.cpp (the line back ends: reading, writing,
// the carrier, purges and terminal programming for ttys, sockets, streams and telnet),
// line_life.cpp (the life cycle: open, release, reopen, close, DTR), line_relay.cpp (a
// child's relay on a telnet or pty line) and line_posix.cpp (the port operations and the
// idle wait). The state of a line is PortBlock::line (how it was named) and the kind of
// each of its two ends; nothing else says what the line is.
#pragma once

#include "platform/async/line.h"
#include "platform/async/ring.h"
#include "platform/async/telnet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

namespace async {

namespace kit {

enum class State { closed, open, released };

// How the line was named, which decides who owns its descriptors and what speaks on them.
//   none    no line at all
//   device  a device path the kit opened itself (closed by the kit)
//   stdio   descriptors 0 and 1 as handed over (pointed at /dev/null, never left free)
//   fd      fd:N, an inherited descriptor carrying the caller's bytes unchanged
//   telnet  telnet:N, an inherited socket with a TelnetCodec between it and the rings
enum class Line { none, device, stdio, fd, telnet };

// What a descriptor is.
enum class Kind { none, tty, socket, stream };

// One direction's descriptor (a line has the same one both ways except on stdio).
struct End {
    int fd = -1;
    Kind kind = Kind::none;
    int found_flags = -1; // its file status flags as found, put back on release and close
    bool socket() const { return kind == Kind::socket; }
    bool tty() const { return kind == Kind::tty; }
};

constexpr int carrier_poll_ms = 100; // DCD has no event: a serial line looks 10 times a second
constexpr std::size_t purge_limit_bytes = 64 * 1024; // a purge never reads for ever
constexpr std::size_t telnet_read_bytes = 1024;      // one read of a telnet line, at most

} // namespace kit

struct PortBlock {
    kit::Ring rx;
    kit::Ring tx;
    kit::State state = kit::State::closed;
    kit::Line line = kit::Line::none;
    std::string line_name;
    kit::End in;              // read from
    kit::End out;             // written to
    bool modem_lines = false; // a tty whose TIOCMGET works: DCD and DTR are real
    bool have_termios = false;
    struct termios found_termios {};
    int found_modem = 0;
    bool hung_up = false;
    bool dcd = true;
    LineSettings settings;
    bool flow_cts = false;
    std::string error;
    PortRequest request;
    // Telnet lines only.
    TelnetCodec codec;
    std::vector<uint8_t> wire; // encoded output and answers, sent from wire_pos on
    std::size_t wire_pos = 0;
    std::vector<uint8_t> decoded; // scratch for one read's data
    std::unique_ptr<TelnetRelay> relay;
    int relay_fd = -1;       // the kit's side of the relay
    int relay_child_fd = -1; // the child's side, until port_relay_close

    bool stdio() const { return line == kit::Line::stdio; }
    bool telnet() const { return line == kit::Line::telnet; }
    // The BBS's own descriptors, as against a device the kit opened.
    bool handed_over() const { return line != kit::Line::device; }
};

namespace kit {

// line_io.cpp
std::string errno_text(int err);
void mark_hung_up(PortBlock &p);
bool wire_pending(const PortBlock &p);
bool has_output(const PortBlock &p);
bool pty_like(const PortBlock &p);
bool relays_children(const PortBlock &p);
bool can_carry(const PortBlock &p);
void write_pending(PortBlock &p);
void refresh_modem(PortBlock &p);
int line_pollfds(PortBlock &p, struct pollfd *fds);
void after_poll(PortBlock &p, const struct pollfd *fds, int n);
void service(PortBlock &p);
void push_out(PortBlock &p);
void make_nonblocking(const PortBlock &p);
void restore_flags(const PortBlock &p);
int program_tty(PortBlock &p);
void purge_input_now(PortBlock &p);
void purge_output_now(PortBlock &p);
int fail(PortBlock &p, int code, const std::string &why);

// line_life.cpp
void let_go(PortBlock &p, bool park_stderr_too);
void put_back_found_state(PortBlock &p, bool dtr_raised);

// line_relay.cpp
void relay_shut(PortBlock &p);

} // namespace kit

} // namespace async
