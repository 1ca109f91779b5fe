// Caller input: the one input editor and the waits that go with handing the line over.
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
int in_accept_set(int key, const char *accept_set);
int key_allowed(uint8_t byte);
int get_remote_byte(uint16_t wait_seconds);
int ask_yes_no();
void drain_output();
void pause_seconds(uint16_t seconds);

} // namespace term
