// Message base files: a header file of 170-byte records (record 0 the BaseHeader, record k
// the MessageHeader of message k) and a text file of texts back to back; the holding files
// HDRH.SYS and TXTH.SYS have the same layout and serve every conference.
//
// Reading (ConferenceReader): both files read-only, nothing denied to others, so the host
// may append while a scan runs. Headers come from the file in blocks of many records; when
// a block runs out the reader goes back to the file, so every header that is complete when
// the scan gets there is seen, also beyond high_msg. A short final record is no message.
//
// Writing (HoldingWriter): both holding files held in mode 2 (writing denied to others)
// from open() to close(). Each message goes to disk as its text, then its header, then the
// base header, so a door that ends at any point leaves every counted header with its whole
// text, and high_msg at most one below the number of records. A message is in the holding
// files once its header record is complete. open() repairs what such an end left and
// trusts only what is there: a trailing partial header is no message (the next header is
// written over it); high_msg above the complete records is lowered to them, and raised
// over complete records beyond it whose texts lie within TXTH.SYS (low_msg then at least
// 1); new texts go at or beyond the furthest end any counted header claims. The repaired
// base header is written at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "door/control/file_layer.h"
#include "door/hostdata/records.h"

namespace hostdata {

constexpr uint32_t text_buffer_size = 20000;
// The one message text buffer (text_buffer_size bytes).
uint8_t *text_buffer();

std::string header_path(int conference);  // "<header_dir>/hdr<n>.sys"
std::string text_path(int conference);    // "<text_dir>/txt<n>.sys"
std::string holding_header_path();        // "<header_dir>/HDRH.SYS"
std::string holding_text_path();          // "<text_dir>/TXTH.SYS"

// Reads one conference's files for the packet builder; both opened read-only, shared.
// Headers are read in blocks, yet a header the host appends during the scan is still seen
// once it is complete.
class ConferenceReader {
public:
    static constexpr uint32_t block_records = 512; // headers fetched per read (85 KB)

    ConferenceReader() = default;
    ~ConferenceReader();
    ConferenceReader(const ConferenceReader &) = delete;
    ConferenceReader &operator=(const ConferenceReader &) = delete;

    void open_text(int conference);    // through file_open (ends the call on failure)
    void open_headers(int conference);
    // Reads record 0 at the current position (0 after opening), which then moves past it.
    // DOS result; bytes beyond a short file read as zero.
    int read_base_header(BaseHeader &base);
    int position_at(uint32_t message);       // to message * 170; DOS result (6: not open)
    // The byte count of the next header read; only 170 is a message, and only then does
    // the position move on. Bytes beyond a short record read as zero.
    uint32_t read_next_header(MessageHeader &header);
    // The DOS result of the last header read: 0 also when it met the end of the file, so a
    // short count with a result other than 0 is a failed read, not the end of the scan.
    int header_result() const { return header_result_; }
    // Seeks the text file to `offset` and reads `length` bytes (at most text_buffer_size)
    // into `buffer`; returns the number of bytes actually read. *result, when given, gets
    // the DOS result of the seek or read: the end of the file (or an offset beyond what a
    // seek can reach) is no error, only fewer bytes.
    uint32_t read_text(uint32_t offset, uint32_t length, uint8_t *buffer, int *result = nullptr);
    void close();

private:
    // Copies up to 170 bytes at next_ into `out` (zero-filled); DOS result, count in `got`.
    int fetch(uint8_t *out, uint32_t &got);

    control::FileHandle headers_ = control::no_handle;
    control::FileHandle texts_ = control::no_handle;
    std::vector<uint8_t> block_;
    uint64_t block_pos_ = 0;   // file offset of block_[0]
    uint32_t block_used_ = 0;  // valid bytes in block_
    uint64_t next_ = 0;        // file offset of the next header to hand out
    int header_result_ = 0;
};

// Appends messages to HDRH.SYS and TXTH.SYS for one reply file (see the top of this file).
// The operations return a DOS result (0 success); a failed text write leaves the header
// unwritten, so a counted header never lacks its text. After a failure failed_path()
// names the holding file that failed (the file layer's last errno says why).
class HoldingWriter {
public:
    HoldingWriter() = default;
    ~HoldingWriter();
    HoldingWriter(const HoldingWriter &) = delete;
    HoldingWriter &operator=(const HoldingWriter &) = delete;

    // Opens (creating when missing) both files in mode 2 and repairs them; ends the call
    // through the file layer when one cannot be opened. DOS result of the repair.
    int open();
    // The current end of TXTH.SYS: the text_offset of the next message.
    uint32_t next_text_offset();
    // Where the next message's header record goes in HDRH.SYS.
    uint32_t next_header_offset() const { return header_end_; }
    // Appends `header` and exactly header.text_length() bytes of text, which may be given
    // in pieces: begin_message(), add_text() any number of times, end_message(). The
    // header goes to disk with text_offset set to where its text begins; when the pieces
    // do not add up to text_length nothing but the text bytes is written (13: invalid data).
    int begin_message();
    int add_text(const uint8_t *bytes, uint32_t count);
    int end_message(const MessageHeader &header);
    // Drops a message begun but not ended: its header is never written (the text bytes
    // already written stay in TXTH.SYS, referenced by no header).
    void cancel_message();
    // Convenience for a text held whole.
    int append(const MessageHeader &header, const uint8_t *text);
    // Closes both files (the base header is already on disk). DOS result of the closes.
    int close();
    bool is_open() const { return headers_ != control::no_handle; }
    const BaseHeader &base() const { return base_; }
    // The holding file of the first failure since open(); empty when none failed.
    const std::string &failed_path() const { return failed_path_; }

private:
    int repair();
    int failed(const std::string &path, int rc);

    control::FileHandle headers_ = control::no_handle;
    control::FileHandle texts_ = control::no_handle;
    BaseHeader base_;
    uint32_t header_end_ = 0;    // where the next header record goes
    uint32_t text_end_ = 0;      // the end of TXTH.SYS (only this writer changes it)
    uint32_t message_start_ = 0; // text_offset of the message being appended
    uint32_t message_bytes_ = 0; // text bytes written for it so far
    int message_error_ = 0;      // first write error of the message being appended
    bool in_message_ = false;
    std::string failed_path_;
};

// Test seam: called at each step of a holding-file append, so a test can end the process
// at a chosen point. Steps: 1 text written, 2 header written, 3 base header written.
void set_holding_step_hook(void (*hook)(int step));

} // namespace hostdata
