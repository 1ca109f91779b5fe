// The two ways the door ends a call on the caller's screen: every subsystem reaches them
// through the terminal, below the menu.
#pragma once

namespace term {

// Hang-up: CLICK!, drain, drop DTR, one second, exit_door.
[[noreturn]] void hang_up();
// clear_screen, the message, press_return, exit_door.
[[noreturn]] void fatal_error(const char *message);

} // namespace term
