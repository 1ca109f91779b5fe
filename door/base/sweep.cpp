// The start-up sweep. See sweep.h for the contract.
//
// A door killed outright (SIGKILL, a power cut) runs no exit path: its work files, the
// temporaries of its whole-file rewrites and the private directories of the adapters it
// ran stay. Names that carry the node number are this node's alone, and only one door
// runs per node, so they are removed by name. The packet, the configuration copy and the
// control file are named by the time of day only; those are held while they live, and
// what nobody holds belongs to a door that is gone.
#include "door/base/sweep.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "platform/dos/errors.h"
#include "platform/dos/files.h"
#include "platform/dos/holds.h"

namespace base {

namespace {

// Eight digits of a time of day, HHMMSSCC.
constexpr char time_name[] = "[0-2][0-9][0-5][0-9][0-5][0-9][0-9][0-9]";

std::string three_digits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

void removed(const std::string &path) {
    report_line("removed " + path + ", left by a door of this node that was stopped",
                "start-up sweep");
}

void could_not_remove(const std::string &path, int result, int error_number) {
    report_error("cannot remove " + path + ", left by a stopped door: " +
                 std::strerror(error_number) + " (DOS error " + std::to_string(result) + ")");
}

// True when `path` (links followed) is there as `type`; a failed look-up is not.
bool is_a(const std::string &path, dos::FileType type) {
    dos::PathInfo info;
    return dos::look_up(path, true, info) == 0 && info.type == type;
}

// Files of `directory` matching `pattern` that nobody holds.
void sweep_files(const std::string &directory, const std::string &pattern) {
    for (const std::string &name : dos::list_names(directory, pattern)) {
        const std::string path = directory.empty() ? name : join_path(directory, name);
        int error_number = 0;
        const int r = dos::remove_unheld(path, &error_number);
        if (r == 0)
            removed(path);
        else if (r != dos::error::sharing_violation && r != dos::error::file_not_found &&
                 is_a(path, dos::FileType::regular))
            could_not_remove(path, r, error_number);
    }
}

// This node's private directories of `directory` matching `pattern`.
void sweep_directories(const std::string &directory, const std::string &pattern) {
    for (const std::string &name : dos::list_names(directory, pattern)) {
        const std::string path = directory.empty() ? name : join_path(directory, name);
        if (!is_a(path, dos::FileType::directory))
            continue; // never through a link, never a file
        int error_number = 0;
        const int r = dos::remove_tree(path, &error_number);
        if (r == 0)
            removed(path);
        else
            could_not_remove(path, r, error_number);
    }
}

} // namespace

void sweep_leftovers() {
    const Settings &s = settings();
    const int node = s.node_number;
    const std::string nnn = three_digits(node);
    const std::string host = s.host_dir;

    sweep_files(host, ".DUPS_JUX." + nnn + ".*.tmp");
    sweep_files(host, std::string(time_name) + ".PKT");
    sweep_files(host, std::string(time_name) + ".CTL");
    sweep_directories(join_path(host, "tarc" + std::to_string(node)), ".pkunzip.*");

    sweep_files("", ".user" + std::to_string(node) + ".qbs.*.tmp");
    sweep_files("", "OFF" + nnn + ".ZIP");
    sweep_files("", std::string(time_name) + ".@@@");
    sweep_directories("", ".pkzip.OFF" + nnn + ".ZIP.*");
    sweep_directories("", ".xmodem-rx." + nnn + ".*");
}

} // namespace base
