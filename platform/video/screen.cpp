// The local screen model and its terminal form (see screen.h).
#include "platform/video/screen.h"

#include <algorithm>

namespace video {

namespace {

// Code page 437 as the PC draws it, byte -> Unicode code point.
// clang-format off
constexpr char32_t cp437_table[256] = {
    // 0x00-0x1F: the PC's symbols for the control range (0x00 is a blank).
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 0x20-0x7E: ASCII; 0x7F: the house symbol.
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    // 0x80-0xFF: accented letters, box drawing, Greek and mathematical signs.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

// ANSI colour order (black red green yellow blue magenta cyan white) <-> PC order
// (bit 0 blue, bit 1 green, bit 2 red); the mapping is its own inverse.
constexpr uint8_t ansi_pc_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t ESC = 0x1B;

void append_number(std::string &out, int n) {
    out += std::to_string(n);
}

void append_position(std::string &out, int row, int col) {
    if (row == 0 && col == 0) {
        out += "\x1b[H";
        return;
    }
    out += "\x1b[";
    append_number(out, row + 1);
    out += ';';
    append_number(out, col + 1);
    out += 'H';
}

void append_column(std::string &out, int col) {
    out += "\x1b[";
    append_number(out, col + 1);
    out += 'G';
}

bool is_blank(const Cell &c) {
    return (c.ch == ' ' || c.ch == 0) && c.attr == default_attr;
}

} // namespace

char32_t cp437_to_unicode(uint8_t b) {
    return cp437_table[b];
}

int unicode_to_cp437(char32_t cp) {
    if (cp < 0x80)
        return -1;
    for (int b = 0x80; b < 0x100; ++b)
        if (cp437_table[b] == cp)
            return b;
    return -1;
}

void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sgr_of_attr(uint8_t attr) {
    std::string s = "\x1b[0";
    if (attr & 0x08)
        s += ";1";
    if ((attr & 0x07) != 0x07) { // light grey is the terminal's own foreground
        s += ";3";
        s += static_cast<char>('0' + ansi_pc_colour[attr & 0x07]);
    }
    if ((attr & 0x70) != 0) { // black is the terminal's own background
        s += ";4";
        s += static_cast<char>('0' + ansi_pc_colour[(attr >> 4) & 0x07]);
    }
    s += 'm';
    return s;
}

Screen::Screen() {
    reset();
}

void Screen::reset() {
    cells_.fill(Cell{});
    top_ = 0;
    left_ = 0;
    bottom_ = screen_rows - 1;
    right_ = screen_cols - 1;
    row_ = 0;
    col_ = 0;
    wrap_pending_ = false;
    attr_ = default_attr;
    state_ = State::text;
    param_count_ = 0;
    csi_unknown_ = false;
}

bool Screen::full_window() const {
    return top_ == 0 && left_ == 0 && bottom_ == screen_rows - 1 && right_ == screen_cols - 1;
}

bool Screen::set_window(int top_row, int left_col, int bottom_row, int right_col,
                        std::string *term) {
    if (top_row < 0 || left_col < 0 || bottom_row >= screen_rows || right_col >= screen_cols ||
        top_row > bottom_row || left_col > right_col)
        return false;
    top_ = top_row;
    left_ = left_col;
    bottom_ = bottom_row;
    right_ = right_col;
    row_ = top_;
    col_ = left_;
    wrap_pending_ = false;
    emit_cursor(term);
    return true;
}

namespace {

// Bytes the model draws as a glyph in text state: all but ESC and the controls it acts on.
constexpr bool draws_glyph(uint8_t b) {
    return b != ESC && b != '\a' && b != '\b' && b != '\t' && b != '\n' && b != '\f' && b != '\r';
}

} // namespace

void Screen::feed(std::string_view bytes, std::string *term) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const auto *const end = p + bytes.size();
    while (p != end) {
        if (end - p >= 2 && p[1] == '\b' && state_ == State::text && col_ < right_ &&
            draws_glyph(p[0]))
            p = overdraw(p, end, term);
        else
            feed(*p++, term);
    }
}

// A glyph and a backspace left of the window's last column draw one cell and leave the
// cursor where it was (a wrap is pending only in the last column), so a run of such pairs (a
// turning spinner) leaves only its last glyph: it is drawn once, and told to a terminal
// once, instead of once per pair.
const uint8_t *Screen::overdraw(const uint8_t *p, const uint8_t *end, std::string *term) {
    uint8_t last = p[0];
    for (p += 2; end - p >= 2 && p[1] == '\b' && draws_glyph(p[0]); p += 2)
        last = p[0];
    cells_[row_ * screen_cols + col_] = Cell{last, attr_};
    if (term) {
        append_utf8(*term, cp437_table[last]);
        if (full_window())
            *term += '\b';
        else
            emit_cursor(term);
    }
    return p;
}

void Screen::feed(uint8_t byte, std::string *term) {
    switch (state_) {
    case State::escape:
        if (byte == '[') {
            state_ = State::csi;
            params_.fill(0);
            param_count_ = 0;
            csi_unknown_ = false;
            return;
        }
        if (byte == ESC)
            return;
        if (byte >= 0x20 && byte <= 0x2F) // intermediate: the sequence goes on
            return;
        if (byte >= 0x30 && byte <= 0x7E) { // final byte of a two-byte sequence
            state_ = State::text;
            return;
        }
        state_ = State::text; // a control or high byte breaks the sequence off
        break;
    case State::csi:
        if (byte >= '0' && byte <= '9') {
            if (param_count_ == 0)
                param_count_ = 1;
            int &p = params_[std::min(param_count_, max_params) - 1];
            p = std::min(p * 10 + (byte - '0'), 9999); // huge counts clamp, never overflow
            return;
        }
        if (byte == ';') {
            if (param_count_ == 0)
                param_count_ = 1;
            if (param_count_ < max_params)
                ++param_count_;
            else
                csi_unknown_ = true; // more parameters than any sequence here takes
            return;
        }
        if ((byte >= 0x3A && byte <= 0x3F) || (byte >= 0x20 && byte <= 0x2F)) {
            csi_unknown_ = true; // private marker, sub-parameter or intermediate
            return;
        }
        if (byte >= 0x40 && byte <= 0x7E) {
            state_ = State::text;
            if (!csi_unknown_)
                dispatch_csi(byte, term);
            return;
        }
        state_ = State::text;
        if (byte == ESC) {
            state_ = State::escape;
            return;
        }
        break; // a control or high byte breaks the sequence off and is handled as itself
    case State::text:
        break;
    }

    if (byte == ESC) {
        state_ = State::escape;
        return;
    }
    switch (byte) {
    case '\a':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
        control(byte, term);
        return;
    default:
        put_glyph(byte, term);
    }
}

void Screen::put_glyph(uint8_t byte, std::string *term) {
    if (wrap_pending_) {
        wrap_pending_ = false;
        line_feed(term);
    }
    cells_[row_ * screen_cols + col_] = Cell{byte, attr_};
    if (term)
        append_utf8(*term, cp437_table[byte]);
    if (col_ == right_)
        wrap_pending_ = true;
    else
        ++col_;
}

void Screen::control(uint8_t byte, std::string *term) {
    const bool was_pending = wrap_pending_;
    switch (byte) {
    case '\a':
        if (term)
            *term += '\a';
        return;
    case '\b': {
        const bool moves = col_ > left_;
        wrap_pending_ = false;
        if (moves)
            --col_;
        if (term) {
            if (!full_window())
                emit_cursor(term);
            else if (was_pending)
                append_column(*term, col_); // terminals differ on BS after the last column
            else if (moves)
                *term += '\b';
        }
        return;
    }
    case '\t':
        wrap_pending_ = false;
        col_ = std::min((col_ / 8 + 1) * 8, right_);
        if (term) {
            if (full_window())
                append_column(*term, col_); // tab stops of the terminal may differ
            else
                emit_cursor(term);
        }
        return;
    case '\n':
        wrap_pending_ = false;
        line_feed(term);
        return;
    case '\f':
        clear(term);
        return;
    case '\r':
        wrap_pending_ = false;
        col_ = left_;
        if (term) {
            if (full_window())
                *term += '\r';
            else
                emit_cursor(term);
        }
        return;
    default:
        return;
    }
}

void Screen::line_feed(std::string *term) {
    col_ = left_;
    if (row_ == bottom_) {
        scroll_up(term);
    } else {
        ++row_;
        if (term) {
            if (full_window())
                *term += "\r\n";
            else
                emit_cursor(term);
        }
    }
}

void Screen::scroll_up(std::string *term) {
    for (int r = top_; r < bottom_; ++r)
        std::copy_n(&cells_[(r + 1) * screen_cols + left_], right_ - left_ + 1,
                    &cells_[r * screen_cols + left_]);
    blank_area(bottom_, bottom_, left_, right_);
    emit_window(term, "\r\n"); // on the bottom row the terminal scrolls itself
}

void Screen::emit_window(std::string *term, const char *full_screen) const {
    if (!term)
        return;
    if (full_window()) {
        *term += full_screen;
    } else {
        emit_area(*term, top_, bottom_, left_, right_);
        emit_cursor(term);
    }
}

void Screen::blank_area(int top, int bottom, int left, int right) {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c)
            cells_[r * screen_cols + c] = Cell{' ', attr_};
}

void Screen::clear(std::string *term) {
    blank_area(top_, bottom_, left_, right_);
    row_ = top_;
    col_ = left_;
    wrap_pending_ = false;
    emit_window(term, "\x1b[2J\x1b[H"); // the terminal clears with the current background
}

void Screen::dispatch_csi(uint8_t final_byte, std::string *term) {
    const int n = param_count_;
    switch (final_byte) {
    case 'H':
    case 'f': {
        const int r = n >= 1 && params_[0] > 0 ? params_[0] : 1;
        const int c = n >= 2 && params_[1] > 0 ? params_[1] : 1;
        row_ = std::min(top_ + r - 1, bottom_);
        col_ = std::min(left_ + c - 1, right_);
        wrap_pending_ = false;
        if (term)
            append_position(*term, row_, col_);
        return;
    }
    case 'J':
        if (n >= 1 && params_[0] == 2)
            clear(term);
        return;
    case 'C': {
        const bool was_pending = wrap_pending_;
        const int old_col = col_;
        const int count = n >= 1 && params_[0] > 0 ? params_[0] : 1;
        col_ = std::min(col_ + count, right_);
        wrap_pending_ = false;
        if (term && (col_ != old_col || was_pending)) {
            if (full_window())
                append_column(*term, col_);
            else
                emit_cursor(term);
        }
        return;
    }
    case 'm': {
        const uint8_t before = attr_;
        if (n == 0)
            attr_ = default_attr;
        for (int i = 0; i < n; ++i) {
            const int p = params_[i];
            if (p == 0)
                attr_ = default_attr;
            else if (p == 1)
                attr_ |= 0x08;
            else if (p >= 30 && p <= 37)
                attr_ = static_cast<uint8_t>((attr_ & ~0x07) | ansi_pc_colour[p - 30]);
            else if (p >= 40 && p <= 47)
                attr_ = static_cast<uint8_t>((attr_ & ~0x70) | (ansi_pc_colour[p - 40] << 4));
        }
        if (term && attr_ != before)
            *term += sgr_of_attr(attr_);
        return;
    }
    default:
        return; // consumed, nothing drawn
    }
}

void Screen::emit_cursor(std::string *term) const {
    if (term)
        append_position(*term, row_, col_);
}

// Writes columns left..right of row r at their place, changing the attribute only where a
// cell's differs from `shown` (which follows what the terminal was last told).
void Screen::emit_cells(std::string &term, int r, int left, int right, int &shown) const {
    append_position(term, r, left);
    for (int c = left; c <= right; ++c) {
        const Cell &cell = cells_[r * screen_cols + c];
        if (cell.attr != shown) {
            term += sgr_of_attr(cell.attr);
            shown = cell.attr;
        }
        append_utf8(term, cp437_table[cell.ch]);
    }
}

// Writes the cells of an area with their attributes, then puts the terminal's attribute
// and cursor back to the model's.
void Screen::emit_area(std::string &term, int top, int bottom, int left, int right) const {
    int shown = -1;
    for (int r = top; r <= bottom; ++r) {
        emit_cells(term, r, left, right, shown);
    }
    if (shown != attr_)
        term += sgr_of_attr(attr_);
    append_position(term, row_, col_);
}

void Screen::repaint(std::string &term) const {
    term += sgr_of_attr(default_attr);
    term += "\x1b[2J";
    int shown = default_attr;
    for (int r = 0; r < screen_rows; ++r) {
        int last = screen_cols - 1;
        while (last >= 0 && is_blank(cells_[r * screen_cols + last]))
            --last;
        if (last < 0)
            continue;
        emit_cells(term, r, 0, last, shown);
    }
    if (shown != attr_)
        term += sgr_of_attr(attr_);
    append_position(term, row_, col_);
}

void Screen::repaint_changed(const Screen &shown, uint8_t shown_attr, std::string &term) const {
    int attr = shown_attr;
    bool wrote = false;
    for (int r = 0; r < screen_rows; ++r) {
        bool same = true;
        for (int c = 0; c < screen_cols && same; ++c) {
            const Cell &a = cells_[r * screen_cols + c];
            const Cell &b = shown.cells_[r * screen_cols + c];
            same = a.ch == b.ch && a.attr == b.attr;
        }
        if (same)
            continue;
        emit_cells(term, r, 0, screen_cols - 1, attr);
        wrote = true;
    }
    if (attr != attr_)
        term += sgr_of_attr(attr_);
    if (wrote || row_ != shown.row_ || col_ != shown.col_)
        append_position(term, row_, col_);
}

std::string Screen::text() const {
    std::string out;
    std::size_t keep = 0; // length of out up to the last row that holds anything
    for (int r = 0; r < screen_rows; ++r) {
        std::string line;
        for (int c = 0; c < screen_cols; ++c) {
            const uint8_t ch = cells_[r * screen_cols + c].ch;
            line += static_cast<char>(ch == 0 ? ' ' : ch);
        }
        line.erase(line.find_last_not_of(' ') + 1);
        if (r > 0)
            out += '\n';
        out += line;
        if (!line.empty())
            keep = out.size();
    }
    out.resize(keep);
    return out;
}

} // namespace video
