// Texts from host and caller files shown where a raw byte would do harm: a terminal, one
// line of a log. The bytes are code page 437 and may hold control bytes; the result is
// printable ASCII only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dos {

// Appends `text` with printable ASCII as it is, a backslash as \\ and every other byte
// (control bytes, DEL, code page 437's upper half) as \xNN in lower-case hex, so that it
// stays one line and reads back unambiguously. At most `width` bytes of `text` are taken.
void append_escaped(std::string &out, std::string_view text,
                    std::size_t width = std::string_view::npos);
// The same as a new string.
std::string escaped(std::string_view text, std::size_t width = std::string_view::npos);

} // namespace dos
