// Reply import: one reply file (PacketRecord + text, message after message) into the
// holding files HDRH.SYS and TXTH.SYS (the contract is in replies.h).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "door/control/file_layer.h"
#include "door/hostdata/conference.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"
#include "door/replies/replies.h"
#include "door/term/output.h"

namespace replies {

namespace {

const char no_access_line[] = "Skipping, you don't have access to enter NEW messages.\r\n";
const char duplicate_line[] = "Msg already imported, SKIPPING. Please delete OLD MESSAGES.JUX!\r\n";
const char cut_short_line[] = "Message cut short by the end of the reply file, SKIPPING.\r\n";

// Reads the reply file through one block buffer: a reply holds hundreds of small
// messages, and a read per record and per text would cost more than the copying.
class ReplyReader {
public:
    explicit ReplyReader(control::FileHandle h) : h_(h) {
        uint32_t end = 0;
        control::file_seek(h_, 2, 0, end);
        uint32_t start = 0;
        control::file_seek(h_, 0, 0, start);
        size_bytes_ = end;
    }
    // Bytes from the reading position to the end of the file.
    uint32_t left() const { return size_bytes_ - pos_; }

    // Copies up to `count` bytes to `out`; fewer only at the end of the file (or on a read
    // error, which ends the reading there).
    uint32_t read(uint8_t *out, uint32_t count) {
        uint32_t done = 0;
        while (done < count) {
            if (used_ == filled_ && !refill()) break;
            const uint32_t n = std::min(count - done, filled_ - used_);
            std::memcpy(out + done, block_.data() + used_, n);
            used_ += n;
            done += n;
        }
        pos_ += done;
        return done;
    }

    // Moves past `count` bytes without reading them; count <= left().
    void skip(uint32_t count) {
        const uint32_t buffered = filled_ - used_;
        if (count <= buffered) {
            used_ += count;
        } else {
            uint32_t at = 0;
            control::file_seek(h_, 1, static_cast<int32_t>(count - buffered), at);
            used_ = filled_ = 0;
        }
        pos_ += count;
    }

private:
    bool refill() {
        used_ = filled_ = 0;
        if (failed_ || pos_ >= size_bytes_) return false;
        uint32_t got = 0;
        if (control::file_read(h_, static_cast<uint32_t>(block_.size()), block_.data(), got) != 0) failed_ = true;
        filled_ = got;
        return got > 0;
    }

    control::FileHandle h_;
    uint32_t size_bytes_ = 0;
    uint32_t pos_ = 0; // logical reading position in the file
    uint32_t used_ = 0, filled_ = 0;
    bool failed_ = false;
    static std::array<uint8_t, 32768> block_;
};

std::array<uint8_t, 32768> ReplyReader::block_;

// The conference records one reply file names, read from msgboard.qbs once per file: a
// reply file names few conferences, many times each.
class ConferenceCache {
public:
    // The record of `number`, or nullptr when the table has none.
    const hostdata::ConferenceRecord *find(uint16_t number) {
        Entry &e = entries_[number % entries_.size()];
        if (!e.valid || e.number != number) {
            e.valid = true;
            e.number = number;
            e.known = hostdata::load_conference(static_cast<int16_t>(number));
            e.record = hostdata::current_conference();
        }
        return e.known ? &e.record : nullptr;
    }

private:
    struct Entry {
        bool valid = false, known = false;
        uint16_t number = 0;
        hostdata::ConferenceRecord record;
    };
    std::array<Entry, 16> entries_;
};

bool may_write(const hostdata::ConferenceRecord &conf) {
    const hostdata::UserRecord &user = hostdata::user_record();
    if (conf.write_level() > user.security_level()) return false;
    return (conf.write_flags() & user.access_flags()) == conf.write_flags();
}

void show_importing(const hostdata::ConferenceRecord &conf) {
    std::string line = "Importing To " + conf.name() + "\n";
    term::send_text(line.c_str());
}

// Enters one message whose `length` text bytes stand at the reader's position, through
// the text buffer: whole when it fits, else in pieces. False when the file came up short
// after all (only a read error does that); the header is then never written.
bool enter_message(ReplyReader &reader, hostdata::HoldingWriter &writer,
                   const hostdata::MessageHeader &header, uint32_t length) {
    uint8_t *buffer = hostdata::text_buffer();
    if (length < hostdata::text_buffer_size) {
        if (reader.read(buffer, length) != length) return false;
        writer.append(header, buffer);
        return true;
    }
    writer.begin_message();
    uint32_t done = 0;
    while (done < length) {
        const uint32_t got = reader.read(buffer, std::min(length - done, hostdata::text_buffer_size));
        if (got == 0) break;
        writer.add_text(buffer, got);
        done += got;
    }
    if (done != length) {
        writer.cancel_message();
        return false;
    }
    writer.end_message(header);
    return true;
}

} // namespace

void process_reply_file(const std::string &path) {
    control::FileHandle reply = control::no_handle;
    control::file_open(path, 0, reply);
    ReplyReader reader(reply);

    hostdata::HoldingWriter writer;
    writer.open();

    const hostdata::UserRecord &user = hostdata::user_record();
    ConferenceCache conferences;
    hostdata::PacketRecord rec;
    while (reader.read(rec.data(), rec.size) == rec.size) {
        hostdata::MessageHeader header; // every byte not set below stays 0
        hostdata::copy_name_block(header, rec);
        header.set_from_name(user.user_name()); // all 36 bytes: nothing of the record's stays
        header.set_conference(rec.conference());

        const hostdata::ConferenceRecord *conf = conferences.find(rec.conference());
        if (conf && (conf->kind() == 2 || conf->kind() == 4)) {
            header.set_flag_byte1(static_cast<uint8_t>(header.flag_byte1() | 0x40));
            header.set_flag_byte2(static_cast<uint8_t>(header.flag_byte2() | 0x04));
        }
        // text_offset: the writer puts in the end of TXTH.SYS when it appends.
        header.set_id_a(rec.id_a());
        header.set_id_b(rec.id_b());
        header.set_id_c(rec.id_c());
        const uint32_t length = rec.text_length();
        header.set_text_length(static_cast<int32_t>(length));

        // A text the file does not hold whole is never entered, and nothing follows it.
        if (reader.left() < length) {
            term::send_text(cut_short_line);
            break;
        }
        // No record for the conference: no right to decide access from.
        if (!conf || !may_write(*conf)) {
            term::send_text(no_access_line);
            reader.skip(length);
            continue;
        }
        if (!record_if_new(rec.id_a(), rec.id_b(), rec.id_c())) {
            term::send_text(duplicate_line);
            reader.skip(length);
            continue;
        }
        show_importing(*conf);
        if (!enter_message(reader, writer, header, length)) break;
    }

    control::file_close(reply);
    writer.close();
    save_dup_table();
    control::file_delete(path);
}

} // namespace replies
