// Reply import: one reply file (PacketRecord + text, message after message) into the
// holding files HDRH.SYS and TXTH.SYS.
//
// Contract of process_reply_file(path):
// - Every message is shown one line: the access line, the duplicate line, the cut-short
//   line or "Importing To <conference>\n". A message is entered only when its conference
//   has a record, the caller may write there, its identity is new on this node and its
//   whole text is in the file.
// - The sender is always the caller's own user name, whatever the record says.
// - Texts of any length (up to 65,535 bytes) are entered whole; one that does not fit the
//   text buffer is copied through it in pieces.
// - The file is read to its end (or to a remainder shorter than a record), the holding
//   files are closed, the duplicate table is saved and only then is the file deleted, so
//   an upload cut short afterwards cannot post the same messages twice.
// The reply file is the caller's: every byte of it is untrusted; nothing in it can make
// the import read or write outside the reply file, the holding files and the table.
#include <cstdio>
#include <string>

#include "door/control/file_layer.h"
#include "door/hostdata/conference.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/packet/packet_record.h"
#include "door/replies/replies.h"
#include "door/term/output.h"

namespace replies {

namespace {

const char no_access_line[] = "Skipping, you don't have access to enter NEW messages.\r\n";
const char duplicate_line[] = "Msg already imported, SKIPPING. Please delete OLD MESSAGES.JUX!\r\n";
const char cut_short_line[] = "Message cut short by the end of the reply file, SKIPPING.\r\n";

// Bytes from the current position of `h` to the end of its file.
uint32_t bytes_left(control::FileHandle h) {
    uint32_t here = 0, end = 0;
    control::file_seek(h, 1, 0, here);
    control::file_seek(h, 2, 0, end);
    control::file_seek(h, 0, static_cast<int32_t>(here), here);
    return end > here ? end - here : 0;
}

bool may_write(const hostdata::ConferenceRecord &conf) {
    const hostdata::UserRecord &user = hostdata::user_record();
    if (conf.write_level() > user.security_level()) return false;
    return (conf.write_flags() & user.access_flags()) == conf.write_flags();
}

void show_importing(const hostdata::ConferenceRecord &conf) {
    std::string line = "Importing To " + conf.name() + "\n";
    term::send_text(line.c_str());
}

// Copies `length` text bytes that stand at the reply file's position into TXTH.SYS,
// through the text buffer, and appends the header. False when the file came up short
// (nothing but orphan text bytes is then written).
bool enter_in_pieces(control::FileHandle reply, hostdata::HoldingWriter &writer,
                     const hostdata::MessageHeader &header, uint32_t length) {
    uint8_t *buffer = hostdata::text_buffer();
    writer.begin_message();
    uint32_t done = 0;
    while (done < length) {
        const uint32_t want = length - done;
        const uint32_t got = packet::read_text_piece(reply, buffer, want);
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

    hostdata::HoldingWriter writer;
    writer.open();

    const hostdata::UserRecord &user = hostdata::user_record();
    uint8_t *buffer = hostdata::text_buffer();
    packet::PacketRecord rec;
    for (;;) {
        uint32_t text_read = 0;
        const packet::MessageRead got =
            packet::read_message(reply, rec, buffer, hostdata::text_buffer_size, text_read);
        if (got == packet::MessageRead::end) break;

        hostdata::MessageHeader header; // every byte not set below stays 0
        header.set_text(0, 36, user.user_name());
        header.copy_text_from(36, rec, 36, 36);
        header.copy_text_from(72, rec, 72, 40);
        header.copy_text_from(112, rec, 112, 20);
        header.set_conference(rec.conference());

        hostdata::ConferenceRecord &conf = hostdata::current_conference();
        const bool known = hostdata::load_conference(static_cast<int16_t>(rec.conference()));
        if (known && (conf.kind() == 2 || conf.kind() == 4)) {
            header.set_flag_byte1(static_cast<uint8_t>(header.flag_byte1() | 0x40));
            header.set_flag_byte2(static_cast<uint8_t>(header.flag_byte2() | 0x04));
        }
        header.set_text_offset(writer.next_text_offset());
        header.set_id_a(rec.id_a());
        header.set_id_b(rec.id_b());
        header.set_id_c(rec.id_c());
        const uint32_t length = rec.text_length();
        header.set_text_length(static_cast<int32_t>(length));

        // A text the file does not hold whole is never entered, and nothing follows it.
        const bool whole = got == packet::MessageRead::long_text ? bytes_left(reply) >= length
                                                                  : got == packet::MessageRead::message;
        if (!whole) {
            term::send_text(cut_short_line);
            break;
        }
        // A refused long text is skipped without reading it.
        auto skip_long_text = [&] {
            if (got == packet::MessageRead::long_text) {
                uint32_t pos = 0;
                control::file_seek(reply, 1, static_cast<int32_t>(length), pos);
            }
        };

        // No record for the conference: no right to decide access from.
        if (!known || !may_write(conf)) {
            term::send_text(no_access_line);
            skip_long_text();
            continue;
        }
        if (!is_new_message(rec.id_a(), rec.id_b(), rec.id_c())) {
            term::send_text(duplicate_line);
            skip_long_text();
            continue;
        }

        show_importing(conf);
        if (got == packet::MessageRead::message) {
            writer.append(header, buffer);
        } else if (!enter_in_pieces(reply, writer, header, length)) {
            break; // the file ended after all: nothing further to read
        }
    }

    control::file_close(reply);
    writer.close();
    save_dup_table();
    control::file_delete(path);
}

} // namespace replies
