// Caller output and input over a real socketpair line, with a headless local screen and,
// where time matters, a fake call clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/term/charset.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/video/console.h"
#include "tests/term/line_fixture.h"

namespace {

// The main menu's input: its five commands as hot keys, digits typed as a line.
const term::InputOptions menu_keys{
    .accept = "DUGHQ", .max_length = 3, .hot_keys = true, .digits = true};

using termtest::put;
using termtest::take;

// Shows control bytes so that a failing comparison can be read.
std::string shown(const std::string &bytes) {
    std::string out;
    // Reading each byte as unsigned keeps 0x82 at 130, so it meets the test for values above 126
    // and prints as \x82 rather than as a negative number.
    for (unsigned char c : bytes) {
        char buf[8];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == 27)
            out += "\\e";
        else if (c == '\b')
            out += "\\b";
        else if (c < 32 || c > 126) {
            // Four characters and the terminating zero, well within buf.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Returned const, so "x" + blanks(...) copies and appends: inserting at the
// front of a temporary is what GCC 12 at -O3 misreports as an overlapping copy (-Wrestrict).
const std::string blanks(int n) {
    return std::string(static_cast<std::size_t>(n), ' ');
}

// The record is shared by the whole process, so a setting made through this reference stays in
// force until reset_call clears it for the next test.
hostdata::UserRecord &user() {
    return hostdata::user_record();
}

// Gives each test the same start: reset_call opens the line if it isn't open yet, empties it in
// both directions, and restores colour, high ASCII, clear method 1 and 25 lines. Tests that loop
// over cases call it again themselves when one case could disturb the next.
class Term : public ::testing::Test {
  protected:
    void SetUp() override { termtest::reset_call(); }
};

// ---- output -----------------------------------------------------------------------------

TEST_F(Term, PlainModeDropsColourSequences) {
    struct Case {
        const char *text, *sent;
    };
    // In the third case the ESC before "[10C" starts the skipping, and the first "m" after it
    // belongs to "[37m". So "[10C[" and the second ESC go with it, and only "ab" and "U" are left.
    const Case cases[] = {
        {"\r\n\033[33mBeginning transfer now.\033[0m\r\n", "\r\nBeginning transfer now.\r\n"},
        {"shown\033[1;31", "shown"},     // no "m" after the ESC: the rest is not output
        {"ab\033[10C[\033[37mU", "abU"}, // a cursor movement swallows up to the next "m"
        {"\x82\xCD", "\x82\xCD"},        // bytes above 127 pass unchanged
    };
    user().set_display_flags(0);
    // High ASCII is off on purpose: the last case shows that send_text still lets bytes above 127
    // through, unlike echo_char.
    user().set_high_ascii(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.text));
        video::con_clear();
        term::send_text(c.text);
        EXPECT_EQ(shown(take()), shown(c.sent));
        std::string local = video::con_screen_text();
        EXPECT_EQ(local.find('\033'), std::string::npos);
    }
    // The local screen must show the filtered text too. The loop above only looks for a stray ESC
    // there, while this compares the whole screen.
    video::con_clear();
    term::send_text("\033[0;1;31mred\033[0m alert");
    take();
    EXPECT_EQ(video::con_screen_text(), "red alert");
}

TEST_F(Term, ColourModeSendsTextUnchanged) {
    // No setup is needed because reset_call leaves colour on. The text mixes colour sequences, a
    // cursor movement and a byte above 127, and none of them may be altered on the way to the
    // caller.
    const std::string text = "\033[1;33mJUX \xCD\033[10C[\033[0m\r\n";
    term::send_text(text.c_str());
    EXPECT_EQ(shown(take()), shown(text));
    // The local screen interprets the sequences: ten columns skipped.
    EXPECT_EQ(video::con_screen_text(), "JUX \xCD" + blanks(10) + "[");
}

TEST_F(Term, EchoCharWithAndWithoutHighAscii) {
    struct Case {
        int16_t c;
        uint16_t high_ascii;
        const char *sent;
    };
    // 130 and -126 are the same byte, 0x82, the second one sign-extended from a signed char (130 -
    // 256 = -126), so both must give the same output. Without high ASCII, 126 is the last value
    // sent as itself, and 127 already turns into a blank.
    const Case cases[] = {
        {'A', 0, "A"},  {126, 0, "~"},    {127, 0, " "},    {130, 0, " "},
        {-126, 0, " "}, {127, 1, "\x7f"}, {130, 1, "\x82"}, {-126, 1, "\x82"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.c);
        user().set_high_ascii(c.high_ascii);
        video::con_clear();
        term::echo_char(c.c);
        EXPECT_EQ(shown(take()), shown(c.sent));
        // The local screen always shows the character itself.
        int row = -1, col = -1;
        // The cursor stands in for the glyph: one character written on a cleared screen moves it
        // from column 0 to column 1, even where the caller was sent a blank.
        video::con_cursor(row, col);
        EXPECT_EQ(col, 1);
    }
    user().set_high_ascii(0);
    term::send_text("\x82"); // texts are never blanked
    EXPECT_EQ(shown(take()), shown("\x82"));
}

TEST_F(Term, EraseLineBlanksFromTheLocalColumn) {
    // Each pair is the cursor's column and the number of blanks expected, which is the column plus
    // two, held at 80. Column 77 gives 79, while 78 and 79 both give 80.
    const int columns[][2] = {{0, 2}, {10, 12}, {77, 79}, {78, 80}, {79, 80}};
    for (const auto &c : columns) {
        SCOPED_TRACE(c[0]);
        video::con_clear();
        // This writes to the local screen only, so what take() returns below comes from erase_line
        // alone.
        video::con_write_text(std::string(static_cast<std::size_t>(c[0]), 'x').c_str());
        term::erase_line();
        EXPECT_EQ(take(), "\r" + blanks(c[1]) + "\r");
        int row = -1, col = -1;
        video::con_cursor(row, col);
        EXPECT_EQ(col, 0);
        EXPECT_EQ(video::con_screen_text(), "");
    }
}

TEST_F(Term, ClearScreenMethods) {
    struct Case {
        uint8_t method;
        bool colour;
        int16_t lines;
        std::string sent;
        bool local_cleared;
    };
    std::string crlf26, crlf51;
    for (int i = 0; i < 26; ++i)
        crlf26 += "\r\n";
    for (int i = 0; i < 51; ++i)
        crlf51 += "\r\n";
    // Method 1 sends the ANSI sequence and method 2 a form feed. The other values here, 0, 3 and
    // 255, scroll the old text away with empty lines: 26 of them for a screen of up to 25 lines,
    // -1 included, and 51 from 26 lines upwards.
    const Case cases[] = {
        {1, true, 25, "\033[H\033[2J", true},
        {1, false, 25, "\033[H\033[2J", true}, // sent whatever the colour setting
        {2, true, 25, "\f", true},
        {0, true, 25, crlf26, false},
        {0, true, 26, crlf51, false},
        {0, true, 43, crlf51, false},
        {3, false, -1, crlf26, false},
        {255, false, 80, crlf51, false},
    };
    for (const auto &c : cases) {
        // The cast makes the message show a number, since a uint8_t would be printed as a
        // character.
        SCOPED_TRACE(testing::Message() << "method " << int(c.method) << " lines " << c.lines);
        user().set_clear_method(c.method);
        user().set_display_flags(c.colour ? 1 : 0);
        user().set_screen_lines(c.lines);
        video::con_clear();
        // Leaves something on the screen, so that finding it empty afterwards proves that it was
        // cleared.
        video::con_write_text("before");
        term::clear_screen();
        EXPECT_EQ(shown(take()), shown(c.sent));
        // For the methods that send empty lines, only the bytes sent are compared, and the local
        // screen is left unchecked.
        if (c.local_cleared) {
            EXPECT_EQ(video::con_screen_text(), "");
            int row = -1, col = -1;
            video::con_cursor(row, col);
            EXPECT_EQ(row, 0);
            EXPECT_EQ(col, 0);
        }
    }
}

TEST_F(Term, PressReturnWaitsForEnterOnly) {
    const std::string colour_prompt =
        "\r\n\033[0;1;37mPress [\033[1;33mRETURN\033[0;1;37m] to continue...\033[0m";
    const std::string visible = "Press [RETURN] to continue...";
    for (bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "colour" : "plain");
        user().set_display_flags(colour ? 1 : 0);
        video::con_clear();
        // The test has a single thread, so the keys have to be waiting on the line before the call
        // that blocks for them. Everything before the final CR is a key that must be passed over
        // without an echo.
        put("a1\b q\r");
        term::press_return();
        // The prompt is wiped by the erase_line rule, column plus two. It is 29 characters long,
        // which makes 31 blanks in both modes, because colour sequences take up no columns.
        const int n = static_cast<int>(visible.size()) + 2;
        EXPECT_EQ(shown(take()),
                  shown((colour ? colour_prompt : "\r\n" + visible) + "\r" + blanks(n) + "\r"));
    }
}

// ---- input ------------------------------------------------------------------------------

TEST_F(Term, InputLineModes) {
    struct Case {
        const char *name;
        const char *preset;
        std::string keys;
        const char *accept;
        // These are numbers rather than bools to keep the table narrow, and they become the option
        // flags when the InputOptions are built below.
        uint16_t max, mask, hot, digit, keep_cr;
        int result;
        std::string buffer, echoed;
        const char *left_unread = "";
    };
    // The buffer keeps a hot key as typed while the echo is in upper case, so "123q" echoes
    // "123Q"; the hot key is also taken after the three digits that max_length allows. With
    // keep_cr the character that fills the line ends the input and is not echoed: "abcd" with a
    // maximum of 3 stores "abc", echoes "ab" and leaves "d" unread. A preset isn't echoed again,
    // but backspace can remove it.
    const Case cases[] = {
        {"menu letter", "", "d", "DUGHQ", 3, 0, 1, 1, 0, 1, "d", "D"},
        {"menu digits", "", "12\r", "DUGHQ", 3, 0, 1, 1, 0, 1, "12", "12"},
        {"menu ignores x", "", "x\r", "DUGHQ", 3, 0, 1, 1, 0, 1, "", ""},
        {"menu backspace", "", "1\b\b3\r", "DUGHQ", 3, 0, 1, 1, 0, 1, "3", "1\b \b3"},
        {"menu fourth digit", "", "1234\r", "DUGHQ", 3, 0, 1, 1, 0, 1, "123", "123"},
        {"menu hot key after digits", "", "123q", "DUGHQ", 3, 0, 1, 1, 0, 1, "123q", "123Q"},
        {"hot keys only", "", "a1\b\r", "\r", 78, 0, 1, 0, 0, 1, "", ""},
        {"hot key, backspace ignored", "", "\by", "YN\r", 78, 0, 1, 0, 0, 1, "y", "Y"},
        {"hot key masked", "", "n", "YN", 2, 1, 1, 0, 0, 1, "n", "#"},
        {"line mode", "", "a\xC8z\r", "", 10, 0, 0, 0, 0, 1, "a\xC8z", "a\xC8z"},
        {"line mode masked", "", "pw\r", "", 10, 1, 0, 0, 0, 1, "pw", "##"},
        {"line mode full", "", "abc\r", "", 2, 0, 0, 0, 0, 1, "ab", "ab"},
        {"keep-CR fills", "", "abcd", "", 3, 0, 0, 0, 1, 1, "abc", "ab", "d"},
        {"keep-CR enter", "", "ab\r", "", 3, 0, 0, 0, 1, 1, "ab\r", "ab"},
        {"digits keep-CR fills", "", "12", "", 2, 0, 0, 1, 1, 1, "12", "1"},
        {"preset removed", "ab", "\b\bx\r", "", 10, 0, 0, 0, 0, 1, "x", "\b \b\b \bx"},
        {"preset kept", "9", "1\r", "DUGHQ", 3, 0, 1, 1, 0, 1, "91", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        termtest::reset_call();
        char buffer[81] = {};
        // The preset goes in before the call because input_line continues from the text it finds
        // in the buffer.
        std::strcpy(buffer, c.preset);
        put(c.keys);
        const term::InputOptions options{c.accept,   c.max,        c.mask != 0,
                                         c.hot != 0, c.digit != 0, c.keep_cr != 0};
        int result = term::input_line(buffer, sizeof buffer, options);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(shown(buffer), shown(c.buffer));
        EXPECT_EQ(shown(take()), shown(c.echoed));
        std::string rest;
        // Collects what input_line left behind. With a wait of zero, get_remote_byte answers -1 as
        // soon as no byte is waiting, which ends the loop.
        while (true) {
            int b = term::get_remote_byte(0);
            if (b < 0)
                break;
            rest += static_cast<char>(b);
        }
        EXPECT_EQ(rest, c.left_unread);
    }
}

TEST_F(Term, LineModeFollowsTheKeyTable) {
    // Starts from a table that refuses every byte. "b" and "c" are then dropped without an echo,
    // yet CR still ends the line although its own entry is zero. The next reset_call fills the
    // table with ones again.
    term::key_table().fill(0);
    term::key_table()['a'] = 1;
    term::key_table()[200] = 7; // any non-zero entry allows the byte
    user().set_high_ascii(0);
    put("abc\xC8\r");
    char buffer[81] = {};
    EXPECT_EQ(term::input_line(buffer, sizeof buffer, {.max_length = 10}), 1);
    EXPECT_EQ(shown(buffer), shown("a\xC8"));
    EXPECT_EQ(shown(take()), shown("a ")); // byte 200 echoed as a blank without high ASCII
    EXPECT_EQ(term::key_allowed(200), 7);
    EXPECT_EQ(term::key_allowed('b'), 0);
}

// The editor is told the buffer's size and never writes past it, whatever max_length
// says: a line is cut two bytes short of the size (room for a CR or a hot key, and the
// zero), and a preset longer than that counts only up to it.
TEST_F(Term, InputLineStaysInsideItsBuffer) {
    struct Case {
        const char *name, *preset, *keys;
        term::InputOptions options;
        const char *buffer;
    };
    // All cases run with a size of 6, which leaves room for 6 - 2 = 4 characters. In the hot key
    // case four digits are kept, "5" and "6" are dropped, and "q" takes the fifth byte with the
    // zero in the sixth.
    const Case cases[] = {
        {"line mode", "", "abcdefgh\r", {.max_length = 78}, "abcd"},
        {"keep-CR fills the room", "", "abcdefgh", {.max_length = 78, .keep_cr = true}, "abcd"},
        {"keep-CR enter", "", "abc\r", {.max_length = 78, .keep_cr = true}, "abc\r"},
        {"digits then hot key",
         "",
         "123456q",
         {.accept = "DUGHQ", .max_length = 78, .hot_keys = true, .digits = true},
         "1234q"},
        {"long preset", "wxyzwxyz", "\r", {.max_length = 78}, "wxyz"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        termtest::reset_call();
        char buffer[16];
        // The filler makes a write past the permitted size visible, since a zeroed array would
        // hide a stray terminator.
        std::memset(buffer, '~', sizeof buffer);
        std::strcpy(buffer, c.preset);
        put(c.keys);
        EXPECT_EQ(term::input_line(buffer, 6, c.options), 1);
        EXPECT_EQ(shown(buffer), shown(c.buffer));
        // Nothing beyond the six bytes it was given.
        const std::size_t preset_end = std::strlen(c.preset) + 1;
        // The eight-character preset and its zero fill bytes 0 to 8, so for that case the filler
        // can only be expected from byte 9 on. The shorter presets leave it intact from byte 6.
        for (std::size_t i = preset_end > 6 ? preset_end : 6; i < sizeof buffer; ++i)
            EXPECT_EQ(buffer[i], '~') << i;
        take();
    }
    // One byte can't hold a character and the terminator under the two-byte rule, so the call
    // gives up with 0 and leaves the buffer alone, without even writing a zero.
    char tiny[1] = {'~'};
    EXPECT_EQ(term::input_line(tiny, sizeof tiny, {.max_length = 10}), 0);
    EXPECT_EQ(tiny[0], '~');
}

TEST_F(Term, AcceptSet) {
    // The typed key is folded to upper case before the search, but the set is not, which is why a
    // set in lower case never matches a letter.
    EXPECT_EQ(term::in_accept_set('d', "DUGHQ"), 1);
    EXPECT_EQ(term::in_accept_set('Q', "DUGHQ"), 1);
    EXPECT_EQ(term::in_accept_set('x', "DUGHQ"), 0);
    EXPECT_EQ(term::in_accept_set('\r', "YN\r"), 1);
    EXPECT_EQ(term::in_accept_set('\r', "YN"), 0);
    EXPECT_EQ(term::in_accept_set('y', "yn"), 0); // the set is written in upper case
    // Only the first 81 characters of a set are looked at.
    std::string long_set(81, '-');
    // With 81 dashes in front, Z is the 82nd character and is not found. Dropping one dash makes
    // it the 81st, the last one examined.
    EXPECT_EQ(term::in_accept_set('Z', (long_set + "Z").c_str()), 0);
    EXPECT_EQ(term::in_accept_set('Z', (long_set.substr(1) + "Z").c_str()), 1);
}

TEST_F(Term, AskYesNo) {
    struct Case {
        const char *keys;
        int result;
        const char *echoed;
    };
    // The key's echo is rubbed out with "\b \b" and replaced by the whole word. Enter counts as
    // yes.
    const Case cases[] = {
        {"n", 0, "N\b \bNo"},
        {"Y", 1, "Y\b \bYes"},
        {"\r", 1, "\b \bYes"},   // Enter echoes nothing: the prompt's last character goes
        {"x1\r", 1, "\b \bYes"}, // other keys are ignored
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(shown(c.keys));
        put(c.keys);
        EXPECT_EQ(term::ask_yes_no(), c.result);
        EXPECT_EQ(shown(take()), shown(c.echoed));
    }
}

TEST_F(Term, InactivityLimitOfFiveMinutes) {
    {
        // Waiting is simulated: each look at the clock moves it on by a second, so five minutes
        // pass after about 300 readings. The upper bound of 31000 allows ten readings more than
        // that.
        termtest::FakeClock clock(100); // one second per reading
        char buffer[81] = "5";
        EXPECT_EQ(term::input_line(buffer, sizeof buffer, menu_keys), 0);
        EXPECT_GE(clock.elapsed_hundredths(), 30000);
        EXPECT_LT(clock.elapsed_hundredths(), 31000);
        // A timeout reports 0 but leaves the text entered so far in the buffer.
        EXPECT_STREQ(buffer, "5");
    }
    {
        // A key ignored at 4:59 still counts: a fresh five minutes from then.
        termtest::FakeClock clock(100);
        bool typed = false;
        // The key has to arrive while input_line is already waiting, and the clock's hook is the
        // one place where the test gets control during that call. The flag limits it to a single
        // key.
        clock.on_reading([&](int64_t elapsed) {
            if (!typed && elapsed >= 29900) {
                typed = true;
                put("x");
            }
        });
        char buffer[81] = {};
        EXPECT_EQ(term::input_line(buffer, sizeof buffer, menu_keys), 0);
        EXPECT_TRUE(typed);
        // 29900 for the ignored key plus a fresh 30000 makes 59900. Had the key not counted, the
        // call would have ended near 30000.
        EXPECT_GE(clock.elapsed_hundredths(), 59900);
        EXPECT_LT(clock.elapsed_hundredths(), 61000);
        EXPECT_STREQ(buffer, "");
    }
}

TEST_F(Term, TimeUpEndsInputAtOnce) {
    // Puts the end of the call one second into the past, so the time is up before input_line looks
    // for a key.
    base::settings().call_deadline = base::clock_ahead(-100);
    put("d");
    char buffer[81] = {};
    EXPECT_EQ(term::input_line(buffer, sizeof buffer, menu_keys), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(term::get_remote_byte(0), 'd'); // the key was not taken
}

TEST_F(Term, GetRemoteByteWaitsWholeSeconds) {
    put("A");
    EXPECT_EQ(term::get_remote_byte(0), 'A');
    // A step of a tenth of a second makes the bounds meaningful: a wait of two seconds has to last
    // at least 200 hundredths and end before a third second is complete.
    termtest::FakeClock clock(10);
    EXPECT_EQ(term::get_remote_byte(2), -1);
    EXPECT_GE(clock.elapsed_hundredths(), 200);
    EXPECT_LT(clock.elapsed_hundredths(), 300);
}

TEST_F(Term, PauseSecondsLeavesKeysWaiting) {
    put("k");
    {
        // The block ends the fake clock before the key is read back, so the pause alone is
        // measured.
        termtest::FakeClock clock(10);
        term::pause_seconds(3);
        EXPECT_GE(clock.elapsed_hundredths(), 300);
        EXPECT_LT(clock.elapsed_hundredths(), 400);
    }
    EXPECT_EQ(term::get_remote_byte(0), 'k');
}

// More than the transmit ring and the socket hold at once, to a caller who reads slowly:
// every byte arrives, in order, and drain_output returns once all have left.
TEST_F(Term, FullTransmitRingWaitsForRoom) {
    int small = 4096;
    // A small send buffer on the door's end makes the socket fill early, so that send_text really
    // meets a full ring.
    setsockopt(async::port_fd(*term::port()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string text;
    for (int i = 0; text.size() < 60000; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    std::string got;
    // The reading needs a thread of its own: send_text waits for room, and room only appears when
    // the caller's end is read.
    std::thread reader([&] {
        while (got.size() < text.size()) {
            char buf[512];
            ssize_t r = ::read(termtest::peer(), buf, sizeof buf);
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
            else if (r < 0 && errno != EAGAIN && errno != EINTR)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a slow caller
        }
    });
    term::send_text(text.c_str());
    term::drain_output();
    // The main thread may look at "got" only after the join, as the reader appends to it without a
    // lock.
    reader.join();
    // Compares with EXPECT_TRUE so that a failure reports two sizes instead of printing both
    // 60000-byte texts.
    EXPECT_TRUE(got == text) << "received " << got.size() << " of " << text.size() << " bytes";
}

// ---- the screen's character set ----------------------------------------------------------

class TermUtf8 : public Term {
  protected:
    void TearDown() override { term::set_screen_charset(term::Charset::cp437); }
};

TEST_F(TermUtf8, TextsLeaveAsUtf8AndTheLocalScreenKeepsCodePage437) {
    term::set_screen_charset(term::Charset::utf8);
    // Box drawing, the spinner's glyph and backspace, an accented letter, DEL's glyph and
    // 0xFF; colour sequences and control bytes unchanged.
    term::send_text("\033[1;33m\xC9\xCD\xBB\r\n\xC4\b\x82\x7F\xFF");
    EXPECT_EQ(shown(take()), shown("\033[1;33m\u2554\u2550\u2557\r\n\u2500\b\u00e9\u2302\u00a0"));
    // 0xC4 is missing because the backspace moved the cursor back onto it and 0x82 was written
    // over it. The local screen works in one-byte glyphs, however many bytes each became on the
    // line.
    EXPECT_EQ(video::con_screen_text(), "\xC9\xCD\xBB\n\x82\x7F\xFF");
    // The casts reproduce a sign-extended key: 0x9C arrives as -100 and must still be converted as
    // byte 0x9C.
    term::echo_char(static_cast<int16_t>(static_cast<int8_t>('\x9C'))); // a typed pound sign
    EXPECT_EQ(shown(take()), shown("\u00a3"));
    term::set_screen_charset(term::Charset::cp437);
    term::send_text("\xC4\b");
    EXPECT_EQ(shown(take()), shown("\xC4\b"));
}

TEST_F(TermUtf8, KeysAreDecodedToCodePage437OrDropped) {
    struct Case {
        const char *name;
        std::string typed, line;
    };
    // A sequence that can't be used is dropped whole, and the key after it must survive. The
    // overlong pair C1 81 carries the bits of 0x41 and would be read as "A" by a careless decoder.
    // In C3 C3 A9 the second C3 abandons the first and starts a new character, which gives 0x82.
    const Case cases[] = {
        {"ascii", "ab\r", "ab"},
        {"two-byte letter", "\xC3\xA9\r", "\x82"},
        {"three-byte box glyph", "\xE2\x95\x90\r", "\xCD"},
        {"no code page 437 glyph",
         "a\xE2\x82\xAC"
         "b\r",
         "ab"}, // the euro sign
        {"four-byte character",
         "\xF0\x9F\x98\x80"
         "c\r",
         "c"},
        {"overlong form",
         "\xC1\x81"
         "d\r",
         "d"},
        {"stray continuation",
         "\xA9"
         "e\r",
         "e"},
        {"cut short by a new character", "\xC3\xC3\xA9\r", "\x82"},
        {"cut short by ascii",
         "\xE2\x95"
         "f\r",
         "f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        termtest::reset_call();
        term::set_screen_charset(term::Charset::utf8);
        put(c.typed);
        char buffer[81] = {};
        EXPECT_EQ(term::input_line(buffer, sizeof buffer, {.max_length = 10}), 1);
        EXPECT_EQ(shown(buffer), shown(c.line));
        take();
    }
}

TEST_F(TermUtf8, AutoMeasuresTheTerminal) {
    struct Case {
        const char *name;
        uint8_t display_flags;
        std::string answer;
        term::Charset chosen;
        const char *logged;
        bool probed;
    };
    // The probe asks for the cursor position, sends the two bytes C3 A9 and asks again. A UTF-8
    // terminal draws one character, so the column goes from 1 to 2; a code page 437 terminal draws
    // two glyphs and reports 3. The row plays no part. If either report is missing the choice
    // falls back to cp437, and plain mode isn't probed at all.
    const Case cases[] = {
        {"UTF-8 terminal", 1, "\033[5;1R\033[5;2R", term::Charset::utf8, "utf-8 (auto: measured)",
         true},
        {"two glyphs drawn", 1, "\033[5;1R\033[5;3R", term::Charset::cp437,
         "cp437 (auto: measured)", true},
        {"a key among the reports", 1, "x\033[24;1Ry\033[24;2R", term::Charset::utf8,
         "utf-8 (auto: measured)", true},
        {"no answer", 1, "", term::Charset::cp437, "cp437 (auto: no answer)", true},
        {"one report only", 1, "\033[5;1R", term::Charset::cp437, "cp437 (auto: no answer)", true},
        {"plain mode", 0, "", term::Charset::cp437, "cp437 (auto: plain mode)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        termtest::reset_call();
        user().set_display_flags(c.display_flags);
        put(c.answer); // waiting already: the terminal answers as soon as it reads the question
        EXPECT_EQ(term::choose_screen_charset(term::CharsetSetting::measure), c.logged);
        EXPECT_EQ(term::screen_charset(), c.chosen);
        // The closing "\r  \r" wipes the test character, with two blanks because it may have been
        // drawn as two glyphs.
        EXPECT_EQ(shown(take()), shown(c.probed ? "\r\033[6n\xC3\xA9\033[6n\r  \r" : ""));
        EXPECT_EQ(term::get_remote_byte(0), -1) << "what came with the answer reached the menu";
        // Each case has to begin from cp437, or a wrong result could be hidden by the choice made
        // in the case before.
        term::set_screen_charset(term::Charset::cp437);
    }
}

TEST(TermCharsetSetting, Words) {
    term::CharsetSetting s{};
    EXPECT_TRUE(term::parse_charset_setting("UTF-8", s));
    EXPECT_EQ(s, term::CharsetSetting::utf8);
    EXPECT_TRUE(term::parse_charset_setting("utf8", s));
    EXPECT_EQ(s, term::CharsetSetting::utf8);
    EXPECT_TRUE(term::parse_charset_setting("Auto", s));
    EXPECT_EQ(s, term::CharsetSetting::measure);
    EXPECT_TRUE(term::parse_charset_setting("cp437", s));
    EXPECT_EQ(s, term::CharsetSetting::cp437);
    // Case is ignored, but the word must match as a whole: a trailing blank is enough to have it
    // refused.
    for (const char *bad : {"", "latin1", "utf-16", "auto "})
        EXPECT_FALSE(term::parse_charset_setting(bad, s)) << bad;
}

// ---- without carrier ---------------------------------------------------------------------

#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);                \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

TEST(TermCarrierLost, OutputGoesOnLocallyAndInputGivesUp) {
    // The body runs in a forked process, where a failed gtest expectation would not reach the
    // parent's results. CHILD_CHECK therefore prints to stderr and returns 1, and the parent
    // judges the exit code.
    int rc = termtest::run_in_child([](int peer) {
        // The child holds the only copy of this descriptor, so closing it is a real hang-up for
        // the door's end.
        close(peer);
        term::send_text("after the carrier");
        CHILD_CHECK(video::con_screen_text() == "after the carrier");
        char buffer[81] = {};
        // The wait for a key is where the hang-up is seen, at once: not when five minutes
        // without a key have passed (the alarm ends a child that sleeps them out).
        alarm(60);
        CHILD_CHECK(term::input_line(buffer, sizeof buffer, menu_keys) == 0);
        alarm(0);
        CHILD_CHECK(!term::carrier_present());
        CHILD_CHECK(term::get_remote_byte(5) == -1);
        // With nobody left to answer, the question resolves to yes, just as it does for Enter. The
        // two calls after it only have to return.
        CHILD_CHECK(term::ask_yes_no() == 1);
        term::press_return();
        term::drain_output();
        for (uint8_t method : {1, 2}) {
            hostdata::user_record().set_clear_method(method);
            video::con_write_text("x");
            term::clear_screen();
            CHILD_CHECK(video::con_screen_text() == "");
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(TermCarrierLost, CarrierLostInTheMiddleOfAPlainText) {
    int rc = termtest::run_in_child([](int peer) {
        hostdata::user_record().set_display_flags(0);
        term::send_text("first ");
        // The first part must be taken before the close, since take() reads from the descriptor
        // that is about to go.
        std::string got = take();
        CHILD_CHECK(got == "first ");
        close(peer);
        term::send_text("\033[1mand the rest\033[0m");
        CHILD_CHECK(video::con_screen_text() == "first and the rest");
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// In local mode with no local console, a line that hung up leaves nobody who could reach
// the door: the wait ends the call through the exit path, without taking the byte the
// line delivered before it went as a key.
TEST(TermCarrierLost, LocalModeWithoutConsoleEndsTheCallOnHangUp) {
    int rc = termtest::run_in_child([](int peer) {
        base::settings().local_mode = 1;
        // Written before the close, the byte can still be read from the socket after the hang-up,
        // so input_line has a key within reach that it must not accept.
        put("q");
        close(peer);
        char buffer[81] = {};
        try {
            term::input_line(buffer, sizeof buffer, menu_keys);
        } catch (const std::exception &e) {
            // The fixture replaces the door's exit with an exception whose text contains
            // "exit_door". Code 0 needs that text and an untouched buffer; another exception, or a
            // stored key, gives 2.
            return std::strstr(e.what(), "exit_door") != nullptr && buffer[0] == 0 ? 0 : 2;
        }
        std::fprintf(stderr, "input_line returned \"%s\": the call went on\n", buffer);
        return 1;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
