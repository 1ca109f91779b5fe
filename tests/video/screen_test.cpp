// The screen model: what the door's bytes leave on the local screen, and whether the
// terminal form of them makes a real terminal show the same.
#include "platform/video/console.h"
#include "platform/video/screen.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using video::Cell;
using video::Screen;

// Returned const, so "x" + repeat(...) copies and appends: inserting at the
// front of a temporary is what GCC 12 at -O3 misreports as an overlapping copy (-Wrestrict).
const std::string repeat(char c, int n) {
    // The cast keeps the sign conversion explicit; n must not be negative, since it would turn
    // into a huge size.
    return std::string(static_cast<std::size_t>(n), c);
}

// ---------------------------------------------------------------------------------------
// Byte strings -> screen text and cursor.

struct TextCase {
    // The expected text joins rows with a line feed and has no trailing blanks or trailing empty
    // rows, while leading empty rows stay. Row and col are the expected cursor, counted from 0.
    const char *name;
    std::string bytes;
    std::string text;
    int row, col;
};
void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.name;
}

// From row 0, 24 line feeds reach row 24, the last one, without scrolling. "top" stays in row 0 as
// a marker: a single unwanted scroll would push it off.
std::string top_line_then_bottom_row() {
    return "top" + repeat('\n', 24);
}

std::vector<TextCase> text_cases() {
    // The numbers are named first: "L" + std::to_string(i) trips GCC 12's -Wrestrict.
    std::string lines26;
    // 26 lines have 25 line ends between them. The first 24 lead to row 24 and the last one
    // scrolls, which removes L1 and leaves the cursor after "L26" at column 3.
    for (int i = 1; i <= 26; ++i) {
        const std::string n = std::to_string(i);
        lines26 += "L" + n + (i < 26 ? "\r\n" : "");
    }
    std::string scrolled;
    // What is left after that one scroll: L2 to L26, with no line end after the last.
    for (int i = 2; i <= 26; ++i) {
        const std::string n = std::to_string(i);
        scrolled += "L" + n + (i < 26 ? "\n" : "");
    }
    std::string lf25;
    // The letters a to y, each with its own line feed. The 25th line feed scrolls a off the top
    // and leaves the cursor on an empty bottom row.
    for (int i = 0; i < 25; ++i)
        lf25 += static_cast<char>('a' + i) + std::string("\n");
    // So b to y remain in rows 0 to 23. The empty row 24 does not show in the text, hence no line
    // feed after y.
    std::string lf25_text;
    for (int i = 1; i < 25; ++i)
        lf25_text += static_cast<char>('a' + i) + std::string(i < 24 ? "\n" : "");
    // The 80th blank lands in column 79 and leaves a wrap pending; the closing carriage return
    // cancels it. If the wrap were taken at once, the erase would end one row lower, or scroll on
    // the bottom row.
    const std::string erase_80 = "\r" + repeat(' ', 80) + "\r";

    // Some results worth tracing: a tab at column 78 would go to 80 and stops at 79; a cursor
    // count too long for an int also ends at 79; a carriage return inside a sequence ends it and
    // still acts, so b overwrites a. The string holding a NUL needs its explicit length of 5, or
    // it would end at the NUL. The literal split before "7g" keeps the 7 out of the hex escape.
    return {
        {"plain", "Hello", "Hello", 0, 5},
        {"cr_lf", "ab\r\ncd", "ab\ncd", 1, 2},
        {"lf_alone_returns_to_column_0", "ab\ncd", "ab\ncd", 1, 2},
        {"cr_overwrites", "abc\rX", "Xbc", 0, 1},
        {"backspace_echo", "ab\b \b", "a", 0, 1},
        {"backspace_at_column_0", "\b\bx", "x", 0, 1},
        {"tab", "a\tb", "a       b", 0, 9},
        {"tab_stops_at_edge", repeat('x', 78) + "\t", repeat('x', 78), 0, 79},
        {"bell_draws_nothing", "a\ab", "ab", 0, 2},
        {"form_feed_clears", "abc\r\ndef\fX", "X", 0, 1},
        {"home_and_clear", "abc\r\nde\x1b[H\x1b[2J", "", 0, 0},
        {"home_only_moves", "abc\r\nde\x1b[HX", "Xbc\nde", 0, 1},
        {"cursor_forward", "\x1b[13CX", repeat(' ', 13) + "X", 0, 14},
        {"cursor_forward_default", "a\x1b[Cb", "a b", 0, 3},
        {"cursor_forward_stops_at_edge", "\x1b[200CX", repeat(' ', 79) + "X", 0, 79},
        {"cursor_forward_huge_count", "\x1b[99999999999999999999C", "", 0, 79},
        {"cursor_position", "\x1b[3;5HX", "\n\n    X", 2, 5},
        {"sgr_draws_nothing", "\x1b[0;1;33mA\x1b[37mB\x1b[0m\x1b[m", "AB", 0, 2},
        {"unknown_sequences_consumed",
         "a\x1b[?25lb\x1b[5Ac\x1b[1;2;3Xd\x1b(Be\x1b[1J\x1b[38:5:1mf\x1b"
         "7g",
         "abcdefg", 0, 7},
        {"sequence_broken_by_cr", "a\x1b[12\rb", "b", 0, 1},
        {"control_glyphs_drawn", std::string("\x01\x1f\x7f\x00x", 5), "\x01\x1f\x7f x", 0, 5},
        {"wrap_waits_for_next_glyph", repeat('x', 80), repeat('x', 80), 0, 79},
        {"wrap_on_next_glyph", repeat('x', 80) + "y", repeat('x', 80) + "\ny", 1, 1},
        {"cr_cancels_wrap", repeat('x', 80) + "\ry", "y" + repeat('x', 79), 0, 1},
        {"erase_line_at_column_79", repeat('x', 79) + erase_80, "", 0, 0},
        {"erase_line_on_bottom_row_does_not_scroll",
         top_line_then_bottom_row() + repeat('x', 79) + erase_80, "top", 24, 0},
        {"scroll_at_bottom", lines26, scrolled, 24, 3},
        {"lf_scrolls_at_bottom", lf25, lf25_text, 24, 0},
        {"colour_banner",
         "\x1b[13C\x1b[0;1;33m\xC9\xCD\xBB\r\n"
         "\x1b[31mWelcome to...  \x1b[33m\xBA\r\n"
         "\x1b[15C\xC8\x1b[5C\x1b[37m8.00\r\n\r\n",
         repeat(' ', 13) + "\xC9\xCD\xBB\nWelcome to...  \xBA\n" + repeat(' ', 15) + "\xC8" +
             repeat(' ', 5) + "8.00",
         4, 0},
    };
}

class ScreenText : public ::testing::TestWithParam<TextCase> {};

// feed() gets no terminal string here, so these cases check the model by itself.
TEST_P(ScreenText, ShowsTextAndCursor) {
    const TextCase &c = GetParam();
    Screen s;
    s.feed(c.bytes);
    EXPECT_EQ(s.text(), c.text);
    EXPECT_EQ(s.row(), c.row);
    EXPECT_EQ(s.col(), c.col);
}

INSTANTIATE_TEST_SUITE_P(Bytes, ScreenText, ::testing::ValuesIn(text_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Screen, SgrSetsPcAttributes) {
    Screen s;
    s.feed("\x1b[1;33mA\x1b[0mB\x1b[31;44mC\x1b[1mD\x1b[mE\x1b[5;38;2mF\x1b[32;;45mG");
    // SGR numbers red as 1 and blue as 4, the PC attribute the other way round. So 31;44 is
    // foreground 4 on background 1, 0x14, and bold adds 8 for 0x1C. The 5, 38 and 2 before F
    // change nothing, so F keeps 0x07. For G the empty value resets the green, then 45 gives 0x57.
    const uint8_t want[] = {0x0E, 0x07, 0x14, 0x1C, 0x07, 0x07, 0x57};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(s.cell(0, i).attr, want[i]) << "cell " << i;
    // ";;" is an empty value, which means 0: the colour before it is reset.
}

TEST(Screen, ClearAndScrollUseTheCurrentAttribute) {
    Screen s;
    // Blue background with the default foreground is 0x17, and the clear must write it into the
    // cells, not just keep it for later glyphs.
    s.feed("\x1b[44m\x1b[2J");
    EXPECT_EQ(s.cell(10, 10).attr, 0x17);
    // Moves to the bottom row and scrolls once under a red background. The row coming in takes the
    // new 0x47, while the old bottom row moves up to 23 and keeps 0x17.
    s.feed("\x1b[0;41m\x1b[25;1H\n");
    EXPECT_EQ(s.cell(24, 0).attr, 0x47);
    EXPECT_EQ(s.cell(23, 0).attr, 0x17);
}

TEST(Screen, WindowConfinesWritingClearingAndScrolling) {
    Screen s;
    // Exactly 2000 glyphs: the last one fills the corner and leaves its wrap pending, so nothing
    // scrolls.
    s.feed(repeat('#', 80 * 25)); // a full screen to see what the window leaves alone
    ASSERT_TRUE(s.set_window(5, 10, 7, 14));
    EXPECT_EQ(s.row(), 5);
    EXPECT_EQ(s.col(), 10);
    s.feed("\x1b[2J");
    // The window is 5 columns by 3 rows. "abcde" fills row 5, "fg" wraps to row 6 and "hij" takes
    // row 7; the next two line feeds scroll twice. That leaves "hij", "klm" and "no", whose n is
    // overwritten by p after the carriage return.
    s.feed("abcdefg\nhij\nklm\nno\rp"); // wraps at column 14, scrolls rows 5-7 only
    EXPECT_EQ(s.cell(5, 10).ch, 'h');
    EXPECT_EQ(s.cell(6, 10).ch, 'k');
    EXPECT_EQ(s.cell(7, 10).ch, 'p');
    EXPECT_EQ(s.cell(7, 11).ch, 'o');
    EXPECT_EQ(s.cell(4, 10).ch, '#');
    EXPECT_EQ(s.cell(5, 9).ch, '#');
    EXPECT_EQ(s.cell(5, 15).ch, '#');
    EXPECT_EQ(s.cell(8, 12).ch, '#');
    // Home is the window's own corner, not the corner of the screen.
    s.feed("\x1b[H");
    EXPECT_EQ(s.row(), 5);
    EXPECT_EQ(s.col(), 10);

    // Refused in turn: a bottom row past 24, a top below the bottom, and a negative top.
    EXPECT_FALSE(s.set_window(0, 0, 25, 79));
    EXPECT_FALSE(s.set_window(3, 0, 2, 79));
    EXPECT_FALSE(s.set_window(-1, 0, 24, 79));
    EXPECT_EQ(s.row(), 5); // refused windows change nothing
}

// ---------------------------------------------------------------------------------------
// Code page 437 as Unicode.

TEST(Cp437, KnownGlyphs) {
    // 0x00 shares the blank's code point with 0x20, so the mapping to Unicode cannot be reversed
    // for that pair. 0x01 and 0x7F are glyphs here, not control codes.
    const std::map<uint8_t, char32_t> known = {
        {0xC4, 0x2500}, {0xB3, 0x2502}, {0xC9, 0x2554}, {0x82, 0x00E9},
        {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xFF, 0x00A0}, {0x01, 0x263A},
        {0x7F, 0x2302}, {0x41, 0x0041}, {0x00, 0x0020},
    };
    for (const auto &[byte, cp] : known)
        EXPECT_EQ(video::cp437_to_unicode(byte), cp) << std::hex << int(byte);
    EXPECT_EQ(video::unicode_to_cp437(0x00E9), 0x82);
    EXPECT_EQ(video::unicode_to_cp437(0x20AC), -1); // the euro sign is not in the set
    EXPECT_EQ(video::unicode_to_cp437(0x41), -1);   // ASCII is not looked up there
}

// The upper half against the C library's own IBM437 converter, an independent source.
TEST(Cp437, UpperHalfMatchesTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    // iconv_open reports a missing converter as -1 cast to its handle type, not as null. The test
    // skips then, as the table itself is not at fault.
    if (cd == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "no IBM437 converter on this system";
    // The counter is an int because a uint8_t would go from 0xFF back to 0 and the loop would not
    // end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        char in = static_cast<char>(b);
        char out[8] = {};
        // iconv moves both pointers on and counts both lengths down, so they are set afresh for
        // each byte. Afterwards op - out is the number of UTF-8 bytes written.
        char *ip = &in, *op = out;
        std::size_t il = 1, ol = sizeof out;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << b;
        std::string mine;
        video::append_utf8(mine, video::cp437_to_unicode(static_cast<uint8_t>(b)));
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(op - out)), mine) << std::hex << b;
    }
    iconv_close(cd);
}

// ---------------------------------------------------------------------------------------
// The terminal form, played on a model of an ANSI terminal (80 x 25, deferred wrap, LF
// moves down without returning, 2J clears without moving). Anything else the terminal
// form might contain is recorded as an error: only these may ever reach the terminal.

class AnsiTerminal {
  public:
    AnsiTerminal() {
        // emplace keeps the entry already present, so for a shared code point the first byte
        // inserted wins; counting down is what puts 0x20 before 0x00.
        for (int b = 255; b >= 0; --b) // 0x20 wins over 0x00 for the blank
            glyph_byte_.emplace(video::cp437_to_unicode(static_cast<uint8_t>(b)),
                                static_cast<uint8_t>(b));
        cells_.fill(Cell{});
    }

    // Gives the cells a foreign glyph and colour before a repaint, so that a cell the repaint
    // leaves out differs from the model.
    void fill(uint8_t ch) { cells_.fill(Cell{ch, 0x4E}); }

    // Cursor, colour and pending wrap carry over from one call to the next, but a half-received
    // sequence does not. Each string must therefore hold whole sequences; a cut one is recorded as
    // an error.
    void play(const std::string &bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            const uint8_t b = static_cast<uint8_t>(bytes[i]);
            if (b == 0x1B) {
                i = sequence(bytes, i);
                continue;
            }
            if (b < 0x20) {
                control(b);
                ++i;
                continue;
            }
            // The lead byte gives the length, and the shifted mask keeps its payload bits. For E2
            // 94 80 the length is 3 and the mask 0x0F: 2, then 0x94, then 0x2500, which is looked
            // up as byte 0xC4.
            std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            char32_t cp = len == 1 ? b : b & (0x7F >> len);
            for (std::size_t k = 1; k < len && i + k < bytes.size(); ++k)
                cp = (cp << 6) | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
            i += len;
            auto it = glyph_byte_.find(cp);
            if (it == glyph_byte_.end()) {
                errors_.push_back("unknown glyph");
                continue;
            }
            glyph(it->second);
        }
    }

    // There is no bounds check: r must be 0 to 24 and c 0 to 79.
    const Cell &cell(int r, int c) const { return cells_[r * 80 + c]; }
    int row() const { return row_; }
    int col() const { return col_; }
    const std::vector<std::string> &errors() const { return errors_; }

  private:
    void glyph(uint8_t b) {
        // Deferred wrap: the 80th glyph stays in column 79 and only sets the flag. The 81st first
        // goes to column 0 of the next row, scrolling if it is the last.
        if (pending_) {
            pending_ = false;
            col_ = 0;
            down();
        }
        cells_[row_ * 80 + col_] = Cell{b, attr_};
        if (col_ == 79)
            pending_ = true;
        else
            ++col_;
    }
    void down() {
        if (row_ < 24) {
            ++row_;
            return;
        }
        // Copying upwards in ascending order reads each cell before it is overwritten. The last
        // source index is 1919 + 80 = 1999, the end of the array.
        for (int i = 0; i < 24 * 80; ++i)
            cells_[i] = cells_[i + 80];
        // The row that scrolls in takes the current colour, as the model's own scroll does; a
        // fixed 0x07 would make the two differ.
        for (int c = 0; c < 80; ++c)
            cells_[24 * 80 + c] = Cell{' ', attr_};
    }
    void control(uint8_t b) {
        switch (b) {
        case '\r':
            col_ = 0;
            pending_ = false;
            break;
        // The column stays as it is, so a line end sent without its carriage return shows up as a
        // cursor mismatch.
        case '\n':
            pending_ = false;
            down();
            break;
        case '\b':
            pending_ = false;
            if (col_ > 0)
                --col_;
            break;
        case '\a':
            break;
        // Tab and form feed land here too: the terminal form has to express them as glyphs or
        // cursor movement.
        default:
            errors_.push_back("control byte " + std::to_string(b));
        }
    }
    // Takes the index of the escape byte and returns the index at which play() goes on. A bad
    // start skips just the escape; a cut-off sequence returns the end of the string.
    std::size_t sequence(const std::string &s, std::size_t i) {
        if (i + 1 >= s.size() || s[i + 1] != '[') {
            errors_.push_back("escape without [");
            return i + 1;
        }
        // Starting with one zero means params[0] can be read without a check, and that ESC[m
        // counts as a reset. "0;1;33" becomes 0, 1, 33.
        std::vector<int> params(1, 0);
        std::size_t k = i + 2;
        for (; k < s.size(); ++k) {
            const char c = s[k];
            if (c >= '0' && c <= '9')
                params.back() = params.back() * 10 + (c - '0');
            else if (c == ';')
                params.push_back(0);
            else
                break;
        }
        if (k >= s.size()) {
            errors_.push_back("sequence cut off");
            return k;
        }
        const char final_byte = s[k];
        // Every complete sequence cancels a pending wrap here, colour changes included. The
        // terminal form must allow for that if a colour change comes after a glyph in column 79.
        pending_ = false;
        switch (final_byte) {
        case 'H':
            // Positions count from 1, and a missing or zero value means 1: "5;9" gives row 4,
            // column 8.
            row_ = std::max(params[0], 1) - 1;
            col_ = params.size() > 1 ? std::max(params[1], 1) - 1 : 0;
            break;
        case 'G':
            col_ = std::max(params[0], 1) - 1;
            break;
        case 'J':
            if (params[0] != 2)
                errors_.push_back("J " + std::to_string(params[0]));
            // Clears in the current colour and leaves the cursor alone; a move to the home
            // position has to be sent separately.
            for (Cell &c : cells_)
                c = Cell{' ', attr_};
            break;
        case 'm':
            // Values apply from left to right, so a 0 wipes what came before it in the same
            // sequence. Foreground and background replace just their own three bits and leave the
            // bold bit.
            for (int p : params) {
                if (p == 0)
                    attr_ = 0x07;
                else if (p == 1)
                    attr_ |= 0x08;
                else if (p >= 30 && p <= 37)
                    attr_ = static_cast<uint8_t>((attr_ & ~0x07) | pc_[p - 30]);
                else if (p >= 40 && p <= 47)
                    attr_ = static_cast<uint8_t>((attr_ & ~0x70) | (pc_[p - 40] << 4));
                else
                    errors_.push_back("SGR " + std::to_string(p));
            }
            break;
        // Relative moves such as ESC[C are errors as well: the cursor may be placed by H or G
        // alone.
        default:
            errors_.push_back(std::string("final ") + final_byte);
        }
        if (row_ > 24 || col_ > 79)
            errors_.push_back("position off the screen");
        return k + 1;
    }

    // Indexed by the SGR colour number, gives the PC attribute's: red and blue change places, as
    // do yellow and cyan.
    static constexpr uint8_t pc_[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::array<Cell, 80 * 25> cells_;
    std::map<char32_t, uint8_t> glyph_byte_;
    int row_ = 0, col_ = 0;
    // Set when a glyph has filled column 79 and the move to the next row is still owed.
    bool pending_ = false;
    uint8_t attr_ = 0x07;
    std::vector<std::string> errors_;
};

// A deterministic stream of what reaches the console: text, controls, the door's
// sequences, fragments of sequences, foreign sequences and arbitrary bytes.
std::string mixed_stream(uint32_t seed, int pieces) {
    // Lone pieces such as "\x1b[", ";", "2" and "m" can join with their neighbours into sequences
    // that are not in the list, or break one off midway.
    static const char *const parts[] = {
        "\r",
        "\n",
        "\r\n",
        "\b",
        "\b \b",
        "\t",
        "\f",
        "\a",
        "\x1b[",
        "\x1b[2J",
        "\x1b[H",
        "\x1b[13C",
        "\x1b[C",
        "\x1b[1;33m",
        "\x1b[0m",
        "\x1b[31;44m",
        "\x1b[m",
        "\x1b[5;9H",
        "\x1b[25;80H",
        "\x1b[?25l",
        "\x1b]0;title\a",
        "\x1b(B",
        "\x1b[6n",
        "\x1b[2;3r",
        ";",
        "2",
        "m",
        "C",
        "\x1b[99999C",
        "\x1b",
        "Welcome to...  ",
        "\xC9\xCD\xBB",
    };
    std::string out;
    uint32_t x = seed;
    auto next = [&x] {
        // A linear congruential step that relies on unsigned wrap-around, so a seed gives the same
        // stream on every machine. The low 8 bits are dropped because they repeat after short
        // periods.
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (int i = 0; i < pieces; ++i) {
        // Out of 100: 45 single letters, 5 runs of 1 to 90 x, long enough to cross the right edge,
        // 5 arbitrary bytes, and 45 entries from the table.
        const uint32_t r = next() % 100;
        if (r < 45)
            out += static_cast<char>('a' + next() % 26);
        else if (r < 50)
            out += repeat('x', 1 + static_cast<int>(next() % 90));
        else if (r < 55)
            out += static_cast<char>(next() % 256);
        else
            out += parts[next() % (sizeof parts / sizeof parts[0])];
    }
    return out;
}

void expect_same_screen(const Screen &s, const AnsiTerminal &t, bool compare_cursor) {
    int wrong = 0;
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c) {
            const Cell &a = s.cell(r, c);
            const Cell &b = t.cell(r, c);
            // The model can hold a 0 where the terminal shows a blank. The terminal's reverse
            // lookup yields 0x20 for that glyph, so both are compared as a space.
            const uint8_t ach = a.ch == 0 ? ' ' : a.ch;
            // The counter goes up on each mismatch but only the first five are described, so one
            // scroll error does not print 2000 cells.
            if ((ach != b.ch || a.attr != b.attr) && wrong++ < 5)
                ADD_FAILURE() << "cell " << r << "," << c << ": model " << int(ach) << "/"
                              << int(a.attr) << ", terminal " << int(b.ch) << "/" << int(b.attr);
        }
    EXPECT_EQ(wrong, 0);
    if (compare_cursor) {
        EXPECT_EQ(t.row(), s.row());
        EXPECT_EQ(t.col(), s.col());
    }
}

TEST(TerminalForm, GlyphsAsUtf8LineEndsAsCrLfColoursAsWholeSgr) {
    Screen s;
    std::string term;
    // Colours are sent whole, starting from 0, so the result does not depend on the terminal's
    // earlier state. For C, 37;40 is what a reset already gives, hence the bare ESC[0m.
    s.feed("\x82\xC4\n\x01\a\x1b[1;33mA\x1b[0;34;47mB\x1b[37;40mC", &term);
    EXPECT_EQ(term, "\u00e9\u2500\r\n\u263a\a\x1b[0;1;33mA\x1b[0;34;47mB\x1b[0mC");
}

TEST(TerminalForm, ForeignSequencesNeverReachTheTerminal) {
    Screen s;
    std::string term;
    // The literal is split after \x9b, because the digits 31 would otherwise be read as part of
    // the hex escape.
    s.feed("a\x1b]0;evil\a\x1b[?1049h\x1b[6n\x1b[2;3r\x1bPq\x1b\\b\x9b"
           "31m",
           &term);
    for (const char *foreign : {"\x1b]", "?1049", "6n", "3r", "\x1bP", "\x9b"})
        EXPECT_EQ(term.find(foreign), std::string::npos) << foreign;
    // Stricter than the list above: nothing in this input sets a colour or moves the cursor, so no
    // escape byte at all is expected.
    EXPECT_EQ(term.find('\x1b'), std::string::npos) << ::testing::PrintToString(term);
}

// The seed is the first of 20 in a row, one for each round: 77 covers 77 to 96.
struct StreamCase {
    const char *name;
    uint32_t seed;
    bool window; // a text window smaller than the screen
};
void PrintTo(const StreamCase &c, std::ostream *os) {
    *os << c.name;
}

class TerminalFormStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TerminalFormStream, TerminalShowsWhatTheModelHolds) {
    const StreamCase &c = GetParam();
    Screen s;
    AnsiTerminal t;
    std::string term;
    if (c.window) {
        // The window's cursor move goes into the same string as the first round. Without it the
        // terminal would start at 0,0 while the model stands at 5,10.
        ASSERT_TRUE(s.set_window(5, 10, 15, 60, &term));
    }
    // Model and terminal live on through the rounds, so a sequence cut at the end of one is
    // continued by the next. Comparing after every round keeps a mismatch close to the bytes that
    // caused it.
    for (int round = 0; round < 20; ++round) {
        s.feed(mixed_stream(c.seed + static_cast<uint32_t>(round), 200), &term);
        t.play(term);
        term.clear();
        ASSERT_TRUE(t.errors().empty()) << t.errors().front();
        // In a window, a glyph in its last column leaves the terminal one further on
        // until the next movement; everywhere else the cursors agree at once.
        expect_same_screen(s, t, !(c.window && s.wrap_pending()));
    }

    // A repaint alone recreates the screen on a terminal showing something else.
    AnsiTerminal fresh;
    fresh.fill('?');
    std::string whole;
    s.repaint(whole);
    fresh.play(whole);
    ASSERT_TRUE(fresh.errors().empty()) << fresh.errors().front();
    // The cursor is compared even with a wrap pending in a window, since a repaint has to place it
    // explicitly.
    expect_same_screen(s, fresh, true);
}

INSTANTIATE_TEST_SUITE_P(Streams, TerminalFormStream,
                         ::testing::Values(StreamCase{"full_screen", 1, false},
                                           StreamCase{"full_screen_other", 77, false},
                                           StreamCase{"window", 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A run fed whole (glyph-and-backspace pairs drawn once) against the same bytes fed one by
// one and in pieces of three: the same model, and terminals that show it.

struct RunCase {
    const char *name;
    std::string before; // fed first, byte by byte
    std::string run;
    bool window; // a text window smaller than the screen (rows 5-15, columns 10-60)
};
void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

std::string spinner(int turns) {
    static const char glyphs[] = "/\b\xC4\b\\\b\xB3\b";
    std::string out;
    // Each turn copies one glyph and its backspace, two bytes at offset 0, 2, 4 or 6; the fifth
    // turn starts over with the slash.
    for (int i = 0; i < turns; ++i)
        out.append(glyphs + 2 * (i % 4), 2);
    return out;
}

std::vector<RunCase> run_cases() {
    // The edge cases depend on their counts. 79 glyphs put the spinner in column 79 and 80 leave a
    // wrap pending; in the window, 51 columns wide, 50 glyphs reach its last column, 60.
    // "inside_a_sequence" begins in the middle of a colour sequence, so its first 3 is a digit and
    // not a glyph. The NUL string again needs its length.
    return {
        {"spinner_after_text", "Conference 1   ", spinner(9) + "12", false},
        {"spinner_at_column_0", "", spinner(8), false},
        {"spinner_in_the_last_column", repeat('x', 79), spinner(7) + "y", false},
        {"spinner_with_a_wrap_pending", repeat('x', 80), spinner(6) + "y", false},
        {"spinner_on_the_bottom_row", top_line_then_bottom_row() + repeat('x', 79),
         spinner(5) + "\r\n", false},
        {"spinner_in_a_window", "abc", spinner(9), true},
        {"spinner_in_the_window_s_last_column", repeat('x', 50), spinner(7) + "z", true},
        {"colour_between_pairs", "a", "/\b\x1b[1;33m\xC4\b\x1b[0m\\\b", false},
        {"controls_before_a_backspace", "abc", "\r\b\n\b\t\bx\b\a\b\f\by\b", false},
        {"escape_before_a_backspace", "ab", "\x1b\bc\b\x1b[\b2\bd\b", false},
        {"inside_a_sequence", "ab\x1b[1;3", "3\bm\bx\b", false},
        {"nul_and_high_glyphs", "ab", std::string("\0\b\xFF\b\x01\b", 6), false},
        {"pair_cut_at_the_end", "ab", spinner(3) + "/", false},
    };
}

class OverdrawnRun : public ::testing::TestWithParam<RunCase> {};

// The model after `before` byte by byte and then the run in pieces of `piece` bytes, with
// its terminal form played on a terminal that must show the same.
Screen fed_in_pieces(const RunCase &c, std::size_t piece) {
    Screen s;
    std::string term;
    if (c.window) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a Screen.
        EXPECT_TRUE(s.set_window(5, 10, 15, 60, &term));
    }
    for (const char b : c.before)
        s.feed(static_cast<uint8_t>(b), &term);
    // The piece must be at least 1 or the loop would not advance, so a run must not be empty.
    // substr() shortens the last piece to what is left.
    for (std::size_t at = 0; at < c.run.size(); at += piece)
        s.feed(std::string_view(c.run).substr(at, piece), &term);
    AnsiTerminal t;
    t.play(term);
    EXPECT_TRUE(t.errors().empty()) << t.errors().front();
    expect_same_screen(s, t, !(c.window && s.wrap_pending()));
    return s;
}

TEST_P(OverdrawnRun, EndsAsItsBytesOneByOne) {
    const RunCase &c = GetParam();
    // The reference: with one byte per call, no glyph can be seen together with the backspace that
    // follows it.
    const Screen slow = fed_in_pieces(c, 1);
    // The whole run in one call gives every pair a chance to be combined. Pieces of three cut
    // every second pair of a spinner between glyph and backspace.
    for (const std::size_t piece : {c.run.size(), std::size_t{3}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Screen s = fed_in_pieces(c, piece);
        EXPECT_EQ(s.text(), slow.text());
        EXPECT_EQ(s.row(), slow.row());
        EXPECT_EQ(s.col(), slow.col());
        EXPECT_EQ(s.wrap_pending(), slow.wrap_pending());
        EXPECT_EQ(s.attr(), slow.attr());
        // Mismatches are counted and reported once. Glyph bytes are compared as stored, so unlike
        // in expect_same_screen a 0 and a space count as different.
        int differ = 0;
        for (int r = 0; r < video::screen_rows; ++r)
            for (int col = 0; col < video::screen_cols; ++col)
                differ += s.cell(r, col).ch != slow.cell(r, col).ch ||
                          s.cell(r, col).attr != slow.cell(r, col).attr;
        EXPECT_EQ(differ, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, OverdrawnRun, ::testing::ValuesIn(run_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The console calls without a terminal.

TEST(Console, HeadlessRunsTheModel) {
    // The console calls share one global screen, so the test begins with an init and does not rely
    // on what ran before.
    video::con_init(false);
    video::con_set_window(0, 0, 24, 79);
    video::con_write_text("\x1b[1;33mMENU\x1b[0m: ");
    video::con_write_char(static_cast<signed char>(0x82)); // a high byte as a negative char
    video::con_write_text(nullptr);
    // Values that no cursor can have, so a call that leaves them unset is noticed.
    int row = -1, col = -1;
    video::con_cursor(row, col);
    EXPECT_EQ(row, 0);
    // "MENU: " takes six columns and the high byte one; the colours and the null text add nothing.
    EXPECT_EQ(col, 7);
    EXPECT_EQ(video::con_screen_text(), "MENU: \x82");
    EXPECT_FALSE(video::con_key_waiting());
    EXPECT_EQ(video::con_read_key(), -1);
    EXPECT_EQ(video::con_keyboard_fd(), -1);
    EXPECT_FALSE(video::con_has_terminal());
    video::con_suspend(); // no terminal: nothing to hand over, nothing to break
    video::con_resume();
    video::con_restore();
    // The model must still accept calls after con_restore().
    video::con_clear();
    EXPECT_EQ(video::con_screen_text(), "");
    video::con_write_text("x");
    video::con_init(false); // a new start is a blank screen
    EXPECT_EQ(video::con_screen_text(), "");
}

} // namespace
