// Message base files: conference reading for the packet builder and the holding-file
// writer for the reply import. The contract is at the top of message_base.h.
#include "door/hostdata/message_base.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "door/control/door.h"
#include "door/hostdata/record_io.h"

namespace hostdata {

namespace {

constexpr uint32_t record_bytes = 170;
constexpr uint64_t max_seek = 0x7FFFFFFF; // file_seek takes a signed 32-bit offset
constexpr int invalid_handle = 6;         // DOS
constexpr int invalid_data = 13;          // DOS

std::array<uint8_t, text_buffer_size> g_text_buffer;
void (*g_step_hook)(int) = nullptr;

void step_reached(int step) {
    if (g_step_hook) g_step_hook(step);
}

int seek_to(control::FileHandle h, uint64_t offset) {
    if (offset > max_seek) return 25; // DOS: seek error
    uint32_t position = 0;
    return control::file_seek(h, 0, static_cast<int32_t>(offset), position);
}

uint32_t end_of(control::FileHandle h) {
    uint32_t position = 0;
    control::file_seek(h, 2, 0, position);
    return position;
}

// The end of the file in `position`; DOS result.
int end_of(control::FileHandle h, uint32_t &position) {
    position = 0;
    return control::file_seek(h, 2, 0, position);
}

// The end of the text a header claims, or 0 for a claim no text could meet (a negative
// length, an end beyond what a 32-bit offset and file_seek reach).
uint64_t claimed_end(const MessageHeader &h) {
    if (h.text_length() < 0) return 0;
    const uint64_t end = static_cast<uint64_t>(h.text_offset()) + static_cast<uint64_t>(h.text_length());
    return end > max_seek ? 0 : end;
}

// Opens a holding file for update, creating it first when it does not exist. The create
// never empties a file another node made a moment ago: whoever gets the lock first writes
// the base header of a file shorter than one record (see repair). A file that cannot be
// looked up, or is no regular file, is never taken for one that is not there: its DOS
// result comes back and nothing is opened.
int open_for_update(const std::string &path, control::FileHandle &h) {
    const int there = control::file_look_up(path);
    if (there != 0 && there != 2) return there;
    if (there == 2) {
        control::FileHandle created = control::no_handle;
        if (control::file_create_new(path, created) == 0) control::file_close(created);
    }
    control::file_open(path, 2, h); // ends the call when it cannot be opened
    return 0;
}

} // namespace

uint8_t *text_buffer() { return g_text_buffer.data(); }

std::string header_path(int conference) {
    return control::join_path(control::settings().header_dir, "hdr" + std::to_string(conference) + ".sys");
}
std::string text_path(int conference) {
    return control::join_path(control::settings().text_dir, "txt" + std::to_string(conference) + ".sys");
}
std::string holding_header_path() { return control::join_path(control::settings().header_dir, "HDRH.SYS"); }
std::string holding_text_path() { return control::join_path(control::settings().text_dir, "TXTH.SYS"); }

void set_holding_step_hook(void (*hook)(int step)) { g_step_hook = hook; }

// ---------------------------------------------------------------- ConferenceReader

ConferenceReader::~ConferenceReader() { close(); }

void ConferenceReader::open_text(int conference) {
    if (texts_ != control::no_handle) control::file_close(texts_);
    texts_ = control::no_handle;
    control::file_open(text_path(conference), 0, texts_);
}

void ConferenceReader::open_headers(int conference) {
    if (headers_ != control::no_handle) control::file_close(headers_);
    headers_ = control::no_handle;
    control::file_open(header_path(conference), 0, headers_);
    if (block_.empty()) block_.resize(block_records * record_bytes);
    block_pos_ = 0;
    block_used_ = 0;
    next_ = 0;
    header_result_ = 0;
}

int ConferenceReader::fetch(uint8_t *out, uint32_t &got) {
    got = 0;
    if (headers_ == control::no_handle) {
        std::memset(out, 0, record_bytes);
        return invalid_handle;
    }
    if (next_ >= block_pos_ && next_ - block_pos_ + record_bytes <= block_used_) {
        std::memcpy(out, block_.data() + (next_ - block_pos_), record_bytes);
        got = record_bytes;
        return 0;
    }
    // The block has run out (or holds only part of this record): go back to the file,
    // which may have grown since.
    block_used_ = 0;
    if (next_ > max_seek) { // beyond what a seek reaches: the end, as for the texts
        std::memset(out, 0, record_bytes);
        return 0;
    }
    int rc = seek_to(headers_, next_);
    if (rc == 0) {
        block_pos_ = next_;
        block_used_ = read_fully(headers_, block_.data(), static_cast<uint32_t>(block_.size()), &rc);
    }
    got = std::min(block_used_, record_bytes);
    std::memcpy(out, block_.data(), got);
    std::memset(out + got, 0, record_bytes - got);
    return got == record_bytes ? 0 : rc;
}

int ConferenceReader::read_base_header(BaseHeader &base) {
    uint32_t got = 0;
    int rc = fetch(base.data(), got);
    if (got == record_bytes) next_ += record_bytes;
    return rc;
}

int ConferenceReader::position_at(uint32_t message) {
    if (headers_ == control::no_handle) return invalid_handle;
    next_ = static_cast<uint64_t>(message) * record_bytes;
    return 0;
}

uint32_t ConferenceReader::read_next_header(MessageHeader &header) {
    uint32_t got = 0;
    header_result_ = fetch(header.data(), got);
    if (got == record_bytes) next_ += record_bytes;
    return got;
}

uint32_t ConferenceReader::read_text(uint32_t offset, uint32_t length, uint8_t *buffer, int *result) {
    int rc = texts_ == control::no_handle ? invalid_handle : 0;
    uint32_t got = 0;
    if (rc == 0 && offset <= max_seek) {
        rc = seek_to(texts_, offset);
        if (rc == 0) got = read_fully(texts_, buffer, std::min(length, text_buffer_size), &rc);
    }
    if (result) *result = rc;
    return got;
}

void ConferenceReader::close() {
    if (headers_ != control::no_handle) control::file_close(headers_);
    if (texts_ != control::no_handle) control::file_close(texts_);
    headers_ = texts_ = control::no_handle;
    block_used_ = 0;
    next_ = 0;
    header_result_ = 0;
}

// ---------------------------------------------------------------- HoldingWriter

HoldingWriter::~HoldingWriter() { close(); }

int HoldingWriter::open() {
    close();
    failed_path_.clear();
    // Always the header file first, so two nodes never hold one file each and wait.
    if (int rc = open_for_update(holding_header_path(), headers_)) return failed(holding_header_path(), rc);
    if (int rc = open_for_update(holding_text_path(), texts_)) return failed(holding_text_path(), rc);
    return repair();
}

int HoldingWriter::failed(const std::string &path, int rc) {
    if (failed_path_.empty()) failed_path_ = path;
    return rc;
}

// Trusts only what is on disk: the complete records of HDRH.SYS and the bytes of
// TXTH.SYS, never the counts of the base header alone.
// - high_msg above the complete records is lowered to them.
// - Complete records beyond high_msg are the lag of a door that ended between a header
//   and its base header (texts go to disk before their headers): they are counted in
//   while their texts lie within TXTH.SYS. A record after the first one that fails that
//   test is no message: the next header is written over it, so a message's number stays
//   its record index. A trailing partial header is overwritten the same way.
// - New texts go at or beyond the furthest end that any counted header claims, so a
//   TXTH.SYS cut shorter than its headers say never gets a new text inside an old one
//   (the gap reads as zeros).
int HoldingWriter::repair() {
    const std::string hpath = holding_header_path(), tpath = holding_text_path();
    uint32_t header_size = 0, text_size = 0;
    int rc = end_of(headers_, header_size);
    if (rc != 0) return failed(hpath, rc);
    rc = end_of(texts_, text_size);
    if (rc != 0) return failed(tpath, rc);

    base_.clear();
    rc = seek_to(headers_, 0);
    if (rc == 0) read_fully(headers_, base_.data(), record_bytes, &rc);
    if (rc != 0) return failed(hpath, rc);
    // A new file, or one cut inside its base header: the base is written whole.
    bool dirty = header_size < record_bytes;

    const uint32_t records = header_size < record_bytes ? 0 : (header_size - record_bytes) / record_bytes;
    uint32_t high = std::min<uint32_t>(base_.high_msg(), records);
    if (high != base_.high_msg()) dirty = true;

    uint64_t furthest = text_size;
    uint32_t counted = high;
    if (records > 0) {
        rc = seek_to(headers_, record_bytes);
        if (rc != 0) return failed(hpath, rc);
        std::vector<uint8_t> chunk(64 * record_bytes);
        MessageHeader h;
        uint32_t k = 0; // records looked at
        bool counting = true;
        while (k < records && (k < high || counting)) {
            const uint32_t want = std::min<uint32_t>(records - k, 64) * record_bytes;
            const uint32_t got = read_fully(headers_, chunk.data(), want, &rc);
            if (rc != 0) return failed(hpath, rc);
            if (got < want) break; // the file shrank under us: what is left is not ours
            for (uint32_t at = 0; at < got && (k < high || counting); at += record_bytes) {
                std::memcpy(h.data(), chunk.data() + at, record_bytes);
                ++k;
                const uint64_t end = claimed_end(h);
                if (k <= high) {
                    furthest = std::max(furthest, end);
                } else if (counting && k < 0xFFFF && h.text_length() >= 0 &&
                           static_cast<uint64_t>(h.text_offset()) + h.text_length() <= text_size) {
                    counted = k;
                } else {
                    counting = false;
                }
            }
        }
    }
    header_end_ = record_bytes + counted * record_bytes;
    text_end_ = static_cast<uint32_t>(std::min<uint64_t>(furthest, max_seek));
    if (counted != base_.high_msg()) {
        base_.set_high_msg(static_cast<uint16_t>(counted));
        if (counted > high && base_.low_msg() <= 0) base_.set_low_msg(1);
        dirty = true;
    }
    if (dirty) {
        rc = write_fully_at(headers_, 0, base_.data(), record_bytes);
        if (rc != 0) return failed(hpath, rc);
    }
    return 0;
}

uint32_t HoldingWriter::next_text_offset() {
    if (texts_ == control::no_handle) return 0;
    return text_end_;
}

int HoldingWriter::begin_message() {
    in_message_ = false;
    if (!is_open()) return invalid_handle;
    message_error_ = 0;
    message_start_ = text_end_;
    message_bytes_ = 0;
    in_message_ = true;
    return message_error_;
}

int HoldingWriter::add_text(const uint8_t *bytes, uint32_t count) {
    if (!in_message_) return invalid_handle;
    if (message_error_ != 0) return message_error_;
    if (count == 0) return 0;
    message_error_ = write_fully_at(texts_, message_start_ + message_bytes_, bytes, count);
    if (message_error_ == 0) {
        message_bytes_ += count;
        text_end_ = std::max(text_end_, message_start_ + message_bytes_);
    } else {
        failed(holding_text_path(), message_error_);
        // A write cut short: the next text goes behind whatever part of it arrived.
        text_end_ = std::max(text_end_, end_of(texts_));
    }
    return message_error_;
}

int HoldingWriter::end_message(const MessageHeader &header) {
    if (!in_message_) return invalid_handle;
    in_message_ = false;
    if (message_error_ != 0) return message_error_;
    if (header.text_length() < 0 || static_cast<uint32_t>(header.text_length()) != message_bytes_)
        return invalid_data;
    step_reached(1);

    MessageHeader record = header;
    record.set_text_offset(message_start_);
    int rc = write_fully_at(headers_, header_end_, record.data(), record_bytes);
    // A partial record here is overwritten by the next header.
    if (rc != 0) return failed(holding_header_path(), rc);
    header_end_ += record_bytes;
    step_reached(2);

    // From here on the message is in: the next open counts a header whose base header
    // did not follow it.
    if (base_.low_msg() <= 0) base_.set_low_msg(1);
    // Saturates: a wrap to 0 would hide every message.
    if (base_.high_msg() < 0xFFFF) base_.set_high_msg(static_cast<uint16_t>(base_.high_msg() + 1));
    rc = write_fully_at(headers_, 0, base_.data(), record_bytes);
    step_reached(3);
    return rc == 0 ? 0 : failed(holding_header_path(), rc);
}

void HoldingWriter::cancel_message() { in_message_ = false; }

int HoldingWriter::append(const MessageHeader &header, const uint8_t *text) {
    int rc = begin_message();
    if (rc != 0) {
        cancel_message();
        return rc;
    }
    if (header.text_length() > 0) add_text(text, static_cast<uint32_t>(header.text_length()));
    return end_message(header);
}

int HoldingWriter::close() {
    in_message_ = false;
    // Every append already wrote the base header: nothing is left to write here.
    int rc = 0;
    if (headers_ != control::no_handle) {
        const int r = control::file_close(headers_);
        if (r != 0) rc = failed(holding_header_path(), r);
    }
    if (texts_ != control::no_handle) {
        const int r = control::file_close(texts_);
        if (r != 0 && rc == 0) rc = failed(holding_text_path(), r);
    }
    headers_ = texts_ = control::no_handle;
    return rc;
}

} // namespace hostdata
