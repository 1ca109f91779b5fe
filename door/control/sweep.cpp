// Work-file holds and the start-up sweep. See sweep.h for the contract.
//
// A door killed outright (SIGKILL, a power cut) runs no exit path: its work files, the
// temporaries of its whole-file rewrites and the private directories of the adapters it
// ran stay. Names that carry the node number are this node's alone, and only one door
// runs per node, so they are removed by name. The packet, the configuration copy and the
// control file are named by the time of day only; those are held while they live, and
// what nobody holds belongs to a door that is gone.
#include "door/control/sweep.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "door/control/call_clock.h"
#include "door/control/call_log.h"
#include "door/control/door.h"
#include "platform/dos/files.h"
#include "platform/dos/holds.h"

namespace control {

namespace {

// Eight digits of a time of day, HHMMSSCC.
constexpr char time_name[] = "[0-2][0-9][0-5][0-9][0-5][0-9][0-9][0-9]";

std::vector<std::pair<std::string, int>> &holds() {
    static std::vector<std::pair<std::string, int>> h;
    return h;
}

std::string three_digits(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", n);
    return text;
}

void removed(const std::string &path) {
    const std::string what = "removed " + path + ", left by a door of this node that was stopped";
    std::fprintf(stderr, "juxdoor: %s\n", what.c_str());
    call_log::event("start-up sweep: " + what);
}

void could_not_remove(const std::string &path, int result, int error_number) {
    report_error("cannot remove " + path + ", left by a stopped door: " +
                 std::strerror(error_number) + " (DOS error " + std::to_string(result) + ")");
}

// Files of `directory` matching `pattern` that nobody holds.
void sweep_files(const std::string &directory, const std::string &pattern) {
    for (const std::string &name : dos::list_names(directory, pattern)) {
        const std::string path = directory.empty() ? name : join_path(directory, name);
        int error_number = 0;
        const int r = dos::remove_unheld(path, &error_number);
        if (r == 0)
            removed(path);
        else if (r != 32 && r != 2 && dos::path_type(path) == 1)
            could_not_remove(path, r, error_number);
    }
}

// This node's private directories of `directory` matching `pattern`.
void sweep_directories(const std::string &directory, const std::string &pattern) {
    for (const std::string &name : dos::list_names(directory, pattern)) {
        const std::string path = directory.empty() ? name : join_path(directory, name);
        if (dos::path_type(path) != 2) continue; // never through a link, never a file
        int error_number = 0;
        const int r = dos::remove_tree(path, &error_number);
        if (r == 0)
            removed(path);
        else
            could_not_remove(path, r, error_number);
    }
}

int create_work(const std::string &path, FileHandle &handle, bool exclusive) {
    auto &h = holds();
    // A hold whose file is gone (archived, sent, deleted) has done its work.
    for (auto it = h.begin(); it != h.end();) {
        if ((it->first == path && !exclusive) || !file_exists(it->first)) {
            dos::release_hold(it->second);
            it = h.erase(it);
        } else {
            ++it;
        }
    }
    const std::string actual = dos::resolve_name(path, dos::NameKind::regular_file);
    int hold = -1;
    FileHandle fd = no_handle;
    const int r = dos::create_held_file(actual, fd, hold, exclusive);
    if (r != 0) return r;
    h.emplace_back(actual, hold);
    handle = fd;
    return 0;
}

} // namespace

int file_create_work(const std::string &path, FileHandle &handle) {
    return create_work(path, handle, false);
}

int file_create_work_named(const std::string &directory, const char *extension, std::string &path,
                           FileHandle &handle) {
    constexpr int32_t hundredths_per_day = 24 * 60 * 60 * 100;
    constexpr int names_to_try = 100;
    const DosTime t = get_time();
    const int32_t now = ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
    int r = 80;
    for (int k = 0; k < names_to_try && r == 80; ++k) {
        const int32_t at = (now + k) % hundredths_per_day;
        char name[24];
        std::snprintf(name, sizeof name, "%02d%02d%02d%02d.%.3s", at / 360000, at / 6000 % 60,
                      at / 100 % 60, at % 100, extension);
        path = directory.empty() ? name : join_path(directory, name);
        r = create_work(path, handle, true);
    }
    return r;
}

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

} // namespace control
