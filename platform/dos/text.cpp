/*
 * Turns raw bytes into printable ASCII on the end of the caller's string; the form that returns a
 * string wraps the appending one.
 */
#include "platform/dos/text.h"

namespace dos {

void append_escaped(std::string &out, std::string_view text, std::size_t width) {
    static const char hex[] = "0123456789abcdef";
    const std::string_view taken = text.substr(0, width);
    for (char c : taken) {
        // Unsigned, so the shift below gives an index from 0 to 15: byte 0xe9 becomes \xe9.
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\') {
            out += "\\\\";
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
}

std::string escaped(std::string_view text, std::size_t width) {
    std::string out;
    append_escaped(out, text, width);
    return out;
}

} // namespace dos
