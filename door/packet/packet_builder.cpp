// The D command: the caller's new messages into a packet, archived with the conference
// configuration file and sent with the caller's protocol.
//
// Contract:
// - New messages are those numbered above the caller's last-read pointer. A scan starts at
//   pointer + 1, or at low_msg when older messages were purged below the pointer; a
//   pointer above high_msg (or with its top bit set) counts as high_msg: nothing new.
// - A scan examines every complete header from its start (also beyond high_msg), packs
//   each one that is not flagged (flag_byte1 0x20) and whose text length is 0 to 19,999,
//   and stops when the packet holds 500 messages. The pointer written back is the number
//   of the last message examined; a conference with nothing new keeps its pointer.
// - The caller's pointers change, and the user record is written, only after send_file
//   reported success. The packet file and then the archive are the work file, so every
//   end of the call removes them; the command removes them itself on every return.
// - A list entry whose message files are missing, or whose conference has no record in
//   msgboard.qbs, shows no line and keeps its pointer.
// - Every header examined shows one spinner glyph and a backspace (at most a few kilobytes
//   a scan: 500 packed messages plus those passed over). The line's carrier and the clock
//   are looked at every 1,024 headers and before every packed message.
// - A failed write to the packet file ends the call through fatal_error: a packet with a
//   hole would move the pointers past messages the caller never received.
#include "door/packet/packet_builder.h"

#include <array>
#include <cstdio>
#include <string>

#include "door/config/config_file.h"
#include "door/control/call_clock.h"
#include "door/control/door.h"
#include "door/control/file_layer.h"
#include "door/control/menu.h"
#include "door/hostdata/conference.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/packet/packet_record.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "door/transfer/transfer.h"

namespace packet {

namespace {

constexpr int16_t message_limit = 500;
constexpr uint8_t passed_over_flag = 0x20;
constexpr uint32_t line_check_every = 1024; // headers between looks at the line and clock

const char *const spinner_glyphs[8] = {"/\b", "\xC4\b", "\\\b", "\xB3\b",
                                       "/\b", "\xC4\b", "\\\b", "\xB3\b"};

void show_numbers(const char *format, int a, int b) {
    char line[48];
    std::snprintf(line, sizeof line, format, a, b);
    term::send_text(line);
}

std::string archive_name() {
    char name[24];
    std::snprintf(name, sizeof name, "OFF%03d.ZIP", control::settings().node_number);
    return name;
}

std::string packet_path_now() {
    const control::DosTime t = control::get_time();
    char name[16];
    std::snprintf(name, sizeof name, "%02d%02d%02d%02d.PKT", t.hour % 100, t.minute % 100,
                  t.second % 100, t.hundredths % 100);
    return control::join_path(control::settings().host_dir, name);
}

// The packet file, opened at its end for appending (created by the first scan).
control::FileHandle open_packet(const std::string &packet_path) {
    control::FileHandle h = control::no_handle;
    if (control::file_exists(packet_path)) {
        control::file_open(packet_path, 2, h);
        uint32_t end = 0;
        if (control::file_seek(h, 2, 0, end) != 0) {
            control::file_close(h);
            control::fatal_error("Seek Error on PKT File");
        }
    } else if (control::file_create(packet_path, 0, h) != 0) {
        control::fatal_error("Error creating PKT File");
    }
    return h;
}

// The scan of one conference's headers, from `start` on.
struct Scan {
    hostdata::ConferenceReader &reader;
    control::FileHandle packet;
    int16_t conference;
    int16_t &total;
    int found = 0;
    int to_you = 0;
    int spinner = 0;

    void turn_spinner() {
        term::send_text(spinner_glyphs[spinner]);
        spinner = (spinner + 1) & 7;
    }

    void pack(const hostdata::MessageHeader &h, const std::string &caller) {
        ++total;
        ++found;
        uint8_t *text = hostdata::text_buffer();
        const uint32_t got = reader.read_text(h.text_offset(), static_cast<uint32_t>(h.text_length()), text);
        PacketRecord rec;
        rec.copy_text_from(0, h, 0, 36);
        rec.copy_text_from(36, h, 36, 36);
        rec.copy_text_from(72, h, 72, 40);
        rec.copy_text_from(112, h, 112, 20);
        rec.set_conference(static_cast<uint16_t>(conference));
        rec.set_id_a(h.id_a());
        rec.set_id_b(h.id_b());
        rec.set_id_c(h.id_c());
        rec.set_text_length(static_cast<uint16_t>(got));
        if (control::same_text(h.to_name().c_str(), caller.c_str())) ++to_you;
        if (write_message(packet, rec, text) != 0) {
            reader.close();
            control::file_close(packet);
            control::fatal_error("Error writing PKT File");
        }
    }
};

} // namespace

int scan_conference(const std::string &packet_path, int16_t conference, int16_t &pointer,
                    int16_t limit, int16_t &total) {
    hostdata::ConferenceReader reader;
    reader.open_text(conference);
    char name[64];
    std::snprintf(name, sizeof name, "\x1b[1;37m%-39s\x1b[0m",
                  hostdata::current_conference().name().c_str());
    term::send_text(name);
    control::FileHandle packet = open_packet(packet_path);
    reader.open_headers(conference);
    hostdata::BaseHeader base;
    if (reader.read_base_header(base) != 0) {
        reader.close();
        control::file_close(packet);
        control::fatal_error("Error reading HDR File");
    }

    const uint32_t high = base.high_msg();
    uint32_t last_read = static_cast<uint16_t>(pointer);
    if (last_read > high || (last_read & 0x8000) != 0) last_read = high;
    uint32_t start = last_read + 1;
    if (base.low_msg() > 0 && static_cast<uint32_t>(base.low_msg()) > start)
        start = static_cast<uint32_t>(base.low_msg()); // purged below the pointer

    if (high == 0 || start > high) {
        reader.close();
        control::file_close(packet);
        show_numbers("%-5d      %-4d   ", high == 0 ? 0 : static_cast<int>(high),
                     high == 0 ? 0 : static_cast<int>(last_read));
        show_numbers("%-5d    %-5d\n", 0, 0);
        return 0;
    }
    show_numbers("%-5d      %-4d   ", static_cast<int>(high), static_cast<int>(last_read));
    if (reader.position_at(start) != 0) {
        reader.close();
        control::file_close(packet);
        show_numbers("%-5d    %-5d\n", 0, 0);
        return 0;
    }

    const std::string caller = hostdata::user_record().user_name();
    Scan scan{reader, packet, conference, total};
    uint32_t examined = 0;
    uint32_t last_examined = start - 1;
    hostdata::MessageHeader header;
    for (uint32_t number = start;
         reader.read_next_header(header) == hostdata::MessageHeader::size; ++number) {
        if (total >= limit) break;
        const bool packable = (header.flag_byte1() & passed_over_flag) == 0 &&
                              header.text_length() >= 0 &&
                              static_cast<uint32_t>(header.text_length()) < hostdata::text_buffer_size;
        if ((examined % line_check_every == 0 || packable) && !term::caller_present()) {
            reader.close();
            control::file_close(packet);
            return -1;
        }
        scan.turn_spinner();
        ++examined;
        if (packable) scan.pack(header, caller);
        last_examined = number;
    }
    reader.close();
    control::file_close(packet);
    pointer = static_cast<int16_t>(static_cast<uint16_t>(last_examined));
    show_numbers("%-5d    %-5d\n", scan.found, scan.to_you);
    return 0;
}

void download_packet() {
    hostdata::UserRecord &user = hostdata::user_record();
    const std::string packet_path = packet_path_now();
    control::work_file() = packet_path;

    const int count = user.conf_count();
    std::array<uint16_t, hostdata::UserRecord::max_conferences + 1> new_pointer{};
    for (int i = 1; i <= count; ++i) new_pointer[i] = user.last_read(i);

    term::clear_screen();
    term::send_text("\x1b[1mPreparing mail packet...\r\n\r\n\x1b[1;33mTotal message limit: "
                    "\x1b[1;36m500\x1b[0m\r\n\r\n");
    term::send_text("\x1b[1;37m                                          High    Last   Number   To\r\n");
    term::send_text("Conference                             Message    Read   Found    You   \r\n");
    term::send_text("\x1b[33m------------------------------------------------------------------------"
                    "\x1b[0m\r\n");

    int16_t total = 0;
    for (int i = 1; i <= count && total < message_limit; ++i) {
        const int16_t n = static_cast<int16_t>(user.conf_number(i));
        if (!control::file_exists(hostdata::header_path(n)) ||
            !control::file_exists(hostdata::text_path(n)))
            continue;
        if (!hostdata::load_conference(n)) continue; // no record in msgboard.qbs
        int16_t p = static_cast<int16_t>(user.last_read(i));
        if (scan_conference(packet_path, n, p, message_limit, total) != 0) {
            control::file_delete(packet_path);
            control::work_file().clear();
            return;
        }
        new_pointer[i] = static_cast<uint16_t>(p);
    }
    term::send_text("\r\n\r\n");

    if (total < 1) {
        term::send_text("\x1b[0;1;31mNO \x1b[0;32mMessages were Packed.\x1b[0m\r\n");
        control::file_delete(packet_path);
        control::work_file().clear();
        term::press_return();
        return;
    }
    char line[80];
    std::snprintf(line, sizeof line, "\x1b[1;33mTotal messages found: \x1b[1;36m%d\r\n\r\n", total);
    term::send_text(line);
    term::send_text("\x1b[1;37mWould you like to receive this packet.\r\n");
    term::send_text("[\x1b[33mY\x1b[37m]es, [\x1b[33mN\x1b[37m]o, [\x1b[33mG\x1b[37m]oodbye when done? "
                    "\x1b[0m");
    char answer[81] = {};
    term::input_line(answer, "YNG", 2, 0, 1, 1, 0);
    term::send_text("\r\n\r\n");
    char choice = answer[0];
    if (choice >= 'a' && choice <= 'z') choice = static_cast<char>(choice - 32);
    if (choice == 'N') {
        control::file_delete(packet_path);
        control::work_file().clear();
        term::clear_screen();
        return;
    }
    const bool goodbye = choice == 'G';

    term::send_text("\x1b[0;33mPacking JUX packet with \x1b[1;37mPKZIP . . .\x1b[0m");
    const std::string archive = archive_name();
    control::file_delete(archive);
    char command[48];
    std::snprintf(command, sizeof command, "pkzip -m -ex %s ", archive.c_str());
    term::drain_output();
    term::release_port();
    transfer::run_command(0, command + transfer::command_word(packet_path));
    // pkzip -m took the packet on success; what a failed archiver left must not stay.
    if (control::file_exists(packet_path)) control::file_delete(packet_path);
    config::add_config_to_packet();
    control::work_file() = archive;
    term::reopen_port();
    term::send_text("\r\n");

    if (transfer::send_file(archive) == 1) {
        term::send_text("\a\x1b[0;32mTransfer \x1b[1;37msuccessful\x1b[0;32m, updating high message "
                        "numbers.\x1b[0m");
        for (int i = 1; i <= count; ++i) user.set_last_read(i, new_pointer[i]);
        hostdata::save_user_record();
        if (goodbye) control::hang_up(); // the exit path deletes the archive
    }
    control::file_delete(archive);
    control::work_file().clear();
}

} // namespace packet
