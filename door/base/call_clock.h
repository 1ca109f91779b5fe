// The call clock: hundredths of a second through the week.
//
// value = day * 8,640,000 + hour * 360,000 + minute * 6,000 + second * 100 + hundredths,
// day = Monday 1 ... Sunday 7; signed 32-bit. The host writes the call deadline in it, so
// the units and the encoding are described with the node record (hostdata::
// call_clock_value, door/hostdata/records.h).
// Deadlines are compared through (deadline - now) taken modulo one week into
// [-30,240,000, 30,240,000), so one across the Sunday/Monday midnight neither lasts a week
// nor shows a week of extra minutes.
#pragma once

#include <cstdint>

namespace base {

struct DosDate {
    uint16_t year, month, day;
};
struct DosTime {
    uint16_t hour, minute, second, hundredths;
};

DosDate get_date();
DosTime get_time();
int32_t clock_ahead(int32_t offset_hundredths);
int deadline_passed(int32_t deadline);
int16_t minutes_until(int32_t deadline);
// Hundredths from now until the deadline, taken as deadline_passed takes it (<= 0: passed).
int32_t hundredths_until(int32_t deadline);

} // namespace base
