// Caller output: every text reaches the caller and the local console through here.
#pragma once

#include <cstdint>

namespace term {

void send_text(const char *text);
void send_remote_byte(uint8_t byte);
void echo_char(int16_t c);
void backspace_echo();
void erase_line();
void clear_screen();
void press_return();

} // namespace term
