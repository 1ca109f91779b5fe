// Message base files: a header file of 170-byte records (record 0 the BaseHeader, record k
// the MessageHeader of message k) and a text file of texts back to back; the holding files
// HDRH.SYS and TXTH.SYS have the same layout and serve every conference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "door/control/file_layer.h"
#include "door/hostdata/records.h"

namespace hostdata {

constexpr uint32_t text_buffer_size = 20000;
// The one message text buffer (at least 20,000 bytes).
uint8_t *text_buffer();

std::string header_path(int conference);  // "<header_dir>/hdr<n>.sys"
std::string text_path(int conference);    // "<text_dir>/txt<n>.sys"

// Reads one conference's files for the packet builder; both opened read-only, shared.
// Headers are read in blocks, yet a header the host appends during the scan is still seen
// once it is complete.
class ConferenceReader {
public:
    ConferenceReader() = default;
    ~ConferenceReader();
    ConferenceReader(const ConferenceReader &) = delete;
    ConferenceReader &operator=(const ConferenceReader &) = delete;

    void open_text(int conference);    // through file_open (ends the call on failure)
    void open_headers(int conference);
    int read_base_header(BaseHeader &base);  // DOS result
    int position_at(uint32_t message);       // seek to message * 170; DOS result
    // The byte count of the next header read; only 170 is a message.
    uint32_t read_next_header(MessageHeader &header);
    // Seeks the text file to `offset` and reads `length` bytes (at most text_buffer_size)
    // into `buffer`; returns the number of bytes actually read.
    uint32_t read_text(uint32_t offset, uint32_t length, uint8_t *buffer);
    void close();

private:
    control::FileHandle headers_ = control::no_handle;
    control::FileHandle texts_ = control::no_handle;
    std::vector<uint8_t> block_;
    uint32_t block_pos_ = 0;   // file offset of block_[0]
    uint32_t block_used_ = 0;  // valid bytes in block_
    uint32_t next_ = 0;        // file offset of the next header to hand out
};

// Appends messages to HDRH.SYS and TXTH.SYS for one reply file. Both are held open in
// mode 2 from open() to close(). Each append writes the text, then the header, then the
// base header, so a door that ends mid-import leaves the files consistent; open() repairs
// what such an end left (a trailing partial header cut off, high_msg raised to the count of
// complete records whose texts lie within TXTH.SYS).
class HoldingWriter {
public:
    HoldingWriter() = default;
    ~HoldingWriter();
    HoldingWriter(const HoldingWriter &) = delete;
    HoldingWriter &operator=(const HoldingWriter &) = delete;

    void open();
    // The current end of TXTH.SYS: the text_offset of the next message.
    uint32_t next_text_offset();
    // Appends `header` and exactly header.text_length() bytes of text, which may be given
    // in pieces: begin_message(), add_text() any number of times, end_message().
    void begin_message();
    void add_text(const uint8_t *bytes, uint32_t count);
    void end_message(const MessageHeader &header);
    // Convenience for a text held whole.
    void append(const MessageHeader &header, const uint8_t *text);
    void close();
    bool is_open() const { return headers_ != control::no_handle; }
    const BaseHeader &base() const { return base_; }

private:
    control::FileHandle headers_ = control::no_handle;
    control::FileHandle texts_ = control::no_handle;
    BaseHeader base_;
};

} // namespace hostdata
