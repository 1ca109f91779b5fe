// The U command (the contract is in upload.h).
#include "door/transfer/upload.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/hostdata/host_records.h"
#include "door/replies/replies.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "door/transfer/run_command.h"
#include "door/transfer/send_file.h"

namespace transfer {

namespace {

// Takes a caller's reply packet from the line to the message import. upload_replies first calls
// receive_reply_packet, which runs the receive driver until a packet counts as received or the
// caller gives up; then it unpacks the archive, deletes it and has scan_reply_directory import the
// result. The steps pass data through the file system: both compute the same bare archive name
// from the node number, so the driver, the existence check, the unpacker and the delete must agree
// on the current directory. receive_protocol and protocol_family only choose the protocol the
// driver starts in.
std::string reply_archive_name() {
    char name[24];
    std::snprintf(name, sizeof name, "JUX%03d.ZIP", base::settings().node_number);
    return name;
}

// The node number is not padded here, unlike in the archive name: node 7 has JUX007.ZIP but tarc7.
std::string reply_directory() {
    const base::Settings &s = base::settings();
    return base::join_path(s.host_dir, "tarc" + std::to_string(s.node_number));
}

// What the unpacker's exit status says about the archive, for standard error: unzip's
// documented statuses, which the adapter passes on, and the adapter's own for its limits.
std::string unpack_failure(int16_t code) {
    // Status 92 is handled by upload_replies before it gets here, since that message also needs
    // the directory's contents.
    switch (code) {
    case -1:
        return "the unpacker did not run or was ended";
    case 2:
        return "the archive is damaged (a bad CRC, an entry without a name, sizes that do not "
               "match, or another format error; unzip status 2)";
    case 3:
        return "not a ZIP archive, or its directory is damaged or cut short";
    case 4:
    case 5:
    case 6:
    case 7:
        return "unzip ran out of memory (status " + std::to_string(code) + ")";
    case 9:
        return "there was no archive to unpack";
    case 10:
        return "the unpacker was called wrongly";
    case 11:
        return "unzip found no entries to unpack (status 11)";
    case 50:
        return "a file could not be written: the disk is full, or an entry's name is longer than "
               "the file system takes (unzip status 50)";
    case 51:
        return "the archive ends before its last entry (unzip status 51)";
    case 80:
        return "unzip was interrupted (status 80)";
    case 81:
        return "an entry uses a compression method or encryption unzip does not support (unzip "
               "status 81)";
    case 82:
        return "its entries are encrypted (unzip status 82)";
    case 90:
        return "it comes to more bytes than JUX_UNZIP_LIMIT_BYTES allows";
    case 91:
        return "it holds more entries than JUX_UNZIP_LIMIT_ENTRIES allows";
    default:
        return "unzip failed with status " + std::to_string(code);
    }
}

// The regular files of the reply directory and their bytes, for the sysop who must clear it.
std::string directory_holding(const std::string &dir) {
    // The result finishes a sentence that upload_replies begins with the directory's name, so each
    // return starts with a verb.
    std::vector<std::string> names;
    if (base::file_find(base::join_path(dir, "*"), names) != 0)
        return "cannot be listed";
    // Single sizes have 32 bits, but their sum may not fit: two files of 3 GB already pass
    // 4294967295.
    uint64_t bytes = 0;
    for (const std::string &n : names) {
        uint32_t size = 0;
        // A file whose size cannot be had still counts as a file but adds no bytes.
        if (base::file_size(base::join_path(dir, n), size) == 0)
            bytes += size;
    }
    return "holds " + std::to_string(names.size()) + " files of " + std::to_string(bytes) +
           " bytes";
}

// The receive driver's status for a packet past JUX_UPLOAD_LIMIT_BYTES.
constexpr int16_t receive_over_limit = 92;

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string t) {
    for (char &c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return t;
}

} // namespace

char receive_protocol() {
    const uint16_t number = hostdata::user_record().protocol_number();
    // Without this return, number - 1 below would wrap to 4294967295 and give a meaningless
    // offset.
    if (number == 0)
        return 'x';
    const std::string table = base::join_path(base::settings().host_dir, "protocol.cfg");
    base::FileHandle h = base::no_handle;
    if (base::file_try_open(table, 0, h) != 0)
        return 'x';
    ProtocolRecord rec;
    uint32_t got = 0;
    // Records count from 1, so record 3 starts at 2 * size. Reading into a local record leaves
    // protocol_record() as the last load_protocol set it.
    const int result =
        base::file_read_at(h, (static_cast<uint32_t>(number) - 1) * ProtocolRecord::size,
                           ProtocolRecord::size, rec.data(), got);
    base::file_close(h);
    // A short read means the number lies past the table's end or the last record is cut off.
    if (result != 0 || got != ProtocolRecord::size)
        return 'x';
    return protocol_family(rec);
}

char protocol_family(const ProtocolRecord &rec) {
    const std::string name = lower(rec.name());
    // The order matters when a name lists several protocols: "Ymodem/Zmodem" gives 'z'.
    if (name.find("zmodem") != std::string::npos)
        return 'z';
    if (name.find("ymodem") != std::string::npos)
        return 'y';
    if (name.find("xmodem") != std::string::npos)
        return 'x';
    std::string program = lower(rec.program());
    // Drops the directory part with either kind of slash, so "/usr/bin/lsz" is compared as "lsz".
    const std::size_t slash = program.find_last_of("/\\");
    if (slash != std::string::npos)
        program.erase(0, slash + 1);
    // The whole remaining name must match: "sz.exe" falls through to 'x'.
    if (program == "sz" || program == "lsz")
        return 'z';
    if (program == "sb" || program == "lsb")
        return 'y';
    return 'x';
}

int receive_reply_packet() {
    const base::Settings &s = base::settings();
    char command[112];
    // Settings count ports from 0 and the driver from 1, so port_number 0 becomes "/P 1". With the
    // widest 32-bit numbers this text takes 73 characters, which leaves room for the five of " /M
    // z".
    std::snprintf(command, sizeof command, "xmodem -N %d -B %d /P %d /R %s", s.node_number,
                  s.port_speed, s.port_number + 1, reply_archive_name().c_str());
    // A caller set up for ZMODEM or YMODEM is met in that protocol at once; the driver
    // recognises what the caller really sends either way.
    const char family = receive_protocol();
    if (family != 'x')
        std::snprintf(command + std::strlen(command), sizeof command - std::strlen(command),
                      " /M %c", family);

    // Any value but 0 would do; it only lets the loop start.
    int16_t code = -1;
    while (code != 0) {
        term::send_text("\r\n\x1b[33mBegin Xmodem/Xmodem1K Send NOW.\x1b[0m\r\n");
        // The prompt must have left before the port is released to the driver.
        term::drain_output();
        // The caller counts as present at the node's own console too.
        if (!term::caller_present())
            base::exit_door();
        term::pause_seconds(3);
        term::release_port();
        code = run_command(command);
        // The sysop may have placed the archive by hand: unpack whatever is there.
        if (s.local_mode != 0) {
            // The driver's exit code is dropped here, so only this log line tells whether an
            // archive was there; upload_replies runs the unpacker either way.
            base::call_log::event(base::file_exists(reply_archive_name())
                                      ? "upload: local mode, " + reply_archive_name() +
                                            " taken as it lies"
                                      : "upload: local mode, no " + reply_archive_name());
            return 1;
        }
        // The port must be open again before the carrier check and the prompts below can use the
        // line.
        term::reopen_port();
        if (!term::carrier_present())
            base::exit_door();
        base::call_log::event(code == 0 ? "upload: " + reply_archive_name() + " received"
                                        : "upload: receive failed, driver exit code " +
                                              std::to_string(code));
        if (code == 0)
            break;
        // Only the report differs for this status; the caller gets the same retry prompt as after
        // other failures.
        if (code == receive_over_limit)
            base::report_error(
                "the reply packet " + reply_archive_name() +
                " was larger than JUX_UPLOAD_LIMIT_BYTES allows: the receive was stopped "
                "and nothing of it kept");
        term::press_return();
        term::clear_screen();
        term::send_text("Upload Failure, Try again <Y/n> ?");
        if (!term::ask_yes_no()) {
            base::call_log::event("upload: not received, the caller gave up");
            return 0;
        }
        term::clear_screen();
    }
    term::clear_screen();
    return 1;
}

void upload_replies() {
    if (!receive_reply_packet())
        return;

    // Made only after a receive that counted, so a declined upload creates no directory.
    const std::string dir = reply_directory();
    if (!base::directory_exists(dir))
        base::make_directory(dir);

    term::press_return();
    term::clear_screen();
    term::send_text("Unzipping JUX Message File, Please Stand by ..... ");

    const std::string archive = reply_archive_name();
    // command_word quotes the directory if the shell needs it; the trailing slash marks it as a
    // directory.
    const int16_t code =
        launch("pkunzip " + archive + " " + command_word(dir + "/"), After::unpacker);
    // An archive left behind could be taken for a new packet by a later local-mode upload, which
    // accepts whatever lies there.
    base::file_delete(archive);
    // This 92 is the unpacker's and concerns the reply directory's total; receive_over_limit has
    // the same number but comes from the receive driver.
    if (code == 92)
        base::report_error(
            "the reply packet " + archive + " could not be unpacked: the reply directory " + dir +
            " " + directory_holding(dir) +
            ", and with the archive it would pass JUX_UNZIP_LIMIT_BYTES or JUX_UNZIP_LIMIT_ENTRIES;"
            " clear it");
    else if (code != 0)
        base::report_error("the reply packet " + archive +
                           " could not be unpacked: " + unpack_failure(code));

    term::clear_screen();
    scan_reply_directory();
    // The result is told only after the import, below its output, and press_return holds it on
    // screen before the next clear.
    term::send_text(code == 0 ? "\r\n" : "\r\nThe reply packet could not be unpacked.\r\n");
    term::press_return();
    term::clear_screen();
}

void scan_reply_directory() {
    // Regular files only: a link named *.JUX is never followed. A failure stops the
    // import with the caller's line; what is left stays for the next upload.
    replies::import_reply_directory(reply_directory());
}

} // namespace transfer
