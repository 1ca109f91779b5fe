// The caller's port: set-up from comport.dat and the settings, release and reopen around
// outside programs, hang-up, close, and the carrier test every other part asks.
//
// Contract:
// - open_port reads <host_dir>/comport.dat (hostdata::PortTable), takes the entry of
//   settings().port_number, looks up the locked rate
//   in COM<n>, builds the settings text and opens the line through the kit with 1024-byte
//   rings, both directions purged, CTS flow on. Its failures (no comport.dat, a port
//   number outside 0-7, no memory, the kit refusing the speed or the line) end the program
//   at once through base::early_end: exit code 0, one line on standard error, no exit
//   path. A failed reopen_port ends the same way.
// - The settings text is "%ldN81" of the locked rate when it is non-zero, else "%dN81" of
//   the signed 16-bit port_speed: a speed above 32767 prints negative and is refused, so
//   such speeds come only through COM<n>.
// - carrier_present and idle turn a SIGTERM (async::terminate_requested) into
//   base::exit_door, the one way a call ends once the port is open. So do they a
//   hang-up of the line in local mode when the node has no local console: local mode
//   ignores the carrier for the sysop's sake, and without a console there is no sysop.
#pragma once

#include <cstdint>

#include "platform/async/line.h"

namespace term {

// Reads comport.dat, allocates the PortBlock and opens the line (the early ends: no
// comport.dat, port number outside 0-7, the line refused; exit code 0, no exit path).
void open_port();
// The same on the existing PortBlock, after an outside program.
void reopen_port();
// Checks the node record's port number and speed (in settings(), once the host records
// are loaded) as reopen_port will use them, so a bad value ends the call at start-up with
// one line on standard error quoting it, not after the first outside program.
void check_node_line();
// Stops servicing the line, DTR kept raised; the child owns it.
void release_port();
// Closes the line as found at opening; nothing when not open. Registered as an exit step.
void close_port();
// Lowers DTR (hangs up).
void drop_dtr();
// The line's carrier as the last look at the line found it (no system call).
bool carrier_present();
// The door's rule: carrier present or local mode.
bool caller_present();
// The same after a fresh look at the line (what was gathered is sent as far as the line
// takes it): for long work between waits.
bool caller_present_now();
// Local mode with no local console on a line that has hung up: nobody can reach the door
// any more. carrier_present and the idle passes then end the call through the exit path.
bool local_call_abandoned();
// locked_rate: the COM<n> rate, 0 when none.
int32_t locked_rate();

// The PortBlock (nullptr before open_port).
async::PortBlock *port();
// One idle pass of a wait loop (line and local keyboard, at most one clock tick): for a
// loop that waits for a state no event announces (the driver's output queue emptying).
void idle();
// One idle pass that blocks until something can have changed: a byte or a hang-up on the
// line, room for pending output, a local key, SIGTERM or SIGHUP, or the call-clock
// `deadline` (the nearest one of the wait in progress).
void idle_until(int32_t deadline);
void idle_until(int32_t first, int32_t second); // the nearer of two deadlines

} // namespace term
