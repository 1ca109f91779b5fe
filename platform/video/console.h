// The console kit: the local screen of the node.
//
// A screen model of 80 x 25 cells (code page 437 byte and attribute), a cursor and a text
// window interprets what the door emits ("\e[H", "\e[2J", "\e[<n>C", SGR 0, 1, 30-37,
// 40-47, CR, LF (also to column 0), BS, BEL, TAB, FF; scrolling at the bottom). When
// standard input and output are a terminal that is not the caller's line, that terminal
// shows it (CP437 as UTF-8, LF as CR LF) and its keys are read in raw mode (escape
// sequences of cursor and function keys ignored); its mode is restored at every exit.
// Otherwise the model runs headless and no key ever arrives.
#pragma once

#include <string>

namespace video {

// Sets up the console; use_terminal false keeps it headless (the line is on stdio).
void con_init(bool use_terminal);
void con_set_window(int top_row, int left_col, int bottom_row, int right_col);
void con_write_text(const char *text);
void con_write_char(int c);
void con_clear();
void con_cursor(int &row, int &col);
bool con_key_waiting();
int con_read_key();
// Puts the local terminal back as found (idempotent; safe from the exit path).
void con_restore();
// Around a child program: hand the terminal over, then take it back and redraw the
// screen from the model.
void con_suspend();
void con_resume();
// The local keyboard descriptor for idle waits, -1 without a local terminal.
int con_keyboard_fd();
// Where a child's standard error goes: the local terminal, or /dev/null (-1 = /dev/null).
int con_stderr_fd();
// The screen's text, rows joined by '\n', trailing blanks cut (tests).
std::string con_screen_text();

} // namespace video
