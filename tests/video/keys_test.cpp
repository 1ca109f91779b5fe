// The local keyboard's bytes -> the door's keys.
#include "platform/video/keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using video::KeyDecoder;

// One table row: the bytes go in with a single feed() at time 1000, at_once is read at that same
// moment, and after_wait is read esc_wait_ms later.
struct KeyCase {
    const char *name;
    std::string bytes;
    std::vector<int> at_once;    // keys complete as soon as the bytes are in
    std::vector<int> after_wait; // keys that only a quiet keyboard completes
};
void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.name;
}

// Collects keys until next() returns a negative value, so a key of 0 would still count. The clock
// stands still for the whole drain, and a key that needs more quiet time does not turn up.
std::vector<int> drain(KeyDecoder &d, int64_t now_ms) {
    std::vector<int> keys;
    for (int k; (k = d.next(now_ms)) >= 0;)
        keys.push_back(k);
    return keys;
}

class Keys : public ::testing::TestWithParam<KeyCase> {};

// Both drains use one decoder, so a key handed out in the first must not come again in the second.
TEST_P(Keys, Decode) {
    const KeyCase &c = GetParam();
    KeyDecoder d;
    d.feed(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), 1000);
    EXPECT_EQ(drain(d, 1000), c.at_once);
    EXPECT_EQ(drain(d, 1000 + KeyDecoder::esc_wait_ms), c.after_wait);
    // An unfinished sequence gives no key in either drain; this check is what tells dropped bytes
    // from bytes still held.
    EXPECT_FALSE(d.holding());
}

// In "\x1b[Ab" the A ends the sequence and b is the next key. The literals split before "a" must
// stay split, or the hex escape would take the a as another digit.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Keys,
    ::testing::Values(KeyCase{"letters", "aB1", {'a', 'B', '1'}, {}},
                      KeyCase{"enter_and_ctrl_c", "\r\x03", {13, 3}, {}},
                      KeyCase{"arrow_swallowed", "\x1b[Ab", {'b'}, {}},
                      KeyCase{"ss3_function_key", "\x1bOPx", {'x'}, {}},
                      KeyCase{"function_key_with_number", "\x1b[15~q", {'q'}, {}},
                      KeyCase{"modified_arrow", "\x1b[1;5Cz", {'z'}, {}},
                      KeyCase{"console_function_key", "\x1b[[Ay", {'y'}, {}},
                      KeyCase{"two_sequences_in_a_row", "\x1b[H\x1b[F", {}, {}},
                      KeyCase{"lone_escape", "\x1b", {}, {27}},
                      KeyCase{"escape_before_a_letter", "\x1bx", {27, 'x'}, {}},
                      KeyCase{"unfinished_sequence_dropped", "\x1b[1;", {}, {}},
                      KeyCase{"sequence_broken_by_a_control", "\x1b[1\rk", {13, 'k'}, {}},
                      KeyCase{"del_is_backspace", "\x7f", {8}, {}},
                      KeyCase{"utf8_to_cp437", "\xc3\xa9\xe2\x94\x80", {0x82, 0xC4}, {}},
                      KeyCase{"utf8_outside_cp437_dropped",
                              "\xe2\x82\xac"
                              "a",
                              {'a'},
                              {}},
                      KeyCase{"malformed_utf8_dropped",
                              "\xff\x80\xc3"
                              "a",
                              {'a'},
                              {}},
                      KeyCase{"utf8_cut_short_dropped", "\xe2\x94", {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The poll at 50 falls between the two halves and must neither report 27 nor lose the sequence.
// The A at 60 then completes it, leaving k as the first key.
TEST(KeysTiming, SequenceSplitAcrossReadsIsStillSwallowed) {
    KeyDecoder d;
    d.feed(reinterpret_cast<const uint8_t *>("\x1b["), 2, 0);
    EXPECT_EQ(d.next(50), -1);
    d.feed(reinterpret_cast<const uint8_t *>("A"), 1, 60);
    d.feed(reinterpret_cast<const uint8_t *>("k"), 1, 70);
    EXPECT_EQ(d.next(70), 'k');
}

// Pins the boundary: nothing one millisecond early, 27 at exactly esc_wait_ms, then -1 because the
// escape is handed out once.
TEST(KeysTiming, LoneEscapeWaitsForTheQuietTime) {
    KeyDecoder d;
    d.feed(reinterpret_cast<const uint8_t *>("\x1b"), 1, 0);
    EXPECT_EQ(d.next(KeyDecoder::esc_wait_ms - 1), -1);
    EXPECT_EQ(d.next(KeyDecoder::esc_wait_ms), 27);
    EXPECT_EQ(d.next(KeyDecoder::esc_wait_ms), -1);
}

TEST(KeysTiming, TypeAheadBeyondTheLimitIsDroppedNotGrown) {
    KeyDecoder d;
    // Each z is one key, so the number of keys drained equals the number of bytes kept; the 100
    // extra must be missing.
    const std::string flood(KeyDecoder::max_held_bytes + 100, 'z');
    d.feed(reinterpret_cast<const uint8_t *>(flood.data()), flood.size(), 0);
    EXPECT_EQ(drain(d, 0).size(), KeyDecoder::max_held_bytes);
}

} // namespace
