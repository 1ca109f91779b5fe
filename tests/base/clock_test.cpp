// The call clock against readings worked out by hand, on a fake time source.
#include "door/base/call_clock.h"
#include "platform/dos/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// 2024-01-01 was a Monday, so 2024-01-0d is weekday d of that week.
int64_t utc_seconds(int day_of_january, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = day_of_january;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(::timegm(&t));
}

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        dos::set_time_source([this] { return now_; });
    }
    void TearDown() override { dos::set_time_source({}); }

    void set_clock(int day_of_january, int hour, int minute, int second, int hundredths) {
        now_ = dos::Timestamp{utc_seconds(day_of_january, hour, minute, second),
                              hundredths * 10000000};
    }
    void advance_hundredths(int64_t n) {
        int64_t ns = now_.nanoseconds + (n % 100) * 10000000;
        now_.seconds += n / 100 + ns / 1000000000;
        now_.nanoseconds = static_cast<int32_t>(ns % 1000000000);
    }

    dos::Timestamp now_{};
};

TEST_F(ClockTest, ReadingsOfTheWeek) {
    struct Case {
        int day, hour, minute, second, hundredths;
        int32_t value;
    } cases[] = {
        {1, 0, 0, 0, 0, 8640000},      // Monday midnight: the lowest value
        {7, 23, 59, 59, 99, 69119999}, // Sunday's last hundredth: the highest
        {6, 14, 30, 0, 0, 57060000},   // Saturday 14:30
        {3, 12, 34, 56, 78, 3 * 8640000 + 12 * 360000 + 34 * 6000 + 56 * 100 + 78},
    };
    for (const Case &c : cases) {
        set_clock(c.day, c.hour, c.minute, c.second, c.hundredths);
        EXPECT_EQ(base::clock_ahead(0), c.value) << "day " << c.day << " " << c.hour;
    }
}

TEST_F(ClockTest, DateAndTimeFields) {
    now_ = dos::Timestamp{utc_seconds(6, 14, 30, 7), 999999999};
    base::DosDate d = base::get_date();
    base::DosTime t = base::get_time();
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 6);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 30);
    EXPECT_EQ(t.second, 7);
    EXPECT_EQ(t.hundredths, 99); // sub-second part truncated, never rounded up to 100
}

TEST_F(ClockTest, CountsInLocalTime) {
    // Tuesday 03:00 UTC is still Monday 22:00 five hours west.
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    set_clock(2, 3, 0, 0, 0);
    EXPECT_EQ(base::clock_ahead(0), 1 * 8640000 + 22 * 360000);
    EXPECT_EQ(base::get_date().day, 1);
}

TEST_F(ClockTest, WaitRisesThroughMidnight) {
    set_clock(2, 23, 59, 58, 0); // Tuesday
    int32_t deadline = base::clock_ahead(500);
    EXPECT_EQ(deadline, 3 * 8640000 + 300); // Wednesday 00:00:03.00

    set_clock(3, 0, 0, 2, 99);
    EXPECT_EQ(base::deadline_passed(deadline), 0);
    set_clock(3, 0, 0, 3, 0);
    EXPECT_EQ(base::deadline_passed(deadline), 1);
}

TEST_F(ClockTest, OneReadingAtMidnightNeverPairsOldDayWithNewTime) {
    // The first reading is the last hundredth of Tuesday; every later one is Wednesday.
    int readings = 0;
    const dos::Timestamp before{utc_seconds(2, 23, 59, 59), 990000000};
    const dos::Timestamp after{utc_seconds(3, 0, 0, 0), 0};
    dos::set_time_source([&] { return readings++ == 0 ? before : after; });
    int32_t value = base::clock_ahead(0);
    EXPECT_TRUE(value == 3 * 8640000 - 1 || value == 3 * 8640000) << value;
}

TEST_F(ClockTest, DeadlinesAcrossTheWeekWrap) {
    // A five-second wait begun on Sunday 23:59:58 lies beyond the clock's own range.
    set_clock(7, 23, 59, 58, 0);
    int32_t deadline = base::clock_ahead(500);
    EXPECT_EQ(deadline, 69119800 + 500);

    set_clock(1, 0, 0, 1, 0); // Monday, after the clock fell back
    EXPECT_EQ(base::clock_ahead(0), 8640100);
    EXPECT_EQ(base::deadline_passed(deadline), 0);
    EXPECT_EQ(base::minutes_until(deadline), 0);
    set_clock(1, 0, 0, 3, 0);
    EXPECT_EQ(base::deadline_passed(deadline), 1);

    // A host deadline of Sunday 23:50 seen on Monday 00:05 is fifteen minutes past, not a
    // week ahead; one of Monday 00:20 seen on Sunday 23:50 is thirty minutes ahead.
    set_clock(1, 0, 5, 0, 0);
    EXPECT_EQ(base::deadline_passed(7 * 8640000 + 23 * 360000 + 50 * 6000), 1);
    EXPECT_EQ(base::minutes_until(7 * 8640000 + 23 * 360000 + 50 * 6000), -15);
    set_clock(7, 23, 50, 0, 0);
    EXPECT_EQ(base::deadline_passed(8640000 + 20 * 6000), 0);
    EXPECT_EQ(base::minutes_until(8640000 + 20 * 6000), 30);
}

TEST_F(ClockTest, MinutesUntilTruncatesTowardZero) {
    struct Case {
        int32_t ahead_hundredths;
        int16_t minutes;
        int passed;
    } cases[] = {
        {9000, 1, 0}, // 90 s ahead
        {5999, 0, 0}, // just under a minute ahead
        {6000, 1, 0},
        {0, 0, 1},       // reached: passed
        {-3000, 0, 1},   // 30 s past
        {-5900, 0, 1},   // 59 s past still 0
        {-6100, -1, 1},  // 61 s past
        {-15000, -2, 1}, // 150 s past
        {120 * 6000 + 1, 120, 0},
    };
    for (const Case &c : cases) {
        set_clock(4, 10, 0, 0, 0);
        int32_t deadline = base::clock_ahead(c.ahead_hundredths);
        EXPECT_EQ(base::minutes_until(deadline), c.minutes) << c.ahead_hundredths;
        EXPECT_EQ(base::deadline_passed(deadline), c.passed) << c.ahead_hundredths;
    }
}

TEST_F(ClockTest, ClockAheadTakesNegativeOffsets) {
    set_clock(1, 0, 0, 1, 0);
    EXPECT_EQ(base::clock_ahead(-100), 8640000);
    EXPECT_EQ(base::clock_ahead(-8640100), 0);
}

} // namespace

// How long a wait may sleep for a time of the clock to come: the system clock's own
// milliseconds, a clock n times as fast a nth of them, and a clock that moves only as it is
// read a short while whatever the span, without reading it (each reading would move it), so
// that the wait's own readings bring the deadline and a byte already on its way is taken.
TEST(WaitPace, RealTimeUntilATimeOfTheClock) {
    struct Case {
        bool system_clock;
        int pace;
        int64_t clock_ms, real_ms;
        bool read; // the span was asked of the clock
    };
    const dos::Timestamp frozen{1700000000, 0};
    // clang-format off
    const Case cases[] = {
        {true, 0, 3000, 3000, true},   {true, 7, 86400000, 86400000, true},
        {true, 0, 0, 0, true},         {true, 0, -50, 0, true},
        {false, 5, 3000, 600, true},   {false, 5, 3001, 601, true},
        {false, 1000, 1, 1, true},     {false, 5, -10, 0, true},
        {false, 0, 3000, 10, false},   {false, 0, 4, 10, false},
        {false, 0, -5, 10, false},     {false, -3, 3000, 10, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.system_clock ? "system clock" : "pace ") << c.pace
                                        << ", " << c.clock_ms << " ms");
        if (c.system_clock)
            dos::set_time_source({}, c.pace); // the pace of the system clock is its own
        else
            dos::set_time_source([frozen] { return frozen; }, c.pace);
        bool read = false;
        EXPECT_EQ(dos::real_ms_until([&] {
                      read = true;
                      return c.clock_ms;
                  }),
                  c.real_ms);
        EXPECT_EQ(read, c.read);
    }
    dos::set_time_source({});
}
