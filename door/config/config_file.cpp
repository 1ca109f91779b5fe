// The conference configuration file (the contract is in config_file.h).
#include "door/config/config_file.h"

#include <cstdio>
#include <functional>
#include <string>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/base/work_file.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/record_io.h"
#include "door/hostdata/records.h"
#include "door/term/output.h"
#include "door/transfer/run_command.h"
#include "door/transfer/send_file.h"
#include "platform/dos/errors.h"

namespace config {

namespace {

constexpr std::size_t name_characters = 31;

// The entries of the caller's list into the file `create` makes (nothing written when it
// makes none). False when it made none, or when a seek or read of msgboard.qbs or a write
// of the file failed: then the file is removed (a name left out would pass for a
// conference without one) and standard error says why.
bool write_entries(const std::function<bool(base::FileHandle &, std::string &)> &create) {
    const std::string table = base::join_path(base::settings().host_dir, "msgboard.qbs");
    uint32_t table_bytes = 0;
    const int sized = base::file_size(table, table_bytes);
    if (sized != 0 && sized != dos::error::file_not_found) {
        // Taken for an empty table, it would make a file without a single name.
        base::report_file_error("cannot look up", table, sized);
        return false;
    }
    base::FileHandle in = base::no_handle;
    base::file_open(table, 0, in);
    base::FileHandle out = base::no_handle;
    std::string path;
    if (!create(out, path)) {
        base::file_close(in);
        return false;
    }

    int rc = 0;
    const hostdata::UserRecord &user = hostdata::user_record();
    for (int i = 1; rc == 0 && i <= user.conf_count(); ++i) {
        const int16_t number = static_cast<int16_t>(user.conf_number(i));
        if (number <= 0)
            continue; // would be a negative offset: no such conference
        const uint32_t offset =
            static_cast<uint32_t>(number - 1) * hostdata::ConferenceRecord::size;
        if (offset >= table_bytes)
            continue;
        hostdata::ConferenceRecord rec;
        uint32_t pos = 0, got = 0; // a record cut short by the end of the table still counts
        rc = base::file_seek(in, 0, static_cast<int32_t>(offset), pos);
        if (rc == 0)
            rc = base::file_read(in, hostdata::ConferenceRecord::size, rec.data(), got);
        if (rc != 0) {
            base::report_file_error("cannot read", table, rc);
            break;
        }
        ConfigEntry entry;
        entry.set_name(rec.name().substr(0, name_characters));
        entry.set_number(number);
        uint32_t written = 0;
        rc = base::file_write(out, ConfigEntry::size, entry.data(), written);
        if (rc != 0)
            base::report_file_error("cannot write", path, rc);
    }
    // On disk before an outside program is handed it, as every file the door finishes.
    if (rc == 0) {
        rc = base::file_flush(out);
        if (rc != 0)
            base::report_file_error("cannot flush", path, rc);
    }
    base::file_close(out);
    base::file_close(in);
    if (rc != 0)
        base::file_delete(path);
    return rc == 0;
}

// The configuration file as a new file "HHMMSSCC.@@@" in the current directory, for the
// packet, never over another node's file of the same hundredth (base/work_file.h). Its
// path, or "" when no name was free (the name tried last is another's and must not be
// removed) or the file could not be written (then it is gone). The work file stays the
// download's meanwhile.
std::string write_packet_config_file() {
    std::string path;
    const bool made = write_entries([&](base::FileHandle &out, std::string &made_path) {
        if (base::file_create_work_named("", "@@@", path, out) != 0)
            return false;
        made_path = path;
        return true;
    });
    return made ? path : std::string();
}

// The same as "<host_dir>/HHMMSSCC.CTL", to be sent by itself; the work file from the
// moment it exists, so a call that ends while it is written or sent leaves nothing behind.
std::string write_control_config_file() {
    std::string path;
    const bool made = write_entries([&](base::FileHandle &out, std::string &made_path) {
        if (base::file_create_work_named(base::settings().host_dir, "CTL", path, out) != 0)
            return false;
        base::work_file() = path;
        made_path = path;
        return true;
    });
    if (!made && base::work_file() == path)
        base::work_file().clear();
    return made ? path : std::string();
}

} // namespace

bool write_config_file(const std::string &path) {
    return write_entries([&](base::FileHandle &out, std::string &made_path) {
        made_path = path;
        return base::file_create_work(path, out) == 0; // held while it lives
    });
}

void send_config_file() {
    term::send_text("\r\n");
    const std::string path = write_control_config_file();
    if (path.empty()) {
        base::report_error("cannot make the configuration file in " + base::settings().host_dir +
                           "; it was not sent");
        return;
    }
    base::call_log::event(transfer::send_file(path) == 1 ? "configuration file sent"
                                                         : "configuration file not sent");
    base::file_delete(path);
    base::work_file().clear();
}

int16_t add_config_to_packet() {
    const std::string name = write_packet_config_file();
    if (name.empty())
        return 1; // as an archiver that failed: nothing is sent
    char command[64];
    std::snprintf(command, sizeof command, "pkzip -m -ex OFF%03d.ZIP %s",
                  base::settings().node_number, name.c_str());
    const int16_t code = transfer::run_command(command);
    // pkzip -m took it on success; what a failed archiver left would stay for ever.
    if (base::file_exists(name))
        base::file_delete(name);
    return code;
}

} // namespace config
