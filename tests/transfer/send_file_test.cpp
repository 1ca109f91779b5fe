// The protocol table, the argument macros and the transfer-time estimate, against a
// temporary host directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/term/port.h"
#include "door/transfer/send_file.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string record_bytes(const transfer::ProtocolRecord &r) {
    return std::string(reinterpret_cast<const char *>(r.data()), r.size);
}

transfer::ProtocolRecord protocol(const std::string &name, int16_t r2400, int16_t r9600) {
    transfer::ProtocolRecord r;
    r.set_name(name);
    r.set_program("sz");
    r.set_arguments("-b *F");
    r.set_rate_2400(r2400);
    r.set_rate_9600(r9600);
    // Host fields the door must carry unchanged.
    r.set_u16(142, 0x1234);
    r.set_u16(146, 0x5678);
    r.set_u32(152, 0x9ABCDEF0);
    return r;
}

class HostDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/jux-send-XXXXXX";
        char *tmpl = tmpl_path.data();
        dir = mkdtemp(tmpl);
        base::Settings &s = base::settings();
        s = base::Settings{};
        s.host_dir = s.text_dir = s.header_dir = dir;
        s.node_number = 7;
        s.port_speed = 2400;
        s.port_number = 2;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Returned const, so "@" + path(...) copies and appends: inserting at the
    // front of a temporary is what GCC 12 at -O3 misreports as an overlapping copy (-Wrestrict).
    const std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

using ProtocolTable = HostDir;

TEST_F(ProtocolTable, LoadRaisesTheUseCountOfThatRecordOnly) {
    transfer::ProtocolRecord first = protocol("Zmodem", 240, 960);
    transfer::ProtocolRecord second = protocol("Xmodem", 200, 800);
    second.set_use_count(0x0000FFFF); // the count carries into its high word
    write_all(path("protocol.cfg"), record_bytes(first) + record_bytes(second));

    ASSERT_TRUE(transfer::load_protocol(2));
    EXPECT_EQ(transfer::protocol_record().name(), "Xmodem");
    EXPECT_EQ(transfer::protocol_record().use_count(), 0x00010000u);

    transfer::ProtocolRecord expected = second;
    expected.set_use_count(0x00010000);
    EXPECT_EQ(read_all(path("protocol.cfg")), record_bytes(first) + record_bytes(expected));
}

TEST_F(ProtocolTable, NumbersOutsideTheTableLoadAndWriteNothing) {
    // Two whole records and part of a third.
    const std::string table = record_bytes(protocol("Zmodem", 240, 960)) +
                              record_bytes(protocol("Ymodem", 230, 900)) + std::string(100, 'x');
    write_all(path("protocol.cfg"), table);
    transfer::protocol_record() = protocol("Previous", 1, 1);
    for (uint16_t number : {0, 3, 4, 65535}) {
        EXPECT_FALSE(transfer::load_protocol(number)) << number;
        EXPECT_EQ(read_all(path("protocol.cfg")), table) << number;
    }
    EXPECT_EQ(transfer::protocol_record().name(), "Previous");
}

using Macros = HostDir;

TEST_F(Macros, ExpandInEitherCase) {
    base::settings().call_deadline = base::clock_ahead(10 * 6000 + 3000); // 10.5 min
    const std::string locked = std::to_string(term::locked_rate());
    struct Case {
        const char *templ, *expected;
    } cases[] = {
        {"-s *f *X", "-s OFF007.ZIP *X"},
        {"*B *b", "2400 2400"},
        {"*N/*n", "7/7"},
        {"*P *p", "3 3"},
        {"*T", "10"},
        {"*t min", "10 min"},
        {"**", "**"},
        {"50*", "50*"},
        {"*", "*"},
        {"", ""},
        {"*z*F", "*zOFF007.ZIP"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transfer::expand_protocol_arguments(c.templ, "OFF007.ZIP"), c.expected)
            << c.templ;
    EXPECT_EQ(transfer::expand_protocol_arguments("*L", "x"), locked);
    EXPECT_EQ(transfer::expand_protocol_arguments("*l", "x"), locked);
}

TEST_F(Macros, ControlFileIsWrittenOnlyForU) {
    write_all(path("SEND7.CTL"), "old contents\r\n");
    EXPECT_EQ(transfer::expand_protocol_arguments("-b *F", "OFF007.ZIP"), "-b OFF007.ZIP");
    EXPECT_EQ(read_all(path("SEND7.CTL")), "old contents\r\n");

    EXPECT_EQ(transfer::expand_protocol_arguments("@*u", "OFF007.ZIP"), "@" + path("SEND7.CTL"));
    EXPECT_EQ(read_all(path("SEND7.CTL")), "OFF007.ZIP\r\n");
}

TEST_F(Macros, PathsThatAreNotPlainNamesStayOneWord) {
    EXPECT_EQ(transfer::expand_protocol_arguments("-b *F", "/srv/my bbs/1405.CTL"),
              "-b '/srv/my bbs/1405.CTL'");
    EXPECT_EQ(transfer::expand_protocol_arguments("*F", "it's;rm"), "'it'\\''s;rm'");
}

// Every command line the door builds quotes its paths through command_word: a word the
// shell would split or expand is quoted, and a plain name reads as the sysop wrote it.
TEST(CommandWord, QuotesExactlyWhatTheShellWouldTouch) {
    struct Case {
        const char *path, *word;
    } cases[] = {
        {"/srv/bbs/tarc1/", "/srv/bbs/tarc1/"},
        {"OFF007.ZIP", "OFF007.ZIP"},
        {"a-b_c+d,e:f@g", "a-b_c+d,e:f@g"},
        {"", "''"},
        {"my bbs", "'my bbs'"},
        {"$HOME", "'$HOME'"},
        {"a`b`", "'a`b`'"},
        {"*.JUX", "'*.JUX'"},
        {"it's", "'it'\\''s'"},
        {"~sysop", "'~sysop'"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transfer::command_word(c.path), c.word) << c.path;
}

using Estimate = HostDir;

TEST_F(Estimate, RateBySpeedAndLongEstimatesDoNotWrap) {
    struct Case {
        int16_t speed, rate_2400, rate_9600;
        int32_t size;
        int32_t minutes, seconds;
        bool valid;
    } cases[] = {
        {2400, 240, 960, 24000, 1, 40, true},
        {300, 240, 960, 6000, 1, 40, true},    // a quarter of the 2400 rate
        {1200, 240, 960, 12000, 1, 40, true},  // half of it
        {9600, 960, 500, 50000, 1, 40, true},  // its own rate, even when lower
        {14400, 240, 960, 24000, 1, 40, true}, // any other speed: the 2400 rate
        {19200, 240, 960, 239, 0, 0, true},
        {2400, 240, 960, 0, 0, 0, true},
        {2400, 1, 1, 40000, 666, 40, true}, // 40,000 s: past 32,767
        {2400, 1, 1, 2000000000, 33333333, 20, true},
        {300, 3, 960, 1000, 0, 0, false}, // 3 / 4 is 0
        {9600, 240, 0, 1000, 0, 0, false},
        {2400, 0, 960, 1000, 0, 0, false},
        {2400, -240, 960, 1000, 0, 0, false}, // would give a negative time
    };
    for (const Case &c : cases) {
        base::settings().port_speed = c.speed;
        transfer::protocol_record() = protocol("P", c.rate_2400, c.rate_9600);
        transfer::Estimate e = transfer::estimate_transfer_time(c.size);
        EXPECT_EQ(e.valid, c.valid) << c.speed << " " << c.rate_2400 << " " << c.size;
        if (c.valid) {
            EXPECT_EQ(e.minutes, c.minutes) << c.speed << " " << c.size;
            EXPECT_EQ(e.seconds, c.seconds) << c.speed << " " << c.size;
        }
    }
}

} // namespace
