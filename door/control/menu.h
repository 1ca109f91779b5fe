// Start-up and the main menu (hang-up and the fatal-error exit: door/term/call_end.h).
#pragma once

namespace control {

// The whole program: start-up in order, then the main menu. Never returns.
[[noreturn]] void run_door(int argc, char **argv);
// Reads the switches /B /N /P into settings().
void read_command_line(int argc, char **argv);
[[noreturn]] void main_menu();
void show_time_left();

} // namespace control
