// Work-file holds. See work_file.h for the contract.
//
// The packet, the configuration copy and the control file are named by the time of day
// only, so the start-up sweep cannot tell whose they are by name: each is held while it
// lives, and what nobody holds belongs to a door that is gone.
#include "door/base/work_file.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/hostdata/records.h"
#include "platform/dos/files.h"
#include "platform/dos/holds.h"

namespace base {

namespace {

std::vector<std::pair<std::string, int>> &holds() {
    static std::vector<std::pair<std::string, int>> h;
    return h;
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
    if (r != 0)
        return r;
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
    constexpr int names_to_try = 100;
    const DosTime t = get_time();
    const int32_t now = hostdata::call_clock_value(0, t.hour, t.minute, t.second, t.hundredths);
    int r = 80;
    for (int k = 0; k < names_to_try && r == 80; ++k) {
        const hostdata::CallClockFields at =
            hostdata::call_clock_fields((now + k) % hostdata::hundredths_per_day);
        char name[24];
        std::snprintf(name, sizeof name, "%02d%02d%02d%02d.%.3s", at.hour, at.minute, at.second,
                      at.hundredths, extension);
        path = directory.empty() ? name : join_path(directory, name);
        r = create_work(path, handle, true);
    }
    return r;
}

} // namespace base
