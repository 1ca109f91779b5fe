// Door-wide state and the one exit path.
//
// The start-up settings, the node record's values and the work file live for the whole
// call as single door-wide objects; every subsystem reads them from here.
#pragma once

#include <cstdint>
#include <string>

namespace base {

struct Settings {
    std::string host_dir;   // VANTOR: the host's shared files and the door's per-node files
    std::string text_dir;   // TXT: message texts
    std::string header_dir; // HDR, or a copy of text_dir
    int16_t node_number = 0;
    int16_t port_speed = 0;    // bits per second; replaced by the node record
    int16_t port_number = 0;   // 0-based COM index; replaced by the node record
    uint16_t local_mode = 0;   // from the node record: the caller sits at the local console
    int32_t call_deadline = 0; // from the node record, a call-clock value
};

// The door-wide settings.
Settings &settings();

// The path that exit_door deletes (a download in progress); empty when none.
std::string &work_file();

// "dir/name": the platform's separator between a directory and a name.
std::string join_path(const std::string &dir, const std::string &name);

// A step the exit path runs before it deletes the work and lock files (closing the port,
// restoring the local terminal).
// Steps run once, most recently registered first.
void add_exit_step(void (*step)());

// Ends the call: runs the exit steps, deletes work_file and "<host_dir>/LOCK<n>.PRG",
// and ends the program with exit code 0. Never returns.
[[noreturn]] void exit_door();

// Ends the call through exit_door after one line on standard error (and in the call log)
// that says why: the end of a call whose host files are damaged or cannot be read, which
// the caller is not shown.
[[noreturn]] void end_call(const std::string &reason);

// Tests only: called at the start of exit_door instead of ending the process. The
// override must not return normally (a test throws from it); if it does, the process ends.
void set_exit_override(void (*override_fn)());

// Ends the program at once with exit code 0, without the exit path: the early ends before
// the port is open. The reason goes to standard error as one line (the caller never sees it).
[[noreturn]] void early_end(const std::string &reason);

} // namespace base
