// The program launcher: runs a command line through the command interpreter.
//
// COMSPEC when set, else /bin/sh, as `interpreter -c line`; the line is passed whole.
// The child's standard input and output are io_fd, its standard error err_fd (-1:
// /dev/null); every other descriptor is closed in it. The adapter directory is put first
// on its PATH. While it runs, keep_going() is asked every clock tick (10 ms); once it
// says false the child gets SIGTERM, and SIGKILL five seconds later.
// Result: the child's exit status 0-255; -1 for 126, 127, death by a signal, a failed fork.
#pragma once

#include <functional>
#include <string>

namespace launch {

int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going);

// The directory first on the child's PATH (the door's adapters).
void set_adapter_dir(const std::string &dir);
const std::string &adapter_dir();

// <exe dir>/libexec/juxdoor in the build tree, else <exe dir>/../libexec/juxdoor.
std::string default_adapter_dir();

} // namespace launch
