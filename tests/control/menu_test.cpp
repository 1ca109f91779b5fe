// The menu's own texts at the unit level: the time-left line and the fatal-error exit.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/control/menu.h"
#include "door/hostdata/host_records.h"
#include "door/term/call_end.h"
#include "tests/term/line_fixture.h"

namespace {

// Checks the exact bytes sent to the caller, colour codes included. Each test resets the call,
// sets up the clock or the typed keys, runs one menu or terminal function and compares what
// termtest::take() returns. Minutes are cut toward zero: 9000 hundredths are 1.5 minutes and show
// as 1, -15000 are -2.5 and show as -2.
TEST(Menu, TimeLeftLine) {
    struct Case {
        int32_t deadline_offset; // hundredths from now
        const char *minutes;
    };
    const Case cases[] = {
        {9000, "1"},    // 90 seconds ahead
        {-3000, "0"},   // 30 seconds past
        {-15000, "-2"}, // 150 seconds past
        {360000, "59"}, // an hour ahead, read a moment later
    };
    termtest::reset_call();
    for (const auto &c : cases) {
        termtest::FakeClock clock(1);
        // Set after the fake clock exists, since the deadline is counted from the current time.
        base::settings().call_deadline = base::clock_ahead(c.deadline_offset);
        for (bool colour : {true, false}) {
            hostdata::user_record().set_display_flags(colour ? 1 : 0);
            control::show_time_left();
            std::string want =
                colour ? std::string("\033[0;32mTime remaining \033[0;1;37m") + c.minutes +
                             " \033[0;32mminutes\033[0m\r\n\r\n"
                       : std::string("Time remaining ") + c.minutes + " minutes\r\n\r\n";
            EXPECT_EQ(termtest::take(), want) << c.deadline_offset;
        }
    }
}

TEST(Menu, FatalErrorShowsTheMessageThenEnds) {
    termtest::reset_call();
    // Typed ahead, so the prompt finds its RETURN; the x before it must leave no trace in the
    // output.
    termtest::put("x\r");
    EXPECT_THROW(term::fatal_error("\r\nSeek Error on PKT File"), std::runtime_error);
    const std::string prompt = "Press [RETURN] to continue...";
    // The prompt is wiped with 31 blanks, its 29 visible characters plus 2.
    EXPECT_EQ(termtest::take(),
              "\033[H\033[2J\r\nSeek Error on PKT File\r\n\033[0;1;37mPress [\033[1;33mRETURN"
              "\033[0;1;37m] to continue...\033[0m\r" +
                  std::string(prompt.size() + 2, ' ') + "\r");
}

} // namespace
