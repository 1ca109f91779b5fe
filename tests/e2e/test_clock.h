// The door's clock for end-to-end tests, set from the environment of a test build of the
// door (fault_door, clock_door), so a test never needs a clock shared between processes.
//
//   JUX_TEST_CLOCK=x<rate>     the door's clock starts at the real time and runs <rate>
//                              times as fast (x5: a three-second wait takes 0.6 s)
//   JUX_TEST_CLOCK=@<seconds>  the door's clock stands still at that many seconds since
//                              1970 (UTC); local time follows the door's time zone
// Unset: the system clock. Anything else ends the program with a line on stderr, so a typo
// never runs a test on the wrong clock.
#pragma once

namespace test_clock {

void install_from_env();

} // namespace test_clock
