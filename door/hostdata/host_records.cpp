// The node record and the caller's user record: read once at start-up, the user record
// written back whole after a successful download.
//
// Both per-node files live in the current directory and hold one record at their start;
// a file shorter than its record reads as if the missing bytes were zero.
//
// The write-back goes into the file itself, never a new file renamed over it: the host, or a
// DOS program under an emulator, may hold the record open, and must keep seeing the one file
// the door writes. So it opens the record with writing denied to others (a holder that
// denies writing makes the door wait, as for the holding files), writes the whole record in
// one call at its start and flushes it to the disk before it counts as saved.
#include "door/hostdata/host_records.h"

#include <string>

#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/hostdata/record_io.h"
#include "platform/dos/files.h"

namespace hostdata {

namespace {

UserRecord g_user;
NodeRecord g_node;

std::string node_file(const char *stem) {
    return std::string(stem) + std::to_string(base::settings().node_number) + ".qbs";
}

// Opens a per-node file read-only and fills `bytes` from its start; the rest stays zero.
// A read that fails is no short file: the call ends, never on a blank record. The bytes
// the file held come back.
uint32_t load_record(const std::string &path, uint8_t *bytes, uint32_t size) {
    base::FileHandle h = base::no_handle;
    base::file_open(path, 0, h); // ends the call when the file cannot be opened
    int rc = 0;
    const uint32_t got = read_fully(h, bytes, size, &rc);
    base::file_close(h);
    if (rc != 0)
        base::end_call(base::file_error_line("cannot read", path, rc));
    return got;
}

} // namespace

UserRecord &user_record() {
    return g_user;
}
NodeRecord &node_record() {
    return g_node;
}

void load_host_records() {
    base::Settings &s = base::settings();
    const std::string sysinfo = base::join_path(s.host_dir, "sysinfo.qbs");
    const int there = base::file_look_up(sysinfo);
    if (there == dos::error::file_not_found)
        base::end_call("no sysinfo.qbs in " + s.host_dir);
    if (there != 0)
        base::end_call(base::file_error_line("cannot look up", sysinfo, there));

    g_node.clear();
    const uint32_t node_bytes = load_record(node_file("out"), g_node.data(), NodeRecord::size);
    // Shorter than its fields, it is no node record: zeros would pass for speed and port.
    if (node_bytes < NodeRecord::used_bytes)
        base::end_call("node record " + node_file("out") + " holds " + std::to_string(node_bytes) +
                       " bytes; its fields end at byte " + std::to_string(NodeRecord::used_bytes));
    g_user.clear();
    load_record(node_file("user"), g_user.data(), UserRecord::size);

    g_user.set_carried_word(g_node.carried_word());
    s.port_speed = g_node.port_speed();
    s.port_number = g_node.port_number();
    s.call_deadline = g_node.call_deadline();
    s.local_mode = g_node.local_mode();
    if (s.local_mode != 0)
        s.port_speed = 2400;
}

std::string user_record_path() {
    return node_file("user");
}
std::string node_record_path() {
    return node_file("out");
}

int save_user_record() {
    const std::string path = node_file("user");
    base::FileHandle h = base::no_handle;
    int rc = base::file_try_open(path, 2, h); // finds the name in the case the host wrote it
    if (rc == dos::error::file_not_found)
        rc = base::file_create_new(path, h); // gone meanwhile: the record comes back
    if (rc != 0)
        return rc;
    uint32_t written = 0;
    rc = base::file_write_at(h, 0, UserRecord::size, g_user.data(), written);
    if (rc == 0)
        rc = dos::file_flush(h);
    const int closed = base::file_close(h);
    return rc != 0 ? rc : closed;
}

} // namespace hostdata
