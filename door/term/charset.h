// The character set of the caller's screen.
//
// Contract:
// - The door's texts are code page 437. On a cp437 screen every byte goes to the caller
//   as it is. On a utf-8 screen each byte 0x7F-0xFF leaves as the UTF-8 form of its code
//   page 437 glyph (the control bytes below 0x20, escape sequences included, and ASCII
//   stay as they are), and the caller's keys are decoded from UTF-8: a character whose
//   glyph is in code page 437 arrives as that byte, any other character and every
//   malformed byte are dropped.
// - Only the screen is translated: outside programs get the line's raw bytes.
// - JUXCHARSET chooses: "cp437" (the default), "utf-8" or "auto" (either case; "utf8"
//   too). With auto the door measures the caller's terminal once at start-up on a
//   colour-mode call: a cursor-position report before and after one two-byte UTF-8
//   character tells whether the terminal drew one glyph (UTF-8) or two (anything else);
//   the character is erased again. No answer within half a second, or a plain-mode call,
//   means cp437.
#pragma once

#include <cstdint>
#include <string>

namespace term {

enum class Charset { cp437, utf8 };
enum class CharsetSetting { cp437, utf8, measure };

// Reads a JUXCHARSET value; false when it is none of the accepted words.
bool parse_charset_setting(const std::string &value, CharsetSetting &setting);

// The caller's screen's character set now (cp437 until chosen).
Charset screen_charset();
void set_screen_charset(Charset charset);

// Applies the setting on the open line (measuring for auto) and returns what the call
// log says of the choice, e.g. "utf-8 (measured)" or "cp437 (no answer)".
std::string choose_screen_charset(CharsetSetting setting);

// The bytes that show code page 437 byte b on the caller's screen: b itself on a cp437
// screen, its UTF-8 form on a utf-8 one. `out` holds at most 3 bytes; the count.
int screen_bytes(uint8_t b, uint8_t out[3]);

// Turns the caller's bytes into keys on a utf-8 screen (on a cp437 screen every byte is a
// key): feed one received byte, get the key's code page 437 byte, or -1 while a
// character is incomplete or when it was dropped.
class KeyFromUtf8 {
  public:
    int feed(uint8_t byte);
    void reset() { need_ = 0; }

  private:
    char32_t code_ = 0;
    int need_ = 0;     // continuation bytes still to come
    char32_t min_ = 0; // the least code point the sequence may stand for (no overlong forms)
};

} // namespace term
