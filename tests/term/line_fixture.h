// The caller's line for unit tests of the terminal layer: a socketpair whose one end the
// door opens through open_port as JUXLINE=fd:N, the other end played by the test; a
// headless local console; and a fake call clock on the file layer's time source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace termtest {

// Opens the door's port once per process (a temporary host directory with comport.dat,
// COM1 at 2400 bps) and sets the console up headless.
void open_line_once();
// The caller's end of the line.
int peer();
// Back to a clean call: both rings and the socket emptied, the local screen cleared,
// default user record (colour, high ASCII, ANSI clear, 25 lines), key table all allowed,
// not local mode, an hour left, the real clock.
void reset_call();
// Bytes as the caller types them (they wait in the socket until the door reads).
void put(const std::string &bytes);
// Everything the door has queued for the caller so far: the ring is pushed out and the
// socket read until the line is idle.
std::string take();

// A clock that advances step_hundredths at every reading, from a Wednesday noon; `hook`,
// when set, runs at every reading with the hundredths elapsed so far. The caller's deadline
// is moved onto the fake clock, twelve hours ahead.
class FakeClock {
  public:
    explicit FakeClock(int32_t step_hundredths);
    ~FakeClock(); // the real clock again
    int64_t elapsed_hundredths() const;
    void on_reading(std::function<void(int64_t elapsed)> hook);
};

// Runs `body` in a forked child on a line of its own (a fresh socketpair put in place of
// the door's descriptor), so it may drop the carrier without harming later tests. The
// child's result is its exit code: 0 passed; failures are explained on standard error.
int run_in_child(const std::function<int(int child_peer)> &body);

} // namespace termtest
