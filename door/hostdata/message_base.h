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
// from open() to close(), for one group of messages (one reply file). A message is in the
// holding files once high_msg counts it; nothing else counts, so what a door or a power
// cut leaves beyond high_msg is no message. The group goes to disk in this order:
//   1. the texts, behind the end of TXTH.SYS (written in large pieces as they come);
//   2. TXTH.SYS flushed, so a header never reaches the disk before its text;
//   3. the group's headers in one write behind the counted records, HDRH.SYS flushed;
//   4. the base header (high_msg raised by the group, low_msg at least 1), flushed: the
//      commit, one write inside the first 4 KiB of the file.
// The caller (the reply import) writes its intent between 1 and 3 (see prepare()).
// open() repairs and trusts only what is on disk: high_msg above the complete records is
// lowered to them; records past the counted ones (a group never committed, a header cut
// short) are cut off, so HDRH.SYS holds whole messages only; new texts go at or beyond the
// furthest end a counted header claims, but only claims that start within TXTH.SYS and are
// no longer than a holding text can be (65,535 bytes) count; any other claim is damage,
// said once on standard error, and TXTH.SYS never grows past its real end by more than
// 65,535 bytes. The holding files are full when high_msg would pass 65,535 or a text
// would end beyond 2^31 - 1 (room_for()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "door/base/file_layer.h"
#include "door/hostdata/records.h"

namespace hostdata {

constexpr uint32_t text_buffer_size = 20000;
// The one message text buffer (text_buffer_size bytes).
uint8_t *text_buffer();

std::string header_path(int conference); // "<header_dir>/hdr<n>.sys"
std::string text_path(int conference);   // "<text_dir>/txt<n>.sys"
std::string holding_header_path();       // "<header_dir>/HDRH.SYS"
std::string holding_text_path();         // "<text_dir>/TXTH.SYS"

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

    void open_text(int conference); // through file_open (ends the call on failure)
    void open_headers(int conference);
    // Reads record 0 at the current position (0 after opening), which then moves past it.
    // DOS result; bytes beyond a short file read as zero.
    int read_base_header(BaseHeader &base);
    int position_at(uint32_t message); // to message * 170; DOS result (6: not open)
    // The byte count of the next header read; only 170 is a message, and only then does
    // the position move on. Bytes beyond a short record read as zero.
    uint32_t read_next_header(MessageHeader &header);
    // The DOS result of the last header read: 0 also when it met the end of the file, so a
    // short count with a result other than 0 is a failed read, not the end of the scan.
    int header_result() const { return header_result_; }
    // The same read without a copy, many headers at a time: the whole records the reader
    // holds from its position on, `count` (at least 1) of them back to back, valid until
    // the next header read or close (read_text leaves them alone); nullptr when no whole
    // record is there (header_result() tells the end from a failed read). The position
    // moves only through pass_headers.
    const uint8_t *held_headers(uint32_t &count) {
        if (next_ >= block_pos_ && next_ - block_pos_ + MessageHeader::size <= block_used_) {
            const auto at = static_cast<uint32_t>(next_ - block_pos_);
            count = (block_used_ - at) / MessageHeader::size;
            header_result_ = 0;
            return block_.data() + at;
        }
        return held_headers_fetched(count);
    }
    // Moves the position past `count` of the headers held_headers gave.
    void pass_headers(uint32_t count) { next_ += uint64_t{count} * MessageHeader::size; }
    // Seeks the text file to `offset` and reads `length` bytes (at most text_buffer_size)
    // into `buffer`; returns the number of bytes actually read. *result, when given, gets
    // the DOS result of the seek or read: the end of the file (or an offset beyond what a
    // seek can reach) is no error, only fewer bytes.
    uint32_t read_text(uint32_t offset, uint32_t length, uint8_t *buffer, int *result = nullptr);
    void close();

  private:
    // The bytes at next_ in the block (fetched from the file when the block has run out):
    // `got` of them (at most 170) are there; `rc` the DOS result of a fetch that fell short.
    const uint8_t *locate(uint32_t &got, int &rc);
    const uint8_t *held_headers_fetched(uint32_t &count); // once the block has run out
    // Copies up to 170 bytes at next_ into `out` (zero-filled); DOS result, count in `got`.
    int fetch(uint8_t *out, uint32_t &got);

    base::FileHandle headers_ = base::no_handle;
    base::FileHandle texts_ = base::no_handle;
    std::vector<uint8_t> block_;
    uint64_t block_pos_ = 0;  // file offset of block_[0]
    uint32_t block_used_ = 0; // valid bytes in block_
    uint64_t next_ = 0;       // file offset of the next header to hand out
    int header_result_ = 0;
};

// Appends a group of messages to HDRH.SYS and TXTH.SYS (see the top of this file). The
// operations return a DOS result (0 success). After a failure failed_path() names the
// holding file that failed (the file layer's last errno says why) and no message may be
// added; the messages whose texts were written whole before it can still be committed.
// One writer is open at a time (the door imports one reply file at a time): the texts
// wait in the door's one write buffer.
class HoldingWriter {
  public:
    static constexpr uint32_t most_messages = 0xFFFF;     // high_msg is 16 bits
    static constexpr uint32_t most_text_end = 0x7FFFFFFF; // offsets stay signed 32-bit
    static constexpr uint32_t most_text_length = 0xFFFF;  // the reply record's 16 bits

    enum class Room { fits, messages_full, text_full };

    HoldingWriter() = default;
    ~HoldingWriter();
    HoldingWriter(const HoldingWriter &) = delete;
    HoldingWriter &operator=(const HoldingWriter &) = delete;

    // Opens (creating when missing) both files in mode 2 and repairs them; ends the call
    // through the file layer when one cannot be opened. DOS result of the repair.
    int open();
    // Whether one more message with a text of `length` bytes fits the holding files.
    Room room_for(uint32_t length) const;
    // The text_offset the next message gets.
    uint32_t next_text_offset() const { return text_end_; }
    // The number (record index) the first message of the group gets.
    uint32_t first_number() const { return header_end_ / 170; }
    // Adds a message to the group: `header` with exactly header.text_length() bytes of
    // text, which may be given in pieces: begin_message(), add_text() any number of
    // times, end_message(). The header is kept with text_offset set to where its text
    // begins; when the pieces do not add up to text_length it is dropped (13: invalid
    // data). Nothing counts before commit().
    int begin_message();
    int add_text(const uint8_t *bytes, uint32_t count);
    int end_message(const MessageHeader &header);
    // Drops a message begun but not ended (its text bytes stay in TXTH.SYS, referenced by
    // no header).
    void cancel_message();
    // Convenience for a text held whole.
    int append(const MessageHeader &header, const uint8_t *text);
    // The group so far: the headers commit() will write, in order.
    const std::vector<MessageHeader> &pending() const { return pending_; }
    // Steps 1 and 2 of the order: the texts written whole. On a failure the group keeps
    // only the messages whose texts were written before it. DOS result.
    int prepare();
    // Steps 2-4 (and 1 when prepare() was not called): the group counted on disk. 0, or
    // the DOS result of the failure; then it is not known whether the base header got
    // there, which the duplicate table's intent settles at the next upload.
    int commit();
    // Forgets the group (nothing of it counts).
    void discard();
    // Closes both files; a group not committed is dropped. DOS result of the closes.
    int close();
    bool is_open() const { return headers_ != base::no_handle; }
    const BaseHeader &base() const { return base_; }
    // The holding file of the first failure since open(); empty when none failed.
    const std::string &failed_path() const { return failed_path_; }

  private:
    int repair();
    int failed(const std::string &path, int rc);
    int write_buffered_texts();

    base::FileHandle headers_ = base::no_handle;
    base::FileHandle texts_ = base::no_handle;
    BaseHeader base_;
    uint32_t header_end_ = 0;    // where the group's first header record goes
    uint32_t text_end_ = 0;      // the end of TXTH.SYS with the buffered texts
    uint32_t written_end_ = 0;   // the end of the texts written so far
    uint32_t message_start_ = 0; // text_offset of the message being added
    uint32_t message_bytes_ = 0; // text bytes given for it so far
    bool in_message_ = false;
    bool text_full_ = false; // TXTH.SYS already ends beyond most_text_end
    int error_ = 0;          // first write error since open()
    std::vector<MessageHeader> pending_;
    std::string failed_path_;
};

// Test seam: called at each step of a group's commit, so a test can end the process at a
// chosen point. Steps: 1 texts flushed, 2 headers written and flushed, 3 base header
// written and flushed.
void set_holding_step_hook(void (*hook)(int step));

} // namespace hostdata
