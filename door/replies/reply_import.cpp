// Reply import: one reply file (PacketRecord + text, message after message) into the
// holding files HDRH.SYS and TXTH.SYS (the contract is in replies.h).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/file_layer.h"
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
    explicit ReplyReader(base::FileHandle h) : h_(h) {
        uint32_t end = 0;
        error_ = base::file_seek(h_, 2, 0, end);
        uint32_t start = 0;
        if (error_ == 0)
            error_ = base::file_seek(h_, 0, 0, start);
        size_bytes_ = error_ == 0 ? end : 0;
    }
    // Bytes from the reading position to the end of the file.
    uint32_t left() const { return size_bytes_ - pos_; }
    // The DOS result of the first failed read or seek; 0 while none failed. After one,
    // read() gives nothing more.
    int error() const { return error_; }

    // Copies up to `count` bytes to `out`; fewer only at the end of the file (or on a read
    // error, which ends the reading there).
    uint32_t read(uint8_t *out, uint32_t count) {
        uint32_t done = 0;
        while (done < count) {
            if (used_ == filled_ && !refill())
                break;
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
            const int rc = base::file_seek(h_, 1, static_cast<int32_t>(count - buffered), at);
            if (rc != 0 && error_ == 0)
                error_ = rc;
            used_ = filled_ = 0;
        }
        pos_ += count;
    }

  private:
    bool refill() {
        used_ = filled_ = 0;
        if (error_ != 0 || pos_ >= size_bytes_)
            return false;
        uint32_t got = 0;
        const int rc =
            base::file_read(h_, static_cast<uint32_t>(block_.size()), block_.data(), got);
        if (rc != 0) {
            error_ = rc; // what came before the error is not trusted either
            return false;
        }
        filled_ = got;
        return got > 0;
    }

    base::FileHandle h_;
    uint32_t size_bytes_ = 0;
    uint32_t pos_ = 0; // logical reading position in the file
    uint32_t used_ = 0, filled_ = 0;
    int error_ = 0;
    static std::array<uint8_t, 32768> block_;
};

std::array<uint8_t, 32768> ReplyReader::block_;

// The conference records one reply file names, read from msgboard.qbs once per file: a
// reply file names few conferences, many times each.
class ConferenceCache {
  public:
    // The record of `number`, or nullptr when the table has none or cannot be read
    // (`error` then holds the DOS result, and nothing is kept of the try).
    const hostdata::ConferenceRecord *find(uint16_t number, int &error) {
        Entry &e = entries_[number % entries_.size()];
        error = 0;
        if (!e.valid || e.number != number) {
            e.known = hostdata::load_conference(static_cast<int16_t>(number), error);
            e.valid = error == 0;
            e.number = number;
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
    if (conf.write_level() > user.security_level())
        return false;
    return (conf.write_flags() & user.access_flags()) == conf.write_flags();
}

constexpr int cut_short = -1; // the reply file ended early after all (no DOS error)

// Adds one message whose `length` text bytes stand at the reader's position to the
// writer's group, through the text buffer: whole when it fits, else in pieces. 0 added;
// cut_short when the file came up short after all without an error; else the DOS result
// of the failed read (reader.error()) or write (the writer's). The header is never kept
// unless the whole text was given.
int enter_message(ReplyReader &reader, hostdata::HoldingWriter &writer,
                  const hostdata::MessageHeader &header, uint32_t length) {
    uint8_t *buffer = hostdata::text_buffer();
    if (length < hostdata::text_buffer_size) {
        if (reader.read(buffer, length) != length)
            return reader.error() ? reader.error() : cut_short;
        return writer.append(header, buffer);
    }
    int rc = writer.begin_message();
    uint32_t done = 0;
    while (rc == 0 && done < length) {
        const uint32_t got =
            reader.read(buffer, std::min(length - done, hostdata::text_buffer_size));
        if (got == 0)
            break;
        rc = writer.add_text(buffer, got);
        done += got;
    }
    if (rc != 0 || done != length) {
        writer.cancel_message();
        if (rc != 0)
            return rc;
        return reader.error() ? reader.error() : cut_short;
    }
    return writer.end_message(header);
}

std::vector<Identity> identities_of(const std::vector<hostdata::MessageHeader> &headers) {
    std::vector<Identity> ids;
    ids.reserve(headers.size());
    for (const hostdata::MessageHeader &h : headers)
        ids.push_back({h.id_a(), h.id_b(), h.id_c()});
    return ids;
}

uint64_t key_of(uint16_t a, uint16_t b, uint16_t c) {
    return static_cast<uint64_t>(a) | static_cast<uint64_t>(b) << 16 |
           static_cast<uint64_t>(c) << 32;
}

// Puts the group into the holding files and the table (dup_table.cpp gives the order),
// releasing the holding files before the table's record. `entered` gets the size of the
// group that counted. 0, or the DOS result of the failure (the stderr line is written).
int enter_group(hostdata::HoldingWriter &writer, int &entered) {
    entered = 0;
    int rc = writer.prepare();
    int first_failure = rc;
    if (rc != 0)
        base::report_file_error("cannot write", writer.failed_path(), rc);
    const std::vector<Identity> ids = identities_of(writer.pending());
    if (ids.empty()) {
        writer.close();
        return first_failure;
    }
    rc = note_group(static_cast<uint16_t>(writer.first_number()), ids);
    if (rc != 0) {
        writer.discard();
        writer.close();
        return rc;
    }
    rc = writer.commit();
    const int closed = writer.close();
    if (rc != 0) {
        // Whether the base header got there is for the next load to tell (the intent).
        base::report_file_error("cannot write", writer.failed_path(), rc);
        return rc;
    }
    rc = record_group(ids);
    if (rc != 0)
        return rc;
    entered = static_cast<int>(ids.size());
    if (first_failure == 0 && closed != 0) {
        base::report_file_error("cannot close", writer.failed_path(), closed);
        first_failure = closed;
    }
    return first_failure;
}

} // namespace

const char full_line[] =
    "\r\nThe holding files are full: import stopped. The rest stays for your next upload.\r\n";
const char limit_line[] =
    "\r\nThis reply packet holds more than 2,000 messages; the rest was not imported.\r\n";

int process_reply_file(const std::string &path) {
    base::FileHandle reply = base::no_handle;
    base::file_open(path, 0, reply);
    ReplyReader reader(reply);

    // The caller's lines wait here while the holding files are held.
    std::string shown;
    hostdata::HoldingWriter writer;
    auto finish = [&](int rc) {
        base::file_close(reply); // read-only: a failed close loses nothing
        writer.close();
        if (!shown.empty())
            term::send_text(shown.c_str());
        return rc;
    };
    if (int rc = writer.open()) {
        base::report_file_error("cannot write", writer.failed_path(), rc);
        return finish(rc);
    }

    const hostdata::UserRecord &user = hostdata::user_record();
    const int limit = reply_limit();
    int &handled = upload_handled();
    ConferenceCache conferences;
    std::unordered_set<uint64_t> in_group; // identities the group holds already
    int refused = 0, duplicates = 0;
    bool was_cut_short = false, past_limit = false;
    hostdata::HoldingWriter::Room room = hostdata::HoldingWriter::Room::fits;
    int failure = 0;
    std::string failed_file, failed_what;
    hostdata::PacketRecord rec;
    while (reader.read(rec.data(), rec.size) == rec.size) {
        if (handled >= limit) {
            past_limit = true;
            break;
        }
        hostdata::MessageHeader header; // every byte not set below stays 0
        hostdata::copy_name_block(header, rec);
        header.set_from_name(user.user_name()); // all 36 bytes: nothing of the record's stays
        header.set_conference(rec.conference());

        int rc = 0;
        const hostdata::ConferenceRecord *conf = conferences.find(rec.conference(), rc);
        // A table that cannot be read decides nothing: no message is refused on it.
        if (rc != 0) {
            failure = rc;
            failed_what = "cannot read";
            failed_file = base::join_path(base::settings().host_dir, "msgboard.qbs");
            break;
        }
        if (conf && (conf->kind() == 2 || conf->kind() == 4)) {
            header.set_flag_byte1(static_cast<uint8_t>(header.flag_byte1() | 0x40));
            header.set_flag_byte2(static_cast<uint8_t>(header.flag_byte2() | 0x04));
        }
        // text_offset: the writer puts in where its text goes.
        header.set_id_a(rec.id_a());
        header.set_id_b(rec.id_b());
        header.set_id_c(rec.id_c());
        const uint32_t length = rec.text_length();
        header.set_text_length(static_cast<int32_t>(length));

        // A text the file does not hold whole is never entered, and nothing follows it.
        if (reader.left() < length) {
            shown += cut_short_line;
            was_cut_short = true;
            break;
        }
        // No record for the conference: no right to decide access from.
        if (!conf || !may_write(*conf)) {
            shown += no_access_line;
            ++refused;
            ++handled;
            reader.skip(length);
            continue;
        }
        const uint64_t key = key_of(rec.id_a(), rec.id_b(), rec.id_c());
        if (!is_new_message(rec.id_a(), rec.id_b(), rec.id_c()) || in_group.count(key)) {
            shown += duplicate_line;
            ++duplicates;
            ++handled;
            reader.skip(length);
            continue;
        }
        room = writer.room_for(length);
        if (room != hostdata::HoldingWriter::Room::fits)
            break;
        rc = enter_message(reader, writer, header, length);
        if (rc == cut_short) {
            shown += cut_short_line;
            was_cut_short = true;
            break;
        }
        if (rc != 0) {
            failure = rc;
            if (reader.error()) {
                failed_what = "cannot read";
                failed_file = path;
            }
            break;
        }
        shown += "Importing To " + conf->name() + "\n";
        in_group.insert(key);
        ++handled;
    }
    if (failure == 0 && reader.error()) {
        failure = reader.error();
        failed_what = "cannot read";
        failed_file = path;
    }
    if (failure != 0 && !failed_what.empty())
        base::report_file_error(failed_what.c_str(), failed_file, failure);

    // What was added counts even when the file stops here: the rest stays for later.
    int entered = 0;
    const int rc = enter_group(writer, entered);
    if (failure == 0)
        failure = rc;
    if (failure != 0)
        return finish(failure);
    if (room != hostdata::HoldingWriter::Room::fits) {
        base::report_error(room == hostdata::HoldingWriter::Room::messages_full
                               ? "the holding files are full: " + hostdata::holding_header_path() +
                                     " counts 65,535 messages, the most high_msg holds; " + path +
                                     " stays"
                               : "the holding files are full: " + hostdata::holding_text_path() +
                                     " would pass 2,147,483,647 bytes; " + path + " stays");
        return finish(holding_full);
    }

    // Every message is entered and recorded: a file that cannot go comes again with the
    // next upload and is skipped message by message.
    if (int d = base::file_delete(path))
        base::report_file_error("cannot delete", path, d);
    const std::size_t slash = path.rfind('/');
    base::call_log::event("upload: " + path.substr(slash == std::string::npos ? 0 : slash + 1) +
                          ": " + std::to_string(entered) + " entered, " + std::to_string(refused) +
                          " refused for access, " + std::to_string(duplicates) + " duplicates" +
                          (was_cut_short ? ", cut short" : "") +
                          (past_limit ? ", past the limit" : ""));
    if (past_limit) {
        base::report_error(path + " holds more messages than one upload handles (" +
                           std::to_string(limit) +
                           ", JUX_REPLY_LIMIT); the rest was not imported and the file is removed");
        return finish(over_limit);
    }
    return finish(0);
}

int import_reply_directory(const std::string &directory) {
    int rc = load_dup_table();
    if (rc == 0) {
        std::vector<std::string> names;
        rc = base::file_find(base::join_path(directory, "*.JUX"), names);
        if (rc != 0)
            base::report_file_error("cannot list", directory, rc);
        for (std::size_t i = 0; rc == 0 && i < names.size(); ++i)
            rc = process_reply_file(base::join_path(directory, names[i]));
        const int closed = save_dup_table();
        if (rc == 0)
            rc = closed;
    }
    if (rc == holding_full)
        term::send_text(full_line);
    else if (rc == over_limit)
        term::send_text(limit_line);
    else if (rc != 0)
        term::send_text(stopped_line);
    return rc;
}

} // namespace replies
