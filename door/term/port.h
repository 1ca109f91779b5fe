// The caller's port: set-up from comport.dat and the settings, release and reopen around
// outside programs, hang-up, close, and the carrier test every other part asks.
#pragma once

#include <cstdint>

#include "platform/async/line.h"

namespace term {

// Reads comport.dat, allocates the PortBlock and opens the line (the early ends: no
// comport.dat, port number outside 0-7, the line refused; exit code 0, no exit path).
void open_port();
// The same on the existing PortBlock, after an outside program.
void reopen_port();
// Stops servicing the line, DTR kept raised; the child owns it.
void release_port();
// Closes the line as found at opening; nothing when not open. Registered as an exit step.
void close_port();
// Lowers DTR (hangs up).
void drop_dtr();
bool carrier_present();
// The door's rule: carrier present or local mode.
bool caller_present();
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
