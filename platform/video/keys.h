// The local keyboard's byte stream turned into the door's keys: a pure state machine.
//
// A terminal sends UTF-8 and escape sequences; the door wants one code page 437 byte per
// key, the way the PC keyboard delivered them:
//   - cursor and function keys (ESC [ params final, ESC [ [ x, ESC O x) are swallowed;
//   - an ESC that no sequence follows within esc_wait_ms is delivered as 27; ESC before
//     any other byte is delivered at once, the byte after it as a key of its own;
//   - DEL (127), which the Backspace key of most terminals sends, becomes BS (8);
//   - a UTF-8 character whose glyph is in code page 437 becomes that byte; others and
//     malformed bytes are dropped.
// Times are milliseconds on any monotonic clock the caller chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace video {

class KeyDecoder {
  public:
    static constexpr int64_t esc_wait_ms = 100;
    static constexpr std::size_t max_held_bytes = 256; // type-ahead beyond this is dropped

    // Takes bytes that arrived at now_ms.
    void feed(const uint8_t *bytes, std::size_t n, int64_t now_ms);
    // The next complete key (0-255), or -1 when none is complete at now_ms.
    int next(int64_t now_ms);
    // Bytes held that do not make a key yet (a sequence may be incomplete).
    bool holding() const { return !held_.empty(); }
    void reset();

  private:
    std::string held_;
    int64_t last_arrival_ms_ = 0;
};

} // namespace video
