// Local keyboard decoding (see keys.h).
#include "platform/video/keys.h"

#include "platform/video/screen.h"

namespace video {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr std::size_t max_sequence_bytes = 32; // longer "sequences" are noise

// Length of the UTF-8 character that lead byte b starts, 0 when b cannot start one.
std::size_t utf8_length(uint8_t b) {
    // Leads C0 and C1 could only start overlong forms, and F5 upwards lies beyond Unicode, so they
    // give 0 just as a stray continuation byte (80-BF) does.
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

} // namespace

// Appends up to max_held_bytes and drops the newest bytes beyond that. The arrival time is one
// value for the whole buffer, so each non-empty call restarts the wait for an unfinished sequence.
void KeyDecoder::feed(const uint8_t *bytes, std::size_t n, int64_t now_ms) {
    if (n == 0)
        return;
    last_arrival_ms_ = now_ms;
    for (std::size_t i = 0; i < n && held_.size() < max_held_bytes; ++i)
        held_ += static_cast<char>(bytes[i]);
}

void KeyDecoder::reset() {
    held_.clear();
    last_arrival_ms_ = 0;
}

// Works from the front of held_: a swallowed or malformed piece is erased and the loop goes on, so
// -1 means nothing is held or the front is still unfinished.
int KeyDecoder::next(int64_t now_ms) {
    const bool quiet = now_ms - last_arrival_ms_ >= esc_wait_ms; // no more bytes are coming
    auto at = [this](std::size_t i) { return static_cast<uint8_t>(held_[i]); };

    while (!held_.empty()) {
        const uint8_t b = at(0);
        if (b == ESC) {
            if (held_.size() == 1) {
                if (!quiet)
                    return -1;
                held_.erase(0, 1);
                return ESC;
            }
            const uint8_t kind = at(1);
            if (kind == 'O') { // SS3: exactly one byte follows
                if (held_.size() < 3) {
                    if (!quiet)
                        return -1;
                    // At most ESC O is held here, so clearing loses no later key.
                    held_.clear();
                    continue;
                }
                held_.erase(0, 3);
                continue;
            }
            if (kind != '[') {
                // Only the ESC goes: ESC ESC [ A gives 27 first, and the next call swallows ESC [
                // A as a cursor key.
                held_.erase(0, 1);
                return ESC;
            }
            // CSI: "ESC [ [ x" (console function keys) or parameters up to a final byte.
            std::size_t i = 2;
            bool complete = false;
            if (i < held_.size() && at(i) == '[') {
                if (i + 1 < held_.size()) {
                    i += 2;
                    complete = true;
                } else {
                    i = held_.size();
                }
            } else {
                while (i < held_.size()) {
                    const uint8_t c = at(i);
                    if (c >= 0x40 && c <= 0x7E) {
                        ++i;
                        complete = true;
                        break;
                    }
                    if (c < 0x20 || c > 0x3F)
                        break; // broken off: drop what was read, the byte is a key again
                    ++i;
                }
                if (!complete && i < held_.size()) {
                    // With ESC [ 1 CR, i is 3: three bytes go and CR is then returned as 13.
                    held_.erase(0, i);
                    continue;
                }
            }
            if (!complete) {
                // Here i equals held_.size(). The length limit keeps an endless sequence from
                // holding back the keyboard while bytes still arrive.
                if (!quiet && i < max_sequence_bytes)
                    return -1;
                held_.erase(0, i);
                continue;
            }
            held_.erase(0, i);
            continue;
        }
        if (b < 0x80) {
            held_.erase(0, 1);
            return b == 0x7F ? '\b' : b;
        }
        const std::size_t len = utf8_length(b);
        if (len == 0) {
            held_.erase(0, 1);
            continue;
        }
        if (held_.size() < len) {
            if (!quiet)
                return -1;
            held_.erase(0, 1);
            continue;
        }
        // The mask keeps the lead's payload bits: for C3 A9, len 2 gives mask 1F and cp 3, then (3
        // << 6) | 29 hex = E9, which is key 130.
        char32_t cp = b & (0xFF >> (len + 1));
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const uint8_t c = at(k);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            // Dropping the lead alone keeps a good byte behind it: C3 41 still yields 'A'.
            held_.erase(0, 1);
            continue;
        }
        held_.erase(0, len);
        const int key = unicode_to_cp437(cp);
        if (key >= 0)
            return key;
    }
    return -1;
}

} // namespace video
