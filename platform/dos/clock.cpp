// Local date and time from the current time source.
#include "platform/dos/clock.h"

#include <ctime>
#include <utility>

namespace dos {

namespace {

Timestamp system_now() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return Timestamp{static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

// A source that moves only as it is read is read again this soon.
constexpr int64_t reread_ms = 10;

TimeSource &source() {
    static TimeSource current;
    return current;
}
int g_pace = 1;

} // namespace

void set_time_source(TimeSource s, int pace) {
    source() = std::move(s);
    g_pace = source() ? (pace < 0 ? 0 : pace) : 1;
}

int64_t real_ms_until(const std::function<int64_t()> &clock_ms_left) {
    if (g_pace == 0) // nothing moves it while the wait sleeps
        return reread_ms;
    const int64_t clock_ms = clock_ms_left();
    if (clock_ms <= 0)
        return 0;
    return (clock_ms + g_pace - 1) / g_pace;
}

Timestamp now() {
    return source() ? source()() : system_now();
}

LocalDateTime local_now() {
    Timestamp t = now();
    time_t seconds = static_cast<time_t>(t.seconds);
    struct tm local;
    if (!::localtime_r(&seconds, &local)) {
        // Outside what the C library can represent: report the epoch rather than garbage.
        seconds = 0;
        ::gmtime_r(&seconds, &local);
    }
    int32_t ns = t.nanoseconds;
    if (ns < 0 || ns > 999999999)
        ns = 0;
    LocalDateTime d;
    d.year = static_cast<uint16_t>(local.tm_year + 1900);
    d.month = static_cast<uint16_t>(local.tm_mon + 1);
    d.day = static_cast<uint16_t>(local.tm_mday);
    d.day_of_week = static_cast<uint16_t>(local.tm_wday == 0 ? 7 : local.tm_wday);
    d.hour = static_cast<uint16_t>(local.tm_hour);
    d.minute = static_cast<uint16_t>(local.tm_min);
    d.second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    d.hundredths = static_cast<uint16_t>(ns / 10000000);
    return d;
}

} // namespace dos
