// The conference configuration file: which conferences the caller reads, by name and
// number, for the caller's offline reader.
//
// Contract:
// - write_config_file makes the file at `path` (replacing one of that name): one 34-byte
//   ConfigEntry per entry of the caller's list, in list order; an entry whose number is
//   0 or below, or whose record would lie at or beyond the end of msgboard.qbs, is left
//   out. Names are cut to 31 characters so the field always holds its zero. An empty list
//   gives an empty file. A file that cannot be made is not reported (the callers say it
//   was not sent); msgboard.qbs that cannot be opened ends the call in the file layer. A
//   look-up, seek or read of msgboard.qbs that fails (its end is no failure), or a write of the
//   file, removes the file and counts as not made, with one stderr line naming the file:
//   an entry without its name would pass for a conference that has none.
// - send_config_file writes "<host_dir>/HHMMSSCC.CTL", sends it with send_file and
//   deletes it whatever happened; it is the work file meanwhile, so a call that ends
//   during the transfer leaves nothing behind.
// - add_config_to_packet writes "HHMMSSCC.@@@" in the current directory and moves it into
//   "OFF<nnn>.ZIP" with pkzip; the port is already released. Returns pkzip's exit code.
//   A file the archiver did not take is removed.
// - Both names are the time of day's; a name another node's file already has is never
//   touched: the next hundredth's is taken (base/work_file.h).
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
#include "door/transfer/transfer.h"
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

// The configuration file as a new work file "HHMMSSCC.<extension>" in `directory`, never
// over another node's file of the same hundredth (base/work_file.h). Its path, or "" when
// no name was free (the name tried last is another's and must not be removed) or the file
// could not be written (then it is gone).
std::string write_named_config_file(const std::string &directory, const char *extension,
                                    bool is_work_file) {
    std::string path;
    const bool made = write_entries([&](base::FileHandle &out, std::string &made_path) {
        if (base::file_create_work_named(directory, extension, path, out) != 0)
            return false;
        if (is_work_file)
            base::work_file() = path;
        made_path = path;
        return true;
    });
    if (!made && is_work_file && base::work_file() == path)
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
    const std::string path = write_named_config_file(base::settings().host_dir, "CTL", true);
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
    const std::string name = write_named_config_file("", "@@@", false);
    if (name.empty())
        return 1; // as an archiver that failed: nothing is sent
    char command[64];
    std::snprintf(command, sizeof command, "pkzip -m -ex OFF%03d.ZIP %s",
                  base::settings().node_number, name.c_str());
    const int16_t code = transfer::run_command(0, command);
    // pkzip -m took it on success; what a failed archiver left would stay for ever.
    if (base::file_exists(name))
        base::file_delete(name);
    return code;
}

} // namespace config
