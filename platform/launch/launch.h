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

#include <cstddef>
#include <functional>
#include <string>

namespace launch {

int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going);

// The same, for a caller that has work of its own while the child runs (a relay that
// carries the child's bytes): `wait` is called in place of each of the launcher's sleeps,
// with a descriptor that turns readable once the child has ended (-1 when there is none,
// or once it has ended) and the most it may take, in milliseconds. It must return within
// that time, and should return as soon as the descriptor is readable. keep_going is still
// asked once per clock tick, however often `wait` returns.
using WaitHook = std::function<void(int wake_fd, int timeout_ms)>;
int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going, const WaitHook &wait);

// The same with the child's standard error read by the launcher instead: it is a pipe,
// read while the child runs (at every tick, and whenever it has data while the launcher
// sleeps on its own), and each line goes to on_stderr as it arrives, without its line
// feed (a CR before it stays). A line longer than err_line_bytes is handed over in pieces
// of that size, and what is left without a line feed when the child has ended goes as a
// last line. Nothing of it reaches io_fd. Lines still unread when the child has ended are
// taken as long as the pipe has them at once (a program the child left running may hold
// its write end; it is not waited for).
constexpr std::size_t err_line_bytes = 4096;
using ErrorLines = std::function<void(const std::string &line)>;
int run(const std::string &command_line, int io_fd, const ErrorLines &on_stderr,
        const std::function<bool()> &keep_going, const WaitHook &wait = WaitHook());

// The directory first on the child's PATH (the door's adapters); empty: PATH unchanged.
void set_adapter_dir(const std::string &dir);
const std::string &adapter_dir();

// <exe dir>/libexec/juxdoor in the build tree, else <exe dir>/../libexec/juxdoor.
std::string default_adapter_dir();

} // namespace launch
