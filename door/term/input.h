// Caller input: the one input editor and the waits that go with handing the line over.
//
// Contract:
// - Every wait is a loop on the call clock (hundredths); each pass that finds nothing to do
//   calls term::idle() once, which sleeps in poll() for at most one clock tick, so a door
//   waiting for a key costs no processor. A pass that handled a key goes straight on, and
//   the sleep always follows directly on the test that found nothing waiting.
// - input_line gives up (result 0) when the caller is gone (no carrier outside local
//   mode), after 30000 hundredths without any key, or once the caller's time is up; it
//   never writes a terminator then. Keys from the caller's line come before local keys.
// - Bytes that arrive from the line while there is no carrier (possible only in local
//   mode) are discarded, so the local keyboard is read.
// - key_table() is filled at start-up from key.def; it matters only to line mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace term {

// The 256-byte input filter table from key.def.
std::array<uint8_t, 256> &key_table();

// How input_line edits and when it ends.
struct InputOptions {
    const char *accept = ""; // the hot keys, upper case; "\r" in it lets Enter end a hot-key
                             // input (looked at up to its 81st character)
    uint16_t max_length = 0; // characters that may be typed (line mode and digits)
    bool masked = false;     // echo '#' for every stored key
    bool hot_keys = false;   // a key of `accept` is stored and ends the input at once
    bool digits = false;     // digits are typed as a line whatever the key table says;
                             // beside hot_keys, Enter and Backspace work on them
    bool keep_cr = false;    // Enter is stored as '\r'; a full line ends the input by itself
};

// The one input editor. `buffer` holds `buffer_size` bytes; what it holds already counts
// as typed. max_length is cut to buffer_size - 2 (room for a final CR or hot key and the
// zero), so the editor never writes past the buffer. 1 when ended by Enter, a hot key or
// a full line under keep_cr (the text zero-terminated); 0 when the wait ended without
// (carrier lost, five minutes without a key, the caller's time up, a buffer below 2
// bytes), the buffer then as it was left.
int input_line(char *buffer, std::size_t buffer_size, const InputOptions &options);
// 1 when the key, taken in upper case, is one of the set's first 81 characters.
int in_accept_set(int key, const char *accept_set);
// The key table's entry for the byte: not 0 when line mode takes it.
int key_allowed(uint8_t byte);
// One byte from the caller's line, waiting up to `wait_seconds`; -1 without one or carrier.
int get_remote_byte(uint16_t wait_seconds);
// Waits for Y, N or Enter, takes the echoed key back with a backspace and shows "Yes" or
// "No"; 1 for yes (Enter, and a wait that ended without an answer, count as yes).
int ask_yes_no();
// Waits until the transmit ring is empty (or the carrier is gone), then half a second more.
void drain_output();
// Waits `seconds` whole seconds on the call clock.
void pause_seconds(uint16_t seconds);

} // namespace term
