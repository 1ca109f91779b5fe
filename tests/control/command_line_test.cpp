// The switches /B, /N and /P as the host writes them, and the ones it must ignore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door/base/door.h"
#include "door/control/menu.h"

namespace {

struct Case {
    std::vector<std::string> args;
    int16_t speed, node, port;
};

void run(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"juxdoor"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    control::read_command_line(static_cast<int>(all.size()), argv.data());
}

TEST(CommandLine, Switches) {
    const Case cases[] = {
        {{"/b", "2400", "/n", "3", "/p", "2"}, 2400, 3, 1},
        {{"-N", "3"}, 0, 3, 0},
        {{"/Node", "7", "/Baud", "9600"}, 9600, 7, 0}, // only the letter after the switch counts
        {{"/X", "5", "N", "3"}, 0, 0, 0},              // unknown switch, and no switch character
        {{"/N", "-5"}, 0, -5, 0},                      // -5 is then a switch with letter 5: ignored
        {{"/P", "0"}, 0, 0, -1},
        {{"/P", "9"}, 0, 0, 8},
        {{"/N", "3", "/N", "4"}, 0, 4, 0},    // the last one wins
        {{"/B", "38400"}, -27136, 0, 0},      // a 16-bit setting
        {{"/B", "  19200baud"}, 19200, 0, 0}, // leading blanks, digits up to a non-digit
        {{"/B", "fast"}, 0, 0, 0},            // no digits: 0
        {{"/N", "+12"}, 0, 12, 0},
        {{"/", "5", "-", "6"}, 0, 0, 0}, // a bare switch character has no letter
        {{"/B", "/N", "2"}, 0, 2, 0},    // /N is B's value (0) and then a switch
    };
    for (const auto &c : cases) {
        auto &s = base::settings();
        s.port_speed = 0;
        s.node_number = 0;
        s.port_number = 0;
        run(c.args);
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        EXPECT_EQ(s.port_speed, c.speed) << label;
        EXPECT_EQ(s.node_number, c.node) << label;
        EXPECT_EQ(s.port_number, c.port) << label;
    }
}

// A value-taking switch at the very end keeps whatever the setting held.
TEST(CommandLine, SwitchWithoutValueLeavesSettingUnchanged) {
    auto &s = base::settings();
    s.port_speed = 1200;
    s.node_number = 4;
    s.port_number = 2;
    run({"/B"});
    run({"/N"});
    run({"/P"});
    EXPECT_EQ(s.port_speed, 1200);
    EXPECT_EQ(s.node_number, 4);
    EXPECT_EQ(s.port_number, 2);
}

} // namespace
