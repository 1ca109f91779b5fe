// The serial kit: one PortBlock for the caller's line.
//
// A PortBlock holds a 1024-byte receive ring and a 1024-byte transmit ring over one file
// descriptor. There is no interrupt handler: every port operation first services the
// descriptor without blocking (reads what has arrived into the receive ring, writes what
// the transmit ring holds, refreshes the carrier), then does its own work. One thread.
//
// Which line: JUXLINE names it; absent, COM n is /dev/ttyS<n-1>.
//   device path  termios raw 8N1 at the settings' speed, CLOCAL, HUPCL off, CRTSCTS with
//                flow; carrier TIOCM_CD, or on a pty present until hang-up
//   stdio        descriptors 0 and 1 as handed over
//   fd:N         an inherited connected socket or tty; carrier = the connection is open
//   telnet:N     an inherited socket that speaks telnet (IAC handled inside the kit)
//   none         no line: never carrier
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace async {

struct PortBlock;

// Allocates an unopened PortBlock (nullptr when memory cannot be had).
std::unique_ptr<PortBlock, void (*)(PortBlock *)> port_allocate();

// Attaches the rings; 0 on success.
int port_attach_buffers(PortBlock &p, std::size_t rx_bytes, std::size_t tx_bytes);

// Opens (first time) or reprograms (after port_release) the line of COM<com_index + 1>.
// settings: "2400N81"-style text, at most 9 characters used; a speed of 0, a negative
// speed or one above 115200 is refused. base/irq/vector are accepted and unused on POSIX.
// 0 = opened; otherwise a non-zero code, and port_error_text() says why.
int port_open(PortBlock &p, int com_index, uint16_t base_address, uint8_t irq_mask,
              uint8_t int_vector, const char *settings);
const std::string &port_error_text(const PortBlock &p);

// Stops servicing the line and puts back the terminal settings found at the first
// opening, DTR kept raised. The descriptor stays open: the child inherits it.
void port_release(PortBlock &p);
// Closes the line for good, settings as found at opening (DTR as found).
void port_close(PortBlock &p);
bool port_is_open(const PortBlock &p);

bool port_put(PortBlock &p, uint8_t byte);                          // false: no room
bool port_put_block(PortBlock &p, const uint8_t *bytes, std::size_t n); // all or nothing
int port_get(PortBlock &p);                                          // byte or -1
void port_set_dtr(PortBlock &p, bool on);  // off on a line without modem lines: close it
void port_purge_rx(PortBlock &p);
void port_purge_tx(PortBlock &p);
void port_set_flow(PortBlock &p, bool cts);
void port_tx_burst(PortBlock &p, int bytes);   // no effect on POSIX
void port_rx_trigger(PortBlock &p, int bytes); // no effect on POSIX

bool carrier_present(PortBlock &p);
bool port_rx_waiting(PortBlock &p);
bool port_tx_idle(PortBlock &p);

// The descriptor the caller's bytes travel on (the child's standard input and output
// while released); -1 when there is none.
int port_fd(const PortBlock &p);
// Carrier test for a released line: looks for a hang-up without reading the line.
bool port_released_carrier(PortBlock &p);

// One idle pass of a wait loop: blocks in poll() on the line and the extra descriptor
// (the local keyboard) for at most one clock tick (10 ms), servicing the line.
void idle_wait(PortBlock *p);
void set_idle_extra_fd(int fd);

} // namespace async
