// The console kit: the local screen of the node.
//
// A screen model of 80 x 25 cells (code page 437 byte and attribute), a cursor and a text
// window interprets what the door emits ("\e[H", "\e[2J", "\e[<n>C", SGR 0, 1, 30-37,
// 40-47, CR, LF (also to column 0), BS, BEL, TAB, FF; scrolling at the bottom); the
// exact rules are in screen.h. When standard input and output are a terminal that is not
// the caller's line, that terminal shows it (CP437 as UTF-8, LF as CR LF) and its keys are
// read in raw mode (escape sequences of cursor and function keys ignored); its mode is
// restored at every exit. Otherwise the model runs headless and no key ever arrives.
//
// Rows and columns are 0-based screen coordinates. One thread; con_restore alone may also
// be called from a signal handler.
#pragma once

#include <string>

namespace video {

// Sets up the console: a blank screen, full window, cursor home. use_terminal true takes
// standard input and output as the local terminal when both are terminals (raw mode, the
// terminal cleared); otherwise, and with false, the console is headless. Calling it again
// first gives back a terminal already taken.
void con_init(bool use_terminal);
// Inclusive corners; the cursor goes to the window's top left. An impossible window is
// ignored.
void con_set_window(int top_row, int left_col, int bottom_row, int right_col);
// Writes a zero-terminated text (nullptr: nothing) or one byte (the low 8 bits of c, so a
// byte 128-255 passed as a negative char shows as itself) through the interpreter.
void con_write_text(const char *text);
void con_write_char(int c);
// Clears the window with the current attribute; cursor to its top left.
void con_clear();
void con_cursor(int &row, int &col);
// A key is complete and waiting (never blocks; always false headless or suspended).
bool con_key_waiting();
// The waiting key's code page 437 byte (0-255), or -1 when none is waiting. Backspace
// arrives as 8, Enter as 13, a lone Escape as 27; cursor and function keys never arrive.
int con_read_key();
// Puts the local terminal back as found (idempotent; safe from the exit path and from a
// signal handler). The model goes on headless afterwards.
void con_restore();
// Around a child program: hand the terminal over in its mode as found, then take it back
// (discarding what was typed meanwhile) and bring it up to date with the model: only the
// rows written to the model meanwhile (a child's standard error, fed in by the door) are
// redrawn, and nothing when none was. Whatever the child writes to the terminal itself
// is not known here and stays until it is overwritten.
void con_suspend();
void con_resume();
// How long an idle wait may block for the console's sake, in milliseconds (-1: as long
// as it likes): a key sequence begun (a lone Escape becomes a key after a while) or a
// stalled display to try again.
int con_wait_ms();
// A local terminal is attached (the node has a console the sysop can use).
bool con_has_terminal();
// The local keyboard descriptor for idle waits, -1 without a local terminal. After the
// terminal hangs up the descriptor stays valid but never becomes ready.
int con_keyboard_fd();
// Before an idle wait: moves what the local keyboard has sent into the door's type-ahead
// (never blocks), so the descriptor is read to the end and its readiness during the wait
// is always a new key. not_read headless, suspended or after a hang-up; new_keys when
// bytes were taken in that the waiting loop has not looked at yet.
enum class Gathered { not_read, nothing_new, new_keys };
Gathered con_gather_keys();
// The screen's text, rows joined by '\n', each row's trailing blanks cut and empty rows at
// the bottom left out; code page 437 bytes as stored (tests).
std::string con_screen_text();

} // namespace video
