// Start-up, the main menu and the fatal-error exit.
#pragma once

namespace control {

// The whole program: start-up in order, then the main menu. Never returns.
[[noreturn]] void run_door(int argc, char **argv);
// Reads the switches /B /N /P into settings().
void read_command_line(int argc, char **argv);
[[noreturn]] void main_menu();
void show_time_left();
// Hang-up: CLICK!, drain, drop DTR, one second, exit_door.
[[noreturn]] void hang_up();
// clear_screen, the message, press_return, exit_door.
[[noreturn]] void fatal_error(const char *message);

} // namespace control
