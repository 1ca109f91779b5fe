// Fixed-size little-endian records over a byte array.
//
// Every host and door record is a byte array of its exact size; named accessors read and
// write little-endian fields at their offsets. Bytes the door does not interpret are
// carried unchanged. A text field that fills its width has no terminator: every reader
// stops at the width.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace hostdata {

template <std::size_t N> struct FixedRecord {
    static constexpr std::size_t size = N;
    std::array<uint8_t, N> bytes{};

    uint8_t *data() { return bytes.data(); }
    const uint8_t *data() const { return bytes.data(); }
    void clear() { bytes.fill(0); }

    uint8_t u8(std::size_t off) const { return bytes[off]; }
    void set_u8(std::size_t off, uint8_t v) { bytes[off] = v; }
    uint16_t u16(std::size_t off) const {
        return static_cast<uint16_t>(bytes[off] | (bytes[off + 1] << 8));
    }
    void set_u16(std::size_t off, uint16_t v) {
        bytes[off] = static_cast<uint8_t>(v);
        bytes[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    int16_t s16(std::size_t off) const { return static_cast<int16_t>(u16(off)); }
    void set_s16(std::size_t off, int16_t v) { set_u16(off, static_cast<uint16_t>(v)); }
    uint32_t u32(std::size_t off) const {
        return static_cast<uint32_t>(bytes[off]) | (static_cast<uint32_t>(bytes[off + 1]) << 8) |
               (static_cast<uint32_t>(bytes[off + 2]) << 16) |
               (static_cast<uint32_t>(bytes[off + 3]) << 24);
    }
    void set_u32(std::size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    int32_t s32(std::size_t off) const { return static_cast<int32_t>(u32(off)); }
    void set_s32(std::size_t off, int32_t v) { set_u32(off, static_cast<uint32_t>(v)); }

    // The text of a field: up to its first zero byte, at most `width` bytes.
    std::string text(std::size_t off, std::size_t width) const {
        std::size_t n = 0;
        while (n < width && bytes[off + n] != 0)
            ++n;
        return std::string(reinterpret_cast<const char *>(&bytes[off]), n);
    }
    // Stores a text and its zero, never more than `width` bytes (a text that fills the
    // field has no zero); the rest of the field is zeroed.
    void set_text(std::size_t off, std::size_t width, const std::string &t) {
        std::size_t n = t.size() < width ? t.size() : width;
        std::memcpy(&bytes[off], t.data(), n);
        std::memset(&bytes[off + n], 0, width - n);
    }
    // Copies a text field from another record: up to and including its zero, never more
    // than `width` bytes; bytes after the zero are left as they are.
    template <std::size_t M>
    void copy_text_from(std::size_t off, const FixedRecord<M> &src, std::size_t src_off,
                        std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[off + i] = src.bytes[src_off + i];
            if (src.bytes[src_off + i] == 0)
                break;
        }
    }
};

} // namespace hostdata
