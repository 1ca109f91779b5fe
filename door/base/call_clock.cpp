// The call clock over the platform's local date and time.
//
// clock_ahead takes its day and its time from one reading, so a reading at midnight
// cannot pair the old day with the new time. Deadline tests work on the difference
// (deadline - now) brought into [-half week, half week): the clock falls back by a week at
// the Sunday/Monday midnight, and a deadline on the other side of it is still near.
#include "door/base/call_clock.h"

#include "door/hostdata/records.h"
#include "platform/dos/clock.h"

namespace base {

namespace {

constexpr int64_t hundredths_per_week = hostdata::hundredths_per_week;
constexpr int64_t half_week = hundredths_per_week / 2;

int32_t clock_value(const dos::LocalDateTime &t) {
    return hostdata::call_clock_value(t.day_of_week, t.hour, t.minute, t.second, t.hundredths);
}

// deadline - now, taken modulo one week into [-30,240,000, 30,240,000).
int32_t time_to(int32_t deadline) {
    int64_t d = static_cast<int64_t>(deadline) - clock_value(dos::local_now());
    int64_t r = (d + half_week) % hundredths_per_week;
    if (r < 0)
        r += hundredths_per_week;
    return static_cast<int32_t>(r - half_week);
}

} // namespace

DosDate get_date() {
    dos::LocalDateTime t = dos::local_now();
    return DosDate{t.year, t.month, t.day};
}

DosTime get_time() {
    dos::LocalDateTime t = dos::local_now();
    return DosTime{t.hour, t.minute, t.second, t.hundredths};
}

int32_t clock_ahead(int32_t offset_hundredths) {
    // Signed 32-bit arithmetic that wraps as the host's does, without undefined overflow.
    uint32_t sum = static_cast<uint32_t>(clock_value(dos::local_now())) +
                   static_cast<uint32_t>(offset_hundredths);
    return static_cast<int32_t>(sum);
}

int deadline_passed(int32_t deadline) {
    return time_to(deadline) <= 0 ? 1 : 0;
}

int32_t hundredths_until(int32_t deadline) {
    return time_to(deadline);
}

int16_t minutes_until(int32_t deadline) {
    return static_cast<int16_t>(time_to(deadline) / 6000); // C++ division truncates toward 0
}

} // namespace base
