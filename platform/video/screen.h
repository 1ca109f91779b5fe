// The local screen model: a pure state machine fed with bytes.
//
// 80 x 25 cells, each a code page 437 byte and a PC text attribute (bits 0-2 foreground
// in PC order blue/green/red, bit 3 intensity, bits 4-6 background), a cursor and a text
// window. Rows and columns are 0-based screen coordinates everywhere in this interface.
//
// Interpreted, within the window:
//   ESC [ r ; c H  (and f)  cursor to row r, column c of the window (1-based, default 1)
//   ESC [ 2 J               clear the window with the current attribute, cursor home
//   ESC [ n C               cursor forward n columns (default 1), stopping at the edge
//   ESC [ ... m             SGR: 0 reset (07h), 1 intensity, 30-37 foreground,
//                           40-47 background; other values are ignored
//   CR  to the window's left column      LF  next row and left column (scrolls)
//   BS  one column left                  TAB next multiple of 8 (stops at the edge)
//   FF  like ESC [ 2 J                   BEL nothing is drawn
// Every other escape sequence is consumed without drawing. Every other byte, the
// control range included, is drawn as its code page 437 glyph.
//
// Wrapping is deferred as on an ANSI terminal: a glyph written in the last column leaves
// the cursor there with a wrap pending, and only the next glyph moves to the next row
// (scrolling the window at its bottom). CR, LF, BS and cursor movements cancel the
// pending wrap. So writing 80 blanks from column 0 and then CR leaves the cursor at
// column 0 of the same row, and an erased bottom row does not scroll the screen.
//
// Each feed can also produce the bytes that make a real terminal show the same thing
// (`term`, UTF-8): glyphs as UTF-8, LF as CR LF, SGR as the whole new attribute, cursor
// movements as absolute positions, and nothing of a sequence the model does not
// interpret, so bytes from outside can never reach the terminal as a control sequence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace video {

inline constexpr int screen_rows = 25;
inline constexpr int screen_cols = 80;
inline constexpr uint8_t default_attr = 0x07; // light grey on black

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = default_attr;
};

// The Unicode code point that shows code page 437 byte b (the PC's glyph set: 0x00 is a
// blank, 0x01-0x1F and 0x7F are the PC's symbols, 0xFF a no-break space).
char32_t cp437_to_unicode(uint8_t b);
// The byte 0x80-0xFF whose glyph is cp, else -1.
int unicode_to_cp437(char32_t cp);
// Appends the UTF-8 form of cp.
void append_utf8(std::string &out, char32_t cp);
// The SGR that sets attribute attr on a terminal from scratch ("\e[0;1;33m"). The PC's
// normal light grey and black are the terminal's own default colours, so attribute 07h is
// "\e[0m" and the door's plain text reads well on a terminal of any colour scheme.
std::string sgr_of_attr(uint8_t attr);

class Screen {
  public:
    Screen();

    // Blank screen in 07h, full window, cursor home, no sequence in progress.
    void reset();

    // Sets the window (inclusive corners) and homes the cursor in it. A window outside
    // the screen or with its corners swapped is refused: false, nothing changes.
    bool set_window(int top_row, int left_col, int bottom_row, int right_col,
                    std::string *term = nullptr);

    // Interprets bytes; appends what a terminal must receive to *term when term is set.
    // A run fed whole ends in the same model as its bytes fed one by one; its terminal
    // form may be shorter (glyphs drawn over each other in one cell, as a spinner's
    // glyph-and-backspace pairs are, reach the terminal as the last of them only).
    void feed(uint8_t byte, std::string *term = nullptr);
    void feed(std::string_view bytes, std::string *term = nullptr);

    // Clears the window with the current attribute, cursor to the window's top left.
    void clear(std::string *term = nullptr);

    // Appends a full repaint: terminal cleared, every cell with its attribute, then the
    // current attribute and the cursor set.
    void repaint(std::string &term) const;
    // Appends what brings a terminal that shows `shown` (its attribute now shown_attr) to
    // this screen: the rows that differ, written whole, then the attribute and the cursor
    // where they differ. Nothing when the two are alike.
    void repaint_changed(const Screen &shown, uint8_t shown_attr, std::string &term) const;

    int row() const { return row_; }
    int col() const { return col_; }
    bool wrap_pending() const { return wrap_pending_; }
    uint8_t attr() const { return attr_; }
    const Cell &cell(int row, int col) const { return cells_[row * screen_cols + col]; }
    bool full_window() const;

    // Rows joined by '\n', each row's trailing blanks cut, empty rows at the bottom left
    // out. Bytes are code page 437 as stored (a NUL cell reads as a blank).
    std::string text() const;

  private:
    enum class State { text, escape, csi };
    static constexpr int max_params = 16;

    void put_glyph(uint8_t byte, std::string *term);
    // A run of glyph + BS pairs at the cursor; returns the first byte after it.
    const uint8_t *overdraw(const uint8_t *p, const uint8_t *end, std::string *term);
    void control(uint8_t byte, std::string *term);
    void dispatch_csi(uint8_t final_byte, std::string *term);
    void line_feed(std::string *term);
    void scroll_up(std::string *term);
    void emit_cursor(std::string *term) const;
    void emit_area(std::string &term, int top, int bottom, int left, int right) const;
    void emit_cells(std::string &term, int r, int left, int right, int &shown) const;
    void blank_area(int top, int bottom, int left, int right);
    // After the window changed as a whole: `full_screen` when the window is the screen
    // (the terminal does the same itself), else the window redrawn and the cursor placed.
    void emit_window(std::string *term, const char *full_screen) const;

    std::array<Cell, screen_rows * screen_cols> cells_;
    int top_ = 0, left_ = 0, bottom_ = screen_rows - 1, right_ = screen_cols - 1;
    int row_ = 0, col_ = 0;
    bool wrap_pending_ = false;
    uint8_t attr_ = default_attr;

    State state_ = State::text;
    std::array<int, max_params> params_{};
    int param_count_ = 0;      // parameters begun so far
    bool csi_unknown_ = false; // private marker, intermediate or sub-parameter seen
};

} // namespace video
