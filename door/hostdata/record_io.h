// Whole-record reads and writes over the file layer.
//
// read_fully repeats file_read until `count` bytes are in or the file ends, and zero-fills
// what it could not read, so a short file reads as if its missing bytes were zero. It
// reports the bytes actually read; a DOS error stops it and is returned through `result`.
// write_fully and write_fully_at give the file layer's result: a write there is whole or
// fails (a full disk gives dos::error::disk_full).
#pragma once

#include <cstdint>
#include <cstring>

#include "door/base/file_layer.h"

namespace hostdata {

inline uint32_t read_fully(base::FileHandle h, void *buffer, uint32_t count,
                           int *result = nullptr) {
    auto *out = static_cast<uint8_t *>(buffer);
    uint32_t got = 0;
    int rc = 0;
    while (got < count) {
        uint32_t n = 0;
        rc = base::file_read(h, count - got, out + got, n);
        if (rc != 0 || n == 0)
            break;
        got += n;
    }
    if (got < count)
        std::memset(out + got, 0, count - got);
    if (result)
        *result = rc;
    return got;
}

// DOS result: 0 when all `count` bytes were written.
inline int write_fully(base::FileHandle h, const void *buffer, uint32_t count) {
    uint32_t n = 0;
    return base::file_write(h, count, buffer, n);
}

// The same at `offset`, leaving the handle's position alone.
inline int write_fully_at(base::FileHandle h, uint32_t offset, const void *buffer, uint32_t count) {
    uint32_t n = 0;
    return base::file_write_at(h, offset, count, buffer, n);
}

} // namespace hostdata
