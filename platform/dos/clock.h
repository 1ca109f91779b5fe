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

// Installs a time source; an empty function puts the system clock back.
void set_time_source(TimeSource source);
// True while the system clock is the source: only then does the clock run in real time,
// so that a wait may sleep until a time read from it.
bool system_time_source();
// One reading of the current source.
Timestamp now();
// One reading, as local time (the process's time zone).
LocalDateTime local_now();

} // namespace dos
