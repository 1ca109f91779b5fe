// The program launcher: runs a command line through the command interpreter.
//
// COMSPEC when set, else /bin/sh, as `interpreter -c line`; the line is passed whole.
// The child's standard input and output are io_fd (-1: /dev/null), its standard error
// err_fd (-1: /dev/null); every other descriptor is closed in it, its signal dispositions
// are the defaults and none is blocked. The adapter directory is put first on its PATH.
// The child leads a process group of its own (made the terminal's foreground group when
// io_fd is the door's controlling terminal), so that the watchdog reaches every program
// the interpreter started. io_fd and err_fd are put in blocking mode for the child and
// their file status flags restored afterwards.
// While it runs, keep_going() is asked every clock tick (10 ms); once it says false the
// child's group gets SIGTERM, and SIGKILL five seconds later. The parent sleeps in poll()
// between ticks.
// After a child that ended by itself, the call waits until what it wrote to io_fd has left
// the kernel's queue (still asking keep_going; at most 30 s, and no longer than 0.5 s
// without progress), so that the door's purge of the line on taking it back cannot cut
// the child's last bytes.
// Result: the child's exit status 0-255; -1 for 126, 127, death by a signal, a failed
// fork, and a child the watchdog had to end (whatever status it then left).
#pragma once

#include <functional>
#include <string>

namespace launch {

int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going);

// The directory first on the child's PATH (the door's adapters); empty: PATH unchanged.
void set_adapter_dir(const std::string &dir);
const std::string &adapter_dir();

// <exe dir>/libexec/juxdoor in the build tree, else <exe dir>/../libexec/juxdoor.
std::string default_adapter_dir();

} // namespace launch
