// Caller input: the one input editor and the waits that go with handing the line over.
#pragma once

#include <array>
#include <cstdint>

namespace term {

// The 256-byte input filter table from key.def.
std::array<uint8_t, 256> &key_table();

// 1 when ended by Enter, a hot key, or a full buffer under keep-CR; 0 when the wait ended
// without (carrier lost, five minutes without a key, the caller's time up).
int input_line(char *buffer, const char *accept_set, uint16_t max_length, uint16_t echo_mask,
               uint16_t hot_key, uint16_t digit_entry, uint16_t keep_cr);
int in_accept_set(int key, const char *accept_set);
int key_allowed(uint8_t byte);
int get_remote_byte(uint16_t wait_seconds);
int ask_yes_no();
void drain_output();
void pause_seconds(uint16_t seconds);

} // namespace term
