// Local date and time for the door, from one injectable time source.
//
// The source gives the wall-clock time as seconds and nanoseconds since the epoch (UTC);
// local_now() turns one reading into local calendar fields, so date and time always come
// from the same instant. Tests install a source of their own to set the clock.
#pragma once

#include <cstdint>
#include <functional>

namespace dos {

struct Timestamp {
    int64_t seconds;
    int32_t nanoseconds; // 0 .. 999,999,999
};

struct LocalDateTime {
    uint16_t year;        // full year, such as 1992
    uint16_t month;       // 1-12
    uint16_t day;         // 1-31
    uint16_t day_of_week; // Monday 1 ... Sunday 7
    uint16_t hour;        // 0-23
    uint16_t minute;      // 0-59
    uint16_t second;      // 0-59 (a leap second reads 59)
    uint16_t hundredths;  // 0-99, from the sub-second part
};

using TimeSource = std::function<Timestamp()>;

// Installs a time source; an empty function puts the system clock back. `pace` says how
// the source runs against real time, so that a wait knows how long it may sleep until a
// time read from it: n > 0, n times as fast; 0, only as it is read (or not at all).
void set_time_source(TimeSource source, int pace = 0);
// The real milliseconds a wait may sleep until a time `clock_ms_left()` milliseconds of
// the clock ahead can have come: that many on the system clock, a nth of them (rounded
// up) at pace n, 0 for a time already passed; at pace 0 always 10 ms, and the clock is not
// read for it: every reading may move such a clock, which is the wait's caller's to do.
int64_t real_ms_until(const std::function<int64_t()> &clock_ms_left);
// One reading of the current source.
Timestamp now();
// One reading, as local time (the process's time zone).
LocalDateTime local_now();

} // namespace dos
