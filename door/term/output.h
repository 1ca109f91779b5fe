// Caller output: every text reaches the caller and the local console through here.
//
// Contract:
// - Bytes for the caller are queued one by one into the port's transmit ring ("rule Q"):
//   without carrier a byte is dropped; with carrier and no room the sender waits through
//   term::idle() until the ring has room or the carrier drops. There is no time limit and
//   no processor is burnt meanwhile.
// - The caller's display settings (colour, high_ascii, screen_lines, clear_method) are read
//   from the in-memory user record at every call, so a change takes effect at once.
// - Colour mode: the local console gets the whole text first, then the caller gets every
//   byte unchanged. Plain mode: an ESC and everything up to and including the next "m" is
//   dropped; an ESC without a later "m" ends the text there. Other bytes go to the local
//   console and the caller alternately.
// - A line feed the caller would get without a carriage return before it goes as CR LF:
//   no caller's terminal returns to column 1 on LF alone. The texts keep their bytes and
//   the local console gets them as they are.
// - Queued bytes leave when the door next waits (for a key, a pause, the drain, a child)
//   or when the transmit ring is full: a screen goes as one write. Nothing here waits
//   for bytes to leave the line: that is drain_output().
#pragma once

#include <cstdint>

namespace term {

// A zero-terminated text to the local console and the caller.
void send_text(const char *text);
// One byte to the caller only.
void send_remote_byte(uint8_t byte);
// One typed character to both sides; above 126 the caller gets a blank unless high_ascii.
void echo_char(int16_t c);
// Backspace, blank, backspace.
void backspace_echo();
// Blanks the current row from column 0 up to two past the cursor, cursor back at column 0.
void erase_line();
// Clears the screen the caller's way (clear_method 1: ANSI, 2: form feed, else blank rows).
void clear_screen();
// "Press [RETURN] to continue...", waits for Enter, then erases the prompt.
void press_return();

} // namespace term
