// Hang-up and the fatal-error exit, on the caller's terminal.
#include "door/term/call_end.h"

#include <string>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"

namespace term {

void hang_up() {
    send_text("\r\n\033[1;37mCLICK\033[33m!\033[0m\r\n");
    // send_text only queues; without this wait DTR could fall while CLICK! is still in the
    // transmit ring.
    drain_output();
    drop_dtr();
    pause_seconds(1);
    base::exit_door();
}

void fatal_error(const char *message) {
    // Logged before any output: the carrier tests behind the calls below may themselves leave
    // through exit_door on a SIGTERM.
    base::call_log::event(std::string("error shown: ") + message);
    base::call_log::set_call_end(std::string("fatal error: ") + message);
    clear_screen();
    send_text(message);
    press_return();
    base::exit_door();
}

} // namespace term
