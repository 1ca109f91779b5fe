// The serial kit: one PortBlock for the caller's line.
//
// A PortBlock holds a 1024-byte receive ring and a 1024-byte transmit ring over one file
// descriptor. There is no interrupt handler: the line is serviced (what has arrived read
// into the receive ring, what the transmit ring holds written, the carrier refreshed)
// without blocking by the idle wait, and by the operations that cannot do without it:
// port_get of an empty ring, port_put and port_put_block on a full one, port_tx_idle,
// the purges, DTR, release and close. Queueing a byte, port_rx_waiting and
// carrier_present cost no system call: output is gathered until the ring is full or the
// door waits (so a screen leaves in one write), and the carrier is as the last service
// saw it. One thread.
//
// Which line: JUXLINE names it; absent, COM n is /dev/ttyS<n-1>.
//   device path  termios raw 8N1 at the settings' speed, CLOCAL, HUPCL off, CRTSCTS with
//                flow; carrier TIOCM_CD, or on a pty present until hang-up
//   stdio        descriptors 0 and 1 as handed over
//   fd:N         an inherited connected socket or tty; carrier = the connection is open
//   telnet:N     an inherited connected socket that speaks telnet; otherwise as fd:N.
//                At the first opening the kit offers WILL ECHO, WILL SGA, DO SGA, WILL
//                BINARY, DO BINARY and from then on answers the caller's negotiation
//                itself (see telnet.h). Received commands, negotiation and subnegotiation
//                never enter the receive ring; IAC IAC enters as one 0xFF, CR NUL and CR LF
//                as one CR. Every 0xFF sent goes doubled; the transmit ring holds the
//                door's bytes as given, so its room is counted in those. Release and
//                reopen keep the negotiated state and do not offer again; a purge of the
//                receive side still answers the negotiation it throws away.
//   none         no line: never carrier
//
// Carrier, whatever the line: lost for good once the line reports a hang-up (POLLHUP,
// POLLRDHUP, end of file, EIO, EPIPE, a reset), once SIGHUP arrived (after
// install_signal_rules), or once DTR was dropped on a line without modem lines. On a tty
// whose modem lines can be read (TIOCMGET) it is, besides, the DCD line itself.
// After carrier loss nothing more reaches the line: port_put and port_put_block take the
// bytes and discard them, so no sender waits for room that never comes.
//
// Release and reopen keep the descriptor: port_release hands it to a child as it was found
// (terminal settings and descriptor flags put back, DTR raised), and port_open on a
// released PortBlock programs the same descriptor again and purges both directions. A
// device path is opened once only; only port_close, and DTR off on a line without modem
// lines, give the descriptor up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace async {

struct PortBlock;

// port_open results besides 0.
constexpr int port_err_settings = 1; // settings text refused (speed 0, negative, > 115200, ...)
constexpr int port_err_line = 2;     // the line cannot be opened or programmed
constexpr int port_err_busy = 3;     // the PortBlock is already open
constexpr int port_err_buffers = 4;  // no rings attached

// Allocates an unopened PortBlock (nullptr when memory cannot be had).
std::unique_ptr<PortBlock, void (*)(PortBlock *)> port_allocate();

// Attaches the rings; 0 on success, port_err_buffers when memory cannot be had or a size
// is 0, port_err_busy while the port is open or released.
int port_attach_buffers(PortBlock &p, std::size_t rx_bytes, std::size_t tx_bytes);

// Opens (first time) or reprograms (after port_release) the line of COM<com_index + 1>.
// settings: "2400N81"-style text, at most 9 characters used; a speed of 0, a negative
// speed or one above 115200 is refused. base/irq/vector are accepted and unused on POSIX.
// 0 = opened; otherwise a non-zero code, and port_error_text() says why.
// A reopening on a line that hung up while it was released succeeds: the carrier test
// that follows reports the loss.
int port_open(PortBlock &p, int com_index, uint16_t base_address, uint8_t irq_mask,
              uint8_t int_vector, const char *settings);
const std::string &port_error_text(const PortBlock &p);

// What the last port_open was handed, kept for diagnostics: the COM index, the
// comport.dat values and the settings text as read (at most 9 characters).
struct PortRequest {
    int com_index = -1;
    uint16_t base_address = 0;
    uint8_t irq_mask = 0;
    uint8_t int_vector = 0;
    std::string settings;
};
const PortRequest &port_request(const PortBlock &p);

// Stops servicing the line and puts back the terminal settings found at the first
// opening, DTR kept raised. The descriptor stays open: the child inherits it.
void port_release(PortBlock &p);
// Closes the line for good, settings as found at opening (DTR as found). A stdio line's
// descriptors 0 and 1 are pointed at /dev/null rather than left free for reuse.
void port_close(PortBlock &p);
// True between port_open and port_release or port_close.
bool port_is_open(const PortBlock &p);

bool port_put(PortBlock &p, uint8_t byte);                              // false: no room
bool port_put_block(PortBlock &p, const uint8_t *bytes, std::size_t n); // all or nothing
// Bytes the transmit ring takes now without a write to the line (0 when it is not open).
std::size_t port_tx_room(const PortBlock &p);
int port_get(PortBlock &p);               // byte or -1
void port_set_dtr(PortBlock &p, bool on); // off on a line without modem lines: close it
void port_purge_rx(PortBlock &p);
void port_purge_tx(PortBlock &p);
void port_set_flow(PortBlock &p, bool cts);
void port_tx_burst(PortBlock &p, int bytes);   // no effect on POSIX
void port_rx_trigger(PortBlock &p, int bytes); // no effect on POSIX

// Looks at the line now, without blocking: sends what the transmit ring holds as far as
// the line takes it, reads what has arrived and refreshes the carrier. For work that runs
// long without waiting (a scan), so that it sees a hang-up.
void port_service(PortBlock &p);

bool carrier_present(PortBlock &p);
// The line has hung up for good (a closed connection or pty, end of file, a reset, a
// device gone, SIGHUP), as seen at the last service. DCD low on a serial line is not
// a hang-up: the modem may bring it back.
bool port_hung_up(const PortBlock &p);
bool port_rx_waiting(PortBlock &p);
// The transmit ring is empty and the driver below holds nothing unsent (TIOCOUTQ on a
// tty, SIOCOUTQ on a socket).
bool port_tx_idle(PortBlock &p);

// The descriptor the caller's bytes travel on (the child's standard input and output
// while released); -1 when there is none.
int port_fd(const PortBlock &p);
// The descriptor the caller's bytes are written to: port_fd() except on a stdio line,
// where it is descriptor 1 (the child's standard output); -1 when there is none.
int port_out_fd(const PortBlock &p);
// True when both descriptors name the same file or device (false when either is not open).
bool same_file(int a, int b);
// Carrier test for a released line: looks for a hang-up without reading the line (with a
// relay open, the relay's own view of the line counts too).
bool port_released_carrier(PortBlock &p);

// An outside program on a telnet or pty line. While the line is released it gets one end
// of a relay instead of the line, and the kit carries its bytes to and from the line: on
// a telnet line unescaped and escaped, answering negotiation as it goes; on a pty (a tty
// without modem lines, stdio included) unchanged, the pty kept raw by the door.
// The child's end is an AF_UNIX socketpair: transfer drivers flush their terminal's
// output queue as they exit, and on a pty that throws away bytes nobody has read yet (a
// driver's last frames); on a socket it does nothing. A serial device with modem lines
// drains for real, and its child gets the line itself.
bool port_relays_children(const PortBlock &p);
// On a released telnet or pty line: opens the relay and returns the descriptor for the
// child's standard input and output (close-on-exec; the kit keeps it until
// port_relay_close). -1 when the line is not such a line, has no descriptor left, or the
// relay cannot be opened (port_error_text says why).
int port_relay_open(PortBlock &p);
bool port_relay_is_open(const PortBlock &p);
// Relays what is ready; waits in poll() for at most timeout_ms, and no longer once
// wake_fd (-1: none) is readable. Without an open relay it only waits. A hang-up of the
// socket seen here is the line's carrier loss.
void port_relay_pump(PortBlock &p, int wake_fd, int timeout_ms);
// After the child has ended: closes the kit's copy of the child's end, carries what the
// child still wrote to the caller (at most relay_finish_ms, for a program the child left
// running that holds its end open, or a caller who reads nothing), and closes the relay.
constexpr int relay_finish_ms = 5000;
void port_relay_close(PortBlock &p);

// One idle pass of a wait loop: first sends what the transmit ring has gathered (as far
// as the line takes it now), then blocks in poll() on the line, the extra descriptor (the
// local keyboard) and the signal pipe until one of them has something (a byte, room for
// pending output, a hang-up, a key, SIGTERM or SIGHUP) or timeout_ms has passed (-1: no
// limit), servicing the line. On a line with modem lines the wait ends after at most
// 100 ms, since a change of DCD raises no event. p may be nullptr (no port yet). A
// keyboard that already had input at the previous pass and has not been read since does
// not end the wait early, so a loop that leaves keys waiting still sleeps.
constexpr int idle_tick_ms = 10; // one clock tick: a wait that polls a state without event
void idle_wait(PortBlock *p, int timeout_ms = idle_tick_ms);
void set_idle_extra_fd(int fd); // -1: none
// The extra descriptor was read to the end since the last pass: input it has at the next
// wait arrived since, and ends that wait like any first key.
void idle_extra_fd_drained();

// The line settings text, parsed: "<speed>[<parity N|E|O>[<data bits 5-8>[<stop bits 1|2>]]]",
// letters in either case, at most the first 9 characters read. 0, or port_err_settings
// with a reason in `why`.
struct LineSettings {
    long speed_bps = 0;
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
};
int parse_line_settings(const char *text, LineSettings &out, std::string &why);

// The door's signal rules: SIGPIPE ignored (a closed line shows as EPIPE), SIGHUP taken
// as carrier loss on the line, SIGTERM noted for terminate_requested(). Idempotent.
// A child should get SIGPIPE back at its default before exec.
void install_signal_rules();
// A SIGTERM arrived since install_signal_rules().
bool terminate_requested();
// A SIGHUP arrived since install_signal_rules().
bool hangup_signalled();
// The read end of the pipe the signal handlers write to (-1 before install_signal_rules):
// readable once SIGTERM or SIGHUP has arrived since the last clear_signal_wake().
int signal_wake_fd();
void clear_signal_wake();

} // namespace async
