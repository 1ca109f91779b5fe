// Message base files: conference reading for the packet builder and the holding-file
// writer for the reply import. The contract is at the top of message_base.h.
#include "door/hostdata/message_base.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/hostdata/record_io.h"
#include "platform/dos/errors.h"

namespace hostdata {

namespace {

constexpr uint32_t record_bytes = 170;
constexpr uint64_t max_seek = 0x7FFFFFFF; // file_seek takes a signed 32-bit offset
using dos::error::invalid_data;
using dos::error::invalid_handle;

std::array<uint8_t, text_buffer_size> g_text_buffer;
void (*g_step_hook)(int) = nullptr;

void step_reached(int step) {
    if (g_step_hook)
        g_step_hook(step);
}

int seek_to(base::FileHandle h, uint64_t offset) {
    if (offset > max_seek)
        return dos::error::seek_error;
    uint32_t position = 0;
    return base::file_seek(h, 0, static_cast<int32_t>(offset), position);
}

// The end of the file in `position`; DOS result.
int end_of(base::FileHandle h, uint32_t &position) {
    position = 0;
    return base::file_seek(h, 2, 0, position);
}

// Opens a holding file for update, creating it first when it does not exist. The create
// never empties a file another node made a moment ago: whoever gets the lock first writes
// the base header of a file shorter than one record (see repair). A file that cannot be
// looked up, or is no regular file, is never taken for one that is not there: its DOS
// result comes back and nothing is opened.
int open_for_update(const std::string &path, base::FileHandle &h) {
    const int there = base::file_look_up(path);
    if (there != 0 && there != dos::error::file_not_found)
        return there;
    if (there == dos::error::file_not_found) {
        base::FileHandle created = base::no_handle;
        // The new name must outlive a power cut before anything is counted in the file.
        if (base::file_create_new(path, created) == 0) {
            base::file_close(created);
            base::flush_directory(path);
        }
    }
    base::file_open(path, 2, h); // ends the call when it cannot be opened
    return 0;
}

} // namespace

uint8_t *text_buffer() {
    return g_text_buffer.data();
}

std::string header_path(int conference) {
    return base::join_path(base::settings().header_dir,
                           "hdr" + std::to_string(conference) + ".sys");
}
std::string text_path(int conference) {
    return base::join_path(base::settings().text_dir, "txt" + std::to_string(conference) + ".sys");
}
std::string holding_header_path() {
    return base::join_path(base::settings().header_dir, "HDRH.SYS");
}
std::string holding_text_path() {
    return base::join_path(base::settings().text_dir, "TXTH.SYS");
}

void set_holding_step_hook(void (*hook)(int step)) {
    g_step_hook = hook;
}

// ---------------------------------------------------------------- ConferenceReader

ConferenceReader::~ConferenceReader() {
    close();
}

void ConferenceReader::open_text(int conference) {
    if (texts_ != base::no_handle)
        base::file_close(texts_);
    texts_ = base::no_handle;
    base::file_open(text_path(conference), 0, texts_);
}

void ConferenceReader::open_headers(int conference) {
    if (headers_ != base::no_handle)
        base::file_close(headers_);
    headers_ = base::no_handle;
    base::file_open(header_path(conference), 0, headers_);
    if (block_.empty())
        block_.resize(block_records * record_bytes);
    block_pos_ = 0;
    block_used_ = 0;
    next_ = 0;
    header_result_ = 0;
}

const uint8_t *ConferenceReader::locate(uint32_t &got, int &rc) {
    got = 0;
    rc = 0;
    if (headers_ == base::no_handle) {
        rc = invalid_handle;
        return nullptr;
    }
    if (next_ >= block_pos_ && next_ - block_pos_ + record_bytes <= block_used_) {
        got = record_bytes;
        return block_.data() + (next_ - block_pos_);
    }
    // The block has run out (or holds only part of this record): go back to the file,
    // which may have grown since.
    block_used_ = 0;
    if (next_ > max_seek) // beyond what a seek reaches: the end, as for the texts
        return nullptr;
    // One positioned read: short only at the end of the file.
    block_pos_ = next_;
    rc = base::file_read_at(headers_, static_cast<uint32_t>(next_),
                            static_cast<uint32_t>(block_.size()), block_.data(), block_used_);
    got = std::min(block_used_, record_bytes);
    if (got == record_bytes)
        rc = 0;
    return block_.data();
}

int ConferenceReader::fetch(uint8_t *out, uint32_t &got) {
    int rc = 0;
    const uint8_t *at = locate(got, rc);
    if (got > 0)
        std::memcpy(out, at, got);
    std::memset(out + got, 0, record_bytes - got);
    return rc;
}

int ConferenceReader::read_base_header(BaseHeader &base) {
    uint32_t got = 0;
    int rc = fetch(base.data(), got);
    if (got == record_bytes)
        next_ += record_bytes;
    return rc;
}

int ConferenceReader::position_at(uint32_t message) {
    if (headers_ == base::no_handle)
        return invalid_handle;
    next_ = static_cast<uint64_t>(message) * record_bytes;
    return 0;
}

const uint8_t *ConferenceReader::held_headers_fetched(uint32_t &count) {
    uint32_t got = 0;
    count = 0;
    const uint8_t *at = locate(got, header_result_);
    if (got != record_bytes)
        return nullptr;
    count = block_used_ / record_bytes; // a fetched block starts at the position
    return at;
}

uint32_t ConferenceReader::read_next_header(MessageHeader &header) {
    uint32_t got = 0;
    header_result_ = fetch(header.data(), got);
    if (got == record_bytes)
        next_ += record_bytes;
    return got;
}

uint32_t ConferenceReader::read_text(uint32_t offset, uint32_t length, uint8_t *buffer,
                                     int *result) {
    int rc = texts_ == base::no_handle ? invalid_handle : 0;
    uint32_t got = 0;
    if (rc == 0 && offset <= max_seek) // one positioned read: short only at the end
        rc = base::file_read_at(texts_, offset, std::min(length, text_buffer_size), buffer, got);
    if (result)
        *result = rc;
    return got;
}

void ConferenceReader::close() {
    if (headers_ != base::no_handle)
        base::file_close(headers_);
    if (texts_ != base::no_handle)
        base::file_close(texts_);
    headers_ = texts_ = base::no_handle;
    block_used_ = 0;
    next_ = 0;
    header_result_ = 0;
}

// ---------------------------------------------------------------- HoldingWriter

namespace {

// Texts are gathered here and written in large pieces; the repair reads headers through
// it too. One buffer for the door, allocated on first use.
constexpr uint32_t write_buffer_bytes = 256 * 1024;
std::vector<uint8_t> g_write_buffer;
uint8_t *write_buffer() {
    if (g_write_buffer.empty())
        g_write_buffer.resize(write_buffer_bytes);
    return g_write_buffer.data();
}
uint32_t g_buffer_start = 0; // TXTH.SYS offset of the buffer's first byte
uint32_t g_buffer_used = 0;

} // namespace

HoldingWriter::~HoldingWriter() {
    close();
}

int HoldingWriter::open() {
    close();
    failed_path_.clear();
    error_ = 0;
    text_full_ = false;
    pending_.clear();
    // Always the header file first, so two nodes never hold one file each and wait.
    if (int rc = open_for_update(holding_header_path(), headers_))
        return failed(holding_header_path(), rc);
    if (int rc = open_for_update(holding_text_path(), texts_))
        return failed(holding_text_path(), rc);
    return repair();
}

int HoldingWriter::failed(const std::string &path, int rc) {
    if (failed_path_.empty())
        failed_path_ = path;
    if (error_ == 0)
        error_ = rc;
    return rc;
}

// Trusts only what is on disk: the complete records of HDRH.SYS up to high_msg and the
// bytes of TXTH.SYS, never the counts of the base header alone.
int HoldingWriter::repair() {
    const std::string hpath = holding_header_path(), tpath = holding_text_path();
    uint32_t header_size = 0, text_size = 0;
    int rc = end_of(headers_, header_size);
    if (rc != 0)
        return failed(hpath, rc);
    rc = end_of(texts_, text_size);
    if (rc != 0)
        return failed(tpath, rc);

    base_.clear();
    rc = seek_to(headers_, 0);
    if (rc == 0)
        read_fully(headers_, base_.data(), record_bytes, &rc);
    if (rc != 0)
        return failed(hpath, rc);
    // A new file, or one cut inside its base header: the base is written whole.
    bool dirty = header_size < record_bytes;

    const uint32_t records =
        header_size < record_bytes ? 0 : (header_size - record_bytes) / record_bytes;
    const uint32_t high = std::min<uint32_t>(base_.high_msg(), records);
    if (high != base_.high_msg()) {
        base_.set_high_msg(static_cast<uint16_t>(high));
        dirty = true;
    }

    // The append point: the furthest end a counted header claims within reason.
    uint64_t furthest = text_size;
    uint32_t damaged = 0, first_damaged = 0;
    MessageHeader first_claim;
    if (high > 0) {
        uint8_t *chunk = write_buffer();
        const uint32_t per_read = write_buffer_bytes / record_bytes;
        for (uint32_t k = 0; k < high;) {
            const uint32_t n = std::min(high - k, per_read);
            uint32_t got = 0;
            rc = base::file_read_at(headers_, record_bytes * (k + 1), n * record_bytes, chunk, got);
            if (rc != 0)
                return failed(hpath, rc);
            if (got < n * record_bytes)
                break; // the file shrank under us: what is left is not ours
            for (uint32_t i = 0; i < n; ++i) {
                MessageHeader h;
                std::memcpy(h.data(), chunk + i * record_bytes, record_bytes);
                const bool sound = h.text_length() >= 0 &&
                                   static_cast<uint32_t>(h.text_length()) <= most_text_length &&
                                   h.text_offset() <= text_size;
                if (sound) {
                    furthest = std::max<uint64_t>(furthest, static_cast<uint64_t>(h.text_offset()) +
                                                                h.text_length());
                } else if (damaged++ == 0) {
                    first_damaged = k + i + 1;
                    first_claim = h;
                }
            }
            k += n;
        }
    }
    if (damaged > 0) {
        // Said once: the same damage met again by the next reply file is not news.
        static std::string said;
        const std::string line =
            hpath + ": message " + std::to_string(first_damaged) + " claims " +
            std::to_string(first_claim.text_length()) + " text bytes at " +
            std::to_string(first_claim.text_offset()) + ", which " + tpath + " (" +
            std::to_string(text_size) + " bytes) cannot hold" +
            (damaged > 1 ? " (" + std::to_string(damaged - 1) + " more such headers)" : "") +
            "; new texts go at its end";
        const std::string key = hpath + "/" + std::to_string(first_damaged) + "/" +
                                std::to_string(first_claim.text_offset()) + "/" +
                                std::to_string(first_claim.text_length());
        if (key != said)
            base::report_error(line);
        said = key;
    }
    // Whatever lies past the counted records is no message: cut off, so that a group
    // shorter than it never leaves records of another behind its own.
    const uint32_t keep = record_bytes + high * record_bytes;
    if (header_size > keep) {
        rc = base::file_truncate(headers_, keep);
        if (rc != 0)
            return failed(hpath, rc);
    }
    header_end_ = keep;
    text_full_ = furthest > most_text_end;
    text_end_ = written_end_ = static_cast<uint32_t>(std::min<uint64_t>(furthest, most_text_end));
    g_buffer_start = text_end_;
    g_buffer_used = 0;
    if (dirty) {
        rc = write_fully_at(headers_, 0, base_.data(), record_bytes);
        if (rc != 0)
            return failed(hpath, rc);
    }
    return 0;
}

HoldingWriter::Room HoldingWriter::room_for(uint32_t length) const {
    if (base_.high_msg() + pending_.size() + 1 > most_messages)
        return Room::messages_full;
    if (text_full_ || static_cast<uint64_t>(text_end_) + length > most_text_end)
        return Room::text_full;
    return Room::fits;
}

int HoldingWriter::write_buffered_texts() {
    if (g_buffer_used == 0)
        return 0;
    uint32_t written = 0;
    const int rc =
        base::file_write_at(texts_, g_buffer_start, g_buffer_used, write_buffer(), written);
    if (rc != 0) {
        // What did get there still serves the messages whose texts it holds whole.
        written_end_ = g_buffer_start + std::min(written, g_buffer_used);
        return failed(holding_text_path(), rc);
    }
    g_buffer_start += g_buffer_used;
    g_buffer_used = 0;
    written_end_ = g_buffer_start;
    return 0;
}

int HoldingWriter::begin_message() {
    in_message_ = false;
    if (!is_open())
        return invalid_handle;
    if (error_ != 0)
        return error_;
    message_start_ = text_end_;
    message_bytes_ = 0;
    in_message_ = true;
    return 0;
}

int HoldingWriter::add_text(const uint8_t *bytes, uint32_t count) {
    if (!in_message_)
        return invalid_handle;
    if (error_ != 0)
        return error_;
    if (static_cast<uint64_t>(text_end_) + count > most_text_end)
        return invalid_data;
    while (count > 0) {
        if (g_buffer_used == write_buffer_bytes) {
            if (int rc = write_buffered_texts())
                return rc;
        }
        const uint32_t n = std::min(count, write_buffer_bytes - g_buffer_used);
        std::memcpy(write_buffer() + g_buffer_used, bytes, n);
        g_buffer_used += n;
        bytes += n;
        count -= n;
        message_bytes_ += n;
        text_end_ += n;
    }
    return 0;
}

int HoldingWriter::end_message(const MessageHeader &header) {
    if (!in_message_)
        return invalid_handle;
    in_message_ = false;
    if (error_ != 0)
        return error_;
    if (header.text_length() < 0 || static_cast<uint32_t>(header.text_length()) != message_bytes_)
        return invalid_data;
    if (room_for(0) == Room::messages_full)
        return invalid_data;
    MessageHeader record = header;
    record.set_text_offset(message_start_);
    pending_.push_back(record);
    return 0;
}

void HoldingWriter::cancel_message() {
    in_message_ = false;
}

int HoldingWriter::append(const MessageHeader &header, const uint8_t *text) {
    int rc = begin_message();
    if (rc != 0) {
        cancel_message();
        return rc;
    }
    if (header.text_length() > 0) {
        rc = add_text(text, static_cast<uint32_t>(header.text_length()));
        if (rc != 0) {
            cancel_message();
            return rc;
        }
    }
    return end_message(header);
}

int HoldingWriter::prepare() {
    in_message_ = false;
    if (!is_open())
        return invalid_handle;
    const int rc = error_ != 0 ? error_ : write_buffered_texts();
    if (rc != 0) {
        // Only messages whose texts are wholly written may still be counted.
        while (!pending_.empty() && static_cast<uint64_t>(pending_.back().text_offset()) +
                                            pending_.back().text_length() >
                                        written_end_)
            pending_.pop_back();
    }
    return rc;
}

int HoldingWriter::commit() {
    int rc = prepare();
    if (pending_.empty())
        return rc;
    const int before = rc;
    // Texts first, flushed: a header on disk always has its whole text.
    rc = base::file_flush(texts_);
    if (rc != 0)
        return failed(holding_text_path(), rc);
    step_reached(1);

    const uint32_t n = static_cast<uint32_t>(pending_.size());
    std::vector<uint8_t> records(n * record_bytes);
    for (uint32_t i = 0; i < n; ++i)
        std::memcpy(records.data() + i * record_bytes, pending_[i].data(), record_bytes);
    rc = write_fully_at(headers_, header_end_, records.data(), n * record_bytes);
    if (rc == 0)
        rc = base::file_flush(headers_);
    if (rc != 0)
        return failed(holding_header_path(), rc);
    step_reached(2);

    // The commit: one small write inside the file's first piece.
    BaseHeader next = base_;
    if (next.low_msg() <= 0)
        next.set_low_msg(1);
    next.set_high_msg(static_cast<uint16_t>(base_.high_msg() + n));
    rc = write_fully_at(headers_, 0, next.data(), record_bytes);
    if (rc == 0)
        rc = base::file_flush(headers_);
    if (rc != 0)
        return failed(holding_header_path(), rc);
    base_ = next;
    header_end_ += n * record_bytes;
    pending_.clear();
    step_reached(3);
    return before;
}

void HoldingWriter::discard() {
    in_message_ = false;
    pending_.clear();
}

int HoldingWriter::close() {
    discard();
    g_buffer_used = 0;
    int rc = 0;
    if (headers_ != base::no_handle) {
        const int r = base::file_close(headers_);
        if (r != 0)
            rc = failed(holding_header_path(), r);
    }
    if (texts_ != base::no_handle) {
        const int r = base::file_close(texts_);
        if (r != 0 && rc == 0)
            rc = failed(holding_text_path(), r);
    }
    headers_ = texts_ = base::no_handle;
    return rc;
}

} // namespace hostdata
