// The D command (the contract is in packet_builder.h).
#include "door/packet/packet_builder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/base/work_file.h"
#include "door/config/config_file.h"
#include "door/hostdata/conference.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/record_io.h"
#include "door/packet/packet_record.h"
#include "door/term/call_end.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "door/transfer/run_command.h"
#include "door/transfer/send_file.h"
#include "platform/dos/errors.h"

namespace packet {

namespace {

constexpr int16_t message_limit = 500;
constexpr uint8_t passed_over_flag = 0x20;
constexpr uint32_t line_check_every = 4096; // headers between looks at the line and clock

// The spinner: one glyph and a backspace per header examined, turning through eight
// states (the four glyphs twice).
constexpr char spinner_turn[] = "/\b\xC4\b\\\b\xB3\b";
constexpr std::size_t spun_limit = 512; // spinner bytes gathered into one text

// The spinner's bytes from state 0 on, long enough for a whole text from any state.
struct SpinnerBytes {
    char bytes[spun_limit + 16] = {};
    constexpr SpinnerBytes() {
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = spinner_turn[i % 8];
    }
};
constexpr SpinnerBytes spinner_bytes{};

void show_numbers(const char *format, int a, int b) {
    char line[48];
    std::snprintf(line, sizeof line, format, a, b);
    term::send_text(line);
}

std::string archive_name() {
    char name[24];
    std::snprintf(name, sizeof name, "OFF%03d.ZIP", base::settings().node_number);
    return name;
}

// The packet file, new and held, named after the time of day: a name another node's
// packet already has is never appended to.
std::string create_packet() {
    std::string path;
    base::FileHandle h = base::no_handle;
    if (base::file_create_work_named(base::settings().host_dir, "PKT", path, h) != 0)
        term::fatal_error("Error creating PKT File");
    base::file_close(h);
    return path;
}

// The packet file, opened at its end for appending (made before the first scan).
base::FileHandle open_packet(const std::string &packet_path) {
    base::FileHandle h = base::no_handle;
    const int there = base::file_look_up(packet_path);
    if (there != 0 && there != dos::error::file_not_found) {
        // Made anew, it would lose what the earlier conferences put in it.
        base::report_file_error("cannot look up", packet_path, there);
        term::fatal_error("Seek Error on PKT File");
    }
    if (there == 0) {
        base::file_open(packet_path, 2, h);
        uint32_t end = 0;
        if (base::file_seek(h, 2, 0, end) != 0) {
            base::file_close(h);
            term::fatal_error("Seek Error on PKT File");
        }
    } else if (base::file_create_work(packet_path, h) != 0) { // held while it lives
        term::fatal_error("Error creating PKT File");
    }
    return h;
}

// The scan of one conference's headers, from `start` on.
struct Scan {
    hostdata::ConferenceReader &reader;
    base::FileHandle packet;
    int16_t conference;
    int16_t &total;
    int found = 0;
    int to_you = 0;
    int spinner = 0;
    // The spinner's glyphs not yet shown: they go out as one text per few hundred headers
    // (the same bytes, fewer trips through the terminal), and always before anything else
    // the scan shows.
    char spun[spun_limit + 1] = {};
    std::size_t spun_bytes = 0;

    // One turn per header examined.
    void turn_spinner(uint32_t turns) {
        while (turns > 0) {
            const auto now =
                static_cast<uint32_t>(std::min<std::size_t>(turns, (spun_limit - spun_bytes) / 2));
            std::memcpy(spun + spun_bytes, spinner_bytes.bytes + 2 * spinner, 2 * now);
            spun_bytes += 2 * now;
            spinner = static_cast<int>((static_cast<uint32_t>(spinner) + now) & 7);
            turns -= now;
            if (spun_bytes == spun_limit)
                show_spinner();
        }
    }
    void show_spinner() {
        if (spun_bytes == 0)
            return;
        spun[spun_bytes] = 0;
        term::send_text(spun);
        spun_bytes = 0;
    }
    ~Scan() { show_spinner(); }

    void pack(const hostdata::MessageHeader &h, const std::string &caller) {
        ++total;
        ++found;
        uint8_t *text = hostdata::text_buffer();
        int read_result = 0;
        const uint32_t got = reader.read_text(
            h.text_offset(), static_cast<uint32_t>(h.text_length()), text, &read_result);
        if (read_result != 0) {
            base::report_file_error("cannot read", hostdata::text_path(conference), read_result);
            reader.close();
            base::file_close(packet);
            term::fatal_error("Error reading TXT File");
        }
        PacketRecord rec;
        hostdata::copy_name_block(rec, h);
        rec.set_conference(static_cast<uint16_t>(conference));
        rec.set_id_a(h.id_a());
        rec.set_id_b(h.id_b());
        rec.set_id_c(h.id_c());
        rec.set_text_length(static_cast<uint16_t>(got));
        if (base::same_text(h.to_name().c_str(), caller.c_str()))
            ++to_you;
        if (write_message(packet, rec, text) != 0) {
            reader.close();
            base::file_close(packet);
            term::fatal_error("Error writing PKT File");
        }
    }
};

// Closes the scan's message files and the packet file on every way out of a scan (by
// hand only before fatal_error, which never returns).
struct ScanFiles {
    hostdata::ConferenceReader &reader;
    base::FileHandle packet;
    ~ScanFiles() { close(); }
    void close() {
        reader.close();
        if (packet != base::no_handle)
            base::file_close(packet);
        packet = base::no_handle;
    }
};

// A header file that cannot be read, at its start or part-way through a scan, ends the
// call: a scan cut short would pass for all the conference's new mail.
[[noreturn]] void header_read_failed(ScanFiles &files, int16_t conference, int dos_result) {
    base::report_file_error("cannot read", hostdata::header_path(conference), dos_result);
    files.close();
    term::fatal_error("Error reading HDR File");
}

// A conference's message file that cannot be looked up, or is no regular file, ends the
// call: left out, the conference would pass for one without new mail.
[[noreturn]] void message_files_unknown(const std::string &path, int dos_result,
                                        const char *shown) {
    base::report_file_error("cannot look up", path, dos_result);
    term::fatal_error(shown);
}

uint32_t le16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return le16(p) | le16(p + 2) << 16;
}

// True when the ZIP archive's central directory lists `name` with `size_bytes` bytes
// uncompressed. Only the directory is read: the archiver's work is trusted no further
// than the list of what it stored.
bool archive_lists(const std::string &archive, const std::string &name, uint32_t size_bytes) {
    constexpr uint32_t end_record = 22; // end of central directory, without comment
    constexpr uint32_t longest_comment = 65535;
    constexpr uint32_t entry_record = 46; // central directory entry, before its name
    uint32_t archive_bytes = 0;
    if (const int rc = base::file_size(archive, archive_bytes)) {
        if (rc != dos::error::file_not_found)
            base::report_file_error("cannot look up", archive, rc);
        return false;
    }
    if (archive_bytes < end_record)
        return false;
    base::FileHandle h = base::no_handle;
    base::file_open(archive, 0, h);
    const uint32_t tail_bytes = std::min(archive_bytes, end_record + longest_comment);
    std::vector<uint8_t> tail(tail_bytes);
    uint32_t position = 0;
    int rc = base::file_seek(h, 0, static_cast<int32_t>(archive_bytes - tail_bytes), position);
    if (rc == 0 && hostdata::read_fully(h, tail.data(), tail_bytes, &rc) != tail_bytes)
        rc = -1;
    bool found = false;
    for (uint32_t at = tail_bytes - end_record + 1; rc == 0 && at-- > 0;) {
        const uint8_t *e = tail.data() + at;
        if (e[0] != 'P' || e[1] != 'K' || e[2] != 5 || e[3] != 6)
            continue;
        const uint32_t entries = le16(e + 10), dir_bytes = le32(e + 12), dir_offset = le32(e + 16);
        if (dir_offset > archive_bytes || dir_bytes > archive_bytes - dir_offset)
            break;
        std::vector<uint8_t> dir(dir_bytes);
        if (base::file_seek(h, 0, static_cast<int32_t>(dir_offset), position) != 0 ||
            hostdata::read_fully(h, dir.data(), dir_bytes) != dir_bytes)
            break;
        uint32_t p = 0;
        for (uint32_t k = 0; k < entries && dir_bytes - p >= entry_record; ++k) {
            const uint8_t *c = dir.data() + p;
            if (c[0] != 'P' || c[1] != 'K' || c[2] != 1 || c[3] != 2)
                break;
            const uint32_t name_bytes = le16(c + 28);
            if (name_bytes > dir_bytes - p - entry_record)
                break;
            const std::string entry(reinterpret_cast<const char *>(c + entry_record), name_bytes);
            if (entry == name && le32(c + 24) == size_bytes)
                found = true;
            p += entry_record + name_bytes + le16(c + 30) + le16(c + 32);
            if (p > dir_bytes)
                break;
        }
        break; // the last end record is the archive's own
    }
    base::file_close(h);
    return found;
}

std::string bare_name(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The download's work file: first the packet, then the archive it went into. Whatever it
// is at the time goes, and is no longer the work file, on every way out of the command;
// a call that ends meanwhile leaves it to the exit path, which removes the work file.
class WorkFileGuard {
  public:
    explicit WorkFileGuard(const std::string &path) : path_(path) { base::work_file() = path_; }
    ~WorkFileGuard() {
        base::file_delete(path_);
        base::work_file().clear();
    }
    WorkFileGuard(const WorkFileGuard &) = delete;
    WorkFileGuard &operator=(const WorkFileGuard &) = delete;

    // The packet went into `archive`: it is the work file from now on.
    void pass_to(const std::string &archive) {
        path_ = archive;
        base::work_file() = path_;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// What a scan of the caller's list found: the messages packed, and the pointer of each
// list entry (from 1) once the packet is sent.
struct ScanResult {
    bool caller_gone = false;
    int entries = 0;
    int16_t total = 0;
    std::array<uint16_t, hostdata::UserRecord::max_conferences + 1> pointer{};
};

// Scan: the new messages of every conference of the caller's list into the packet file,
// a row each, until the packet holds message_limit messages.
ScanResult scan_conferences(const std::string &packet_path) {
    const hostdata::UserRecord &user = hostdata::user_record();
    const int count = user.conf_count();
    ScanResult result;
    result.entries = count;
    for (int i = 1; i <= count; ++i)
        result.pointer[i] = user.last_read(i);

    term::clear_screen();
    term::send_text("\x1b[1mPreparing mail packet...\r\n\r\n\x1b[1;33mTotal message limit: "
                    "\x1b[1;36m500\x1b[0m\r\n\r\n");
    term::send_text(
        "\x1b[1;37m                                          High    Last   Number   To\r\n");
    term::send_text("Conference                             Message    Read   Found    You   \r\n");
    term::send_text(
        "\x1b[33m------------------------------------------------------------------------"
        "\x1b[0m\r\n");

    int16_t &total = result.total;
    for (int i = 1; i <= count && total < message_limit; ++i) {
        const int16_t n = static_cast<int16_t>(user.conf_number(i));
        const int headers = base::file_look_up(hostdata::header_path(n));
        const int texts = headers == 0 ? base::file_look_up(hostdata::text_path(n)) : 0;
        if (headers != 0 && headers != dos::error::file_not_found)
            message_files_unknown(hostdata::header_path(n), headers, "Error reading HDR File");
        if (texts != 0 && texts != dos::error::file_not_found)
            message_files_unknown(hostdata::text_path(n), texts, "Error reading TXT File");
        if (headers == dos::error::file_not_found || texts == dos::error::file_not_found)
            continue;
        int table_error = 0;
        if (!hostdata::load_conference(n, table_error)) {
            if (table_error == 0)
                continue; // no record in msgboard.qbs
            // Passing over it would send a packet without the conference as if it were all.
            base::report_file_error("cannot read",
                                    base::join_path(base::settings().host_dir, "msgboard.qbs"),
                                    table_error);
            term::fatal_error("Error reading Conference File");
        }
        int16_t p = static_cast<int16_t>(user.last_read(i));
        const int16_t total_before = total;
        if (scan_conference(packet_path, n, p, message_limit, total) != 0) {
            base::call_log::event("download: stopped, the caller is gone");
            result.caller_gone = true;
            return result;
        }
        base::call_log::event("download: conference " + std::to_string(n) + " " +
                              hostdata::current_conference().name() + ": " +
                              std::to_string(total - total_before) + " new");
        result.pointer[i] = static_cast<uint16_t>(p);
    }
    term::send_text("\r\n\r\n");
    return result;
}

// Ask: whether the caller wants the packet; 'Y', 'N', 'G' (goodbye when done) or 0.
char ask_for_packet(int16_t total) {
    char line[80];
    std::snprintf(line, sizeof line, "\x1b[1;33mTotal messages found: \x1b[1;36m%d\r\n\r\n", total);
    term::send_text(line);
    term::send_text("\x1b[1;37mWould you like to receive this packet.\r\n");
    term::send_text(
        "[\x1b[33mY\x1b[37m]es, [\x1b[33mN\x1b[37m]o, [\x1b[33mG\x1b[37m]oodbye when done? "
        "\x1b[0m");
    char answer[81] = {};
    term::input_line(answer, sizeof answer,
                     {.accept = "YNG", .max_length = 2, .hot_keys = true, .digits = true});
    term::send_text("\r\n\r\n");
    char choice = answer[0];
    if (choice >= 'a' && choice <= 'z')
        choice = static_cast<char>(choice - 32);
    base::call_log::event("download: " + std::to_string(total) +
                          " messages found, caller answered " +
                          (choice ? std::string(1, choice) : "nothing"));
    return choice;
}

// Pack: the packet and then the configuration file into the archive, which becomes the
// work file. True when the archive holds the whole packet; otherwise standard error says
// why.
bool pack_archive(WorkFileGuard &work, const std::string &archive) {
    const std::string packet_path = work.path();
    term::send_text("\x1b[0;33mPacking JUX packet with \x1b[1;37mPKZIP . . .\x1b[0m");
    base::file_delete(archive);
    uint32_t packet_bytes = 0;
    if (const int rc = base::file_size(packet_path, packet_bytes)) {
        // Without its size the archive cannot be checked for the whole packet.
        base::report_file_error("cannot look up", packet_path, rc);
        term::fatal_error("Seek Error on PKT File");
    }
    char command[48];
    std::snprintf(command, sizeof command, "pkzip -m -ex %s ", archive.c_str());
    term::drain_output();
    term::release_port();
    const std::string zip_line = command + transfer::command_word(packet_path);
    const int16_t zip_code = transfer::run_command(zip_line);
    // pkzip -m took the packet on success; what a failed archiver left must not stay.
    if (base::file_exists(packet_path))
        base::file_delete(packet_path);
    const int16_t config_code = zip_code == 0 ? config::add_config_to_packet() : 0;
    if (zip_code == 0)
        base::call_log::event(config_code == 0
                                  ? "download: configuration file added to the packet"
                                  : "download: configuration file not added (archiver exit code " +
                                        std::to_string(config_code) + ")");
    work.pass_to(archive);
    term::reopen_port();
    if (zip_code != 0) {
        base::report_error(zip_line + " ended with exit status " + std::to_string(zip_code) +
                           "; nothing was sent");
        return false;
    }
    if (config_code != 0) {
        base::report_error("adding the configuration file to " + archive +
                           " ended with exit status " + std::to_string(config_code) +
                           "; nothing was sent");
        return false;
    }
    if (!archive_lists(archive, bare_name(packet_path), packet_bytes)) {
        base::report_error(zip_line + " exited 0 but " + archive + " does not hold " +
                           bare_name(packet_path) + " (" + std::to_string(packet_bytes) +
                           " bytes); nothing was sent");
        return false;
    }
    return true;
}

// Send and commit: the archive to the caller; once it went, the caller's pointers move
// and the user record is written (both stay when it cannot be written).
void send_and_commit(const std::string &archive, const ScanResult &scanned, bool goodbye) {
    if (transfer::send_file(archive) != 1)
        return;
    term::send_text("\a\x1b[0;32mTransfer \x1b[1;37msuccessful\x1b[0;32m, updating high message "
                    "numbers.\x1b[0m");
    hostdata::UserRecord &user = hostdata::user_record();
    const int count = scanned.entries;
    std::array<uint16_t, hostdata::UserRecord::max_conferences + 1> old_pointer{};
    for (int i = 1; i <= count; ++i) {
        old_pointer[i] = user.last_read(i);
        user.set_last_read(i, scanned.pointer[i]);
    }
    if (const int rc = hostdata::save_user_record()) {
        // Pointers move only once saved: the caller gets these messages again.
        for (int i = 1; i <= count; ++i)
            user.set_last_read(i, old_pointer[i]);
        base::report_file_error("cannot write", hostdata::user_record_path(), rc);
        term::send_text("\r\nYour message pointers could not be saved: the same messages "
                        "will come again next time.\r\n");
        if (!goodbye)
            term::press_return(); // the menu would clear it at once
    }
    if (goodbye) {
        base::call_log::set_call_end("G (goodbye after the download)");
        term::hang_up(); // the exit path deletes the archive
    }
}

// How the D command ends for the caller once its work file is gone.
enum class Close { quietly, packing_failed, press_return, clear_screen };

// Scan, ask, pack, send and commit, with the work file held throughout.
Close download_steps() {
    WorkFileGuard work(create_packet());
    const ScanResult scanned = scan_conferences(work.path());
    if (scanned.caller_gone)
        return Close::quietly;
    if (scanned.total < 1) {
        base::call_log::event("download: nothing new");
        term::send_text("\x1b[0;1;31mNO \x1b[0;32mMessages were Packed.\x1b[0m\r\n");
        return Close::press_return;
    }
    const char choice = ask_for_packet(scanned.total);
    if (choice == 'N')
        return Close::clear_screen;
    const std::string archive = archive_name();
    if (!pack_archive(work, archive))
        return Close::packing_failed;
    term::send_text("\r\n");
    send_and_commit(archive, scanned, choice == 'G');
    return Close::quietly;
}

} // namespace

int scan_conference(const std::string &packet_path, int16_t conference, int16_t &pointer,
                    int16_t limit, int16_t &total) {
    hostdata::ConferenceReader reader;
    reader.open_text(conference);
    char name[64];
    std::snprintf(name, sizeof name, "\x1b[1;37m%-39s\x1b[0m",
                  hostdata::current_conference().name().c_str());
    term::send_text(name);
    base::FileHandle packet = open_packet(packet_path);
    ScanFiles files{reader, packet};
    reader.open_headers(conference);
    hostdata::BaseHeader base;
    if (const int rc = reader.read_base_header(base))
        header_read_failed(files, conference, rc);

    const uint32_t high = base.high_msg();
    uint32_t last_read = static_cast<uint16_t>(pointer);
    if (last_read > high || (last_read & 0x8000) != 0)
        last_read = high;
    uint32_t start = last_read + 1;
    if (base.low_msg() > 0 && static_cast<uint32_t>(base.low_msg()) > start)
        start = static_cast<uint32_t>(base.low_msg()); // purged below the pointer

    if (high == 0 || start > high) {
        show_numbers("%-5d      %-4d   ", high == 0 ? 0 : static_cast<int>(high),
                     high == 0 ? 0 : static_cast<int>(last_read));
        show_numbers("%-5d    %-5d\n", 0, 0);
        return 0;
    }
    show_numbers("%-5d      %-4d   ", static_cast<int>(high), static_cast<int>(last_read));
    if (reader.position_at(start) != 0) {
        show_numbers("%-5d    %-5d\n", 0, 0);
        return 0;
    }

    const std::string caller = hostdata::user_record().user_name();
    Scan scan{reader, packet, conference, total};
    uint32_t examined = 0;
    uint32_t last_examined = start - 1;
    hostdata::MessageHeader header;
    // Most headers are passed over: they are tested where the reader holds them, a run of
    // them at a time up to the next look at the line, and only a header to pack is copied.
    const auto packable = [](const uint8_t *record) {
        const int32_t length = hostdata::MessageHeader::text_length_of(record);
        return (hostdata::MessageHeader::flag_byte1_of(record) & passed_over_flag) == 0 &&
               length >= 0 && static_cast<uint32_t>(length) < hostdata::text_buffer_size;
    };
    uint32_t number = start;
    bool limit_reached = false;
    uint32_t held = 0;
    for (const uint8_t *records; !limit_reached && (records = reader.held_headers(held));) {
        uint32_t taken = 0;
        while (taken < held) {
            if (total >= limit) {
                limit_reached = true;
                break;
            }
            const uint8_t *record = records + taken * hostdata::MessageHeader::size;
            const bool to_pack = packable(record);
            // A fresh look at the line every few thousand headers; before a pack the
            // carrier as the last look (or write) found it.
            if (examined % line_check_every == 0 ? !term::caller_present_now()
                                                 : to_pack && !term::caller_present()) {
                return -1;
            }
            uint32_t run = 1;
            if (!to_pack) {
                const uint32_t most =
                    std::min(held - taken, line_check_every - examined % line_check_every);
                while (run < most && !packable(record + run * hostdata::MessageHeader::size))
                    ++run;
            }
            scan.turn_spinner(run);
            examined += run;
            taken += run;
            number += run;
            last_examined = number - 1;
            if (to_pack) {
                std::memcpy(header.data(), record, hostdata::MessageHeader::size);
                scan.show_spinner(); // packing may have something to say
                scan.pack(header, caller);
            }
        }
        reader.pass_headers(taken);
    }
    scan.show_spinner();
    if (const int rc = reader.header_result())
        header_read_failed(files, conference, rc);
    pointer = static_cast<int16_t>(static_cast<uint16_t>(last_examined));
    show_numbers("%-5d    %-5d\n", scan.found, scan.to_you);
    return 0;
}

void download_packet() {
    switch (download_steps()) {
    case Close::quietly:
        break;
    case Close::packing_failed:
        term::send_text(
            "\r\n\x1b[0;1;31mError packing the mail packet; nothing was sent.\x1b[0m\r\n");
        term::press_return();
        break;
    case Close::press_return:
        term::press_return();
        break;
    case Close::clear_screen:
        term::clear_screen();
        break;
    }
}

} // namespace packet
