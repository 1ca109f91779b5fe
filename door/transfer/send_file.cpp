// Sending one file to the caller (the contract is in send_file.h).
#include "door/transfer/send_file.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/hostdata/host_records.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "door/transfer/run_command.h"

namespace transfer {

namespace {

// The record of the last successful load_protocol. estimate_transfer_time and send_file read it,
// so both depend on a load having come first; a failed load leaves the previous record in place.
ProtocolRecord g_protocol;

std::string protocol_table_path() {
    return base::join_path(base::settings().host_dir, "protocol.cfg");
}

// The node number in the name keeps nodes that share host_dir from overwriting each other's list:
// node 3 gets SEND3.CTL.
std::string control_file_path() {
    const base::Settings &s = base::settings();
    return base::join_path(s.host_dir, "SEND" + std::to_string(s.node_number) + ".CTL");
}

void write_control_file(const std::string &ctl_path, const std::string &file_path) {
    base::FileHandle h = base::no_handle;
    if (base::file_create(ctl_path, 0, h) != 0)
        return;
    // The path goes in as it is, not through command_word: this line is file content, and shell
    // quotes would become part of the name.
    const std::string line = file_path + "\r\n";
    uint32_t written = 0;
    base::file_write(h, static_cast<uint32_t>(line.size()), line.data(), written);
    base::file_close(h);
}

// The bare name of a path, for the call log.
std::string path_name(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The arguments are long long, so formats must use %lld. A format with one conversion may leave b
// out, as printf ignores surplus arguments. Text beyond 159 characters is cut.
void show(const char *format, long long a, long long b = 0) {
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    term::send_text(line);
}

} // namespace

// Makes a path one shell word. A path made up only of the listed characters comes back unchanged;
// anything else, such as a space or a dollar sign, puts the whole path in single quotes.
std::string command_word(const std::string &path) {
    // An empty path counts as not plain and becomes '', so it still holds its place as an
    // argument.
    bool plain = !path.empty();
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-' ||
                        c == '+' || c == ',' || c == ':' || c == '@';
        if (!ok)
            plain = false;
    }
    if (plain)
        return path;
    std::string quoted = "'";
    for (char c : path) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Hands out the live record, not a copy: the next successful load_protocol changes what a holder
// of this reference sees.
ProtocolRecord &protocol_record() {
    return g_protocol;
}

// Numbers count from 1, and 0 means no protocol. The result is true only when a whole record was
// read; a number past the end of the table gives false without an error report.
bool load_protocol(uint16_t number) {
    if (number == 0)
        return false;
    base::FileHandle h = base::no_handle;
    base::file_open(protocol_table_path(), 2, h); // ends the call when it cannot be opened
    uint32_t table_bytes = 0;
    const uint32_t offset = (static_cast<uint32_t>(number) - 1) * ProtocolRecord::size;
    bool loaded = false;
    // Seeking to the end yields the table's length, which the next test uses to make sure the
    // whole record lies inside the file. Record 3, for example, starts two record sizes in.
    int rc = base::file_seek(h, 2, 0, table_bytes);
    if (rc == 0 && offset + ProtocolRecord::size <= table_bytes) {
        uint32_t pos = 0, got = 0;
        ProtocolRecord rec;
        rc = base::file_seek(h, 0, static_cast<int32_t>(offset), pos);
        if (rc == 0)
            rc = base::file_read(h, ProtocolRecord::size, rec.data(), got);
        if (rc == 0 && got == ProtocolRecord::size) {
            // The count goes up on loading, not on sending, so a transfer refused later for time
            // is counted too. The result of writing it back doesn't affect the load.
            rec.set_use_count(rec.use_count() + 1);
            uint32_t written = 0;
            if (base::file_seek(h, 0, static_cast<int32_t>(offset), pos) == 0)
                base::file_write(h, ProtocolRecord::size, rec.data(), written);
            g_protocol = rec;
            loaded = true;
        }
    }
    base::file_close(h);
    // Not in the table is the caller's to mend; a table that cannot be read is the sysop's.
    if (rc != 0)
        base::report_file_error("cannot read", protocol_table_path(), rc);
    return loaded;
}

// Replaces each star and letter, in either case, with its value. The text is scanned once, so
// stars inside an inserted path are not expanded again.
std::string expand_protocol_arguments(const std::string &templ, const std::string &path) {
    const base::Settings &s = base::settings();
    std::string out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        // A star at the very end has no letter after it and stays as text.
        if (c != '*' || i + 1 >= templ.size()) {
            out += c;
            continue;
        }
        const char letter = templ[++i];
        const char name =
            (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 32) : letter;
        switch (name) {
        case 'B':
            out += std::to_string(s.port_speed);
            break;
        case 'F':
            out += command_word(path);
            break;
        case 'L':
            out += std::to_string(term::locked_rate());
            break;
        case 'N':
            out += std::to_string(s.node_number);
            break;
        case 'P':
            // port_number counts from 0 while the argument counts from 1: port 0 is passed as 1.
            out += std::to_string(s.port_number + 1);
            break;
        case 'T':
            out += std::to_string(base::minutes_until(s.call_deadline));
            break;
        // Expanding this one has a side effect: the control file is written here, so it exists
        // before the command that names it runs.
        case 'U': {
            const std::string ctl = control_file_path();
            write_control_file(ctl, path);
            out += command_word(ctl);
            break;
        }
        // Unknown pairs pass through whole. The second character is used up with the star, so **F
        // stays **F and its F is not expanded.
        default:
            out += '*';
            out += letter;
            break;
        }
    }
    return out;
}

Estimate estimate_transfer_time(int32_t size_bytes) {
    int16_t rate = g_protocol.rate_2400();
    switch (base::settings().port_speed) {
    case 300:
        rate = static_cast<int16_t>(rate / 4);
        break;
    case 1200:
        rate = static_cast<int16_t>(rate / 2);
        break;
    case 9600:
        rate = g_protocol.rate_9600();
        break;
    default:
        break;
    }
    // Guards the division below: a rate of zero or less gives an estimate marked not valid, which
    // send_file turns into a refusal.
    if (rate <= 0)
        return Estimate{0, 0, false};
    // At a rate of 230, 100000 bytes take 434 seconds, returned as 7 minutes and 14 seconds;
    // fractions of a second are dropped.
    const int32_t seconds = size_bytes / rate;
    const int32_t minutes = seconds / 60;
    return Estimate{minutes, seconds - minutes * 60, true};
}

int16_t send_file(const std::string &path) {
    if (!load_protocol(hostdata::user_record().protocol_number())) {
        base::call_log::event(path_name(path) + " not sent: protocol " +
                              std::to_string(hostdata::user_record().protocol_number()) +
                              " is not in protocol.cfg");
        term::send_text("\r\n\x1b[0;1;31mYour transfer protocol is not set up on this BBS; "
                        "please choose another one.\x1b[0m\r\n");
        term::press_return();
        return 0;
    }
    // Needs the record loaded above. The command is built once and reused for each retry, so a
    // time left put in by *T is the one at this point, and a *U control file is written even if
    // the transfer is then refused.
    const std::string command =
        g_protocol.command_line(expand_protocol_arguments(g_protocol.arguments(), path));

    show("\r\n\x1b[0;1;37m%02lld \x1b[33mfile(s) Total .: \x1b[31m", 1);
    uint32_t size = 0;
    const int sized = base::file_size(path, size);
    if (sized != 0 && sized != dos::error::file_not_found) {
        // Sent without its size, the time check would pass whatever the caller has left.
        base::report_file_error("cannot look up", path, sized);
        term::send_text("\r\n\x1b[0;1;31mThe file could not be sent.\x1b[0m\r\n");
        term::press_return();
        return 0;
    }
    // Sizes beyond the signed 32-bit range are held at 2147483647; a plain cast would make them
    // negative, and the time estimate with them.
    const int32_t size_bytes = size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                                   ? std::numeric_limits<int32_t>::max()
                                   : static_cast<int32_t>(size);
    show("%lld\x1b[35m sectors, \x1b[33m%lld \x1b[37mbytes.\r\n", size_bytes / 128, size_bytes);
    term::send_text("\x1b[33mProtocol .........: \x1b[35m");
    term::send_text((g_protocol.name() + "\x1b[0m\r\n").c_str());

    base::call_log::event("sending " + path_name(path) + ": " + std::to_string(size_bytes) +
                          " bytes, protocol " + g_protocol.name() + " (" + command + ")");
    const Estimate estimate = estimate_transfer_time(size_bytes);
    if (!estimate.valid) {
        base::call_log::event(path_name(path) + " not sent: protocol " + g_protocol.name() +
                              " has no rate for " + std::to_string(base::settings().port_speed) +
                              " bps");
        term::send_text("\r\n\x1b[0;1;31mThis protocol has no transfer rate for your "
                        "connection speed.\x1b[0m\r\n");
        term::press_return();
        return 0;
    }
    show("\x1b[0;1;33mTransfer Time ....: \x1b[0;1;37m%2lld \x1b[0;32mMins \x1b[0;1;37m%2lld "
         "\x1b[0;32mSec.\x1b[0m\r\n",
         estimate.minutes, estimate.seconds);

    const int32_t minutes_left = base::minutes_until(base::settings().call_deadline);
    // The extra minute covers the seconds that the whole minutes leave out: an estimate of 7 min
    // 14 s is refused with 7 minutes left and accepted with 8.
    if (minutes_left < estimate.minutes + 1) {
        base::call_log::event(path_name(path) +
                              " not sent, refused for time: " + std::to_string(estimate.minutes) +
                              " min " + std::to_string(estimate.seconds) + " s needed, " +
                              std::to_string(minutes_left) + " min left");
        term::send_text("\r\nYou don't have enough time left!\r\n");
        term::press_return();
        return 0;
    }

    // Each pass is one attempt. Only a driver exit code of 0 returns 1; any other code leads to
    // the question, and the loop ends with 0 when the caller declines or is gone.
    for (;;) {
        if (!term::caller_present()) {
            base::call_log::event(path_name(path) + " not sent: the caller is gone");
            return 0;
        }
        term::send_text("\r\n\x1b[33mBeginning transfer now.\x1b[0m\r\n");
        // launch has reopened the line and let it settle by the time it returns, so the prompts
        // below can go straight to the caller.
        const int16_t code = launch(command, After::transfer);
        base::call_log::event(code == 0 ? path_name(path) + " sent"
                                        : path_name(path) + " failed: driver exit code " +
                                              std::to_string(code));
        term::press_return();
        term::clear_screen();
        if (code == 0)
            return 1;
        term::send_text("Download Failure, Try again <Y/n> ?");
        // The caller may have hung up during the transfer, so presence is tested again before
        // waiting for an answer.
        if (!term::caller_present())
            return 0;
        if (term::ask_yes_no() == 0) {
            base::call_log::event(path_name(path) + " not sent: the caller gave up");
            return 0;
        }
        term::clear_screen();
    }
}

} // namespace transfer
