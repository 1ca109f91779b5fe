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
#include "platform/dos/errors.h"
#include "platform/dos/files.h"
#include "platform/dos/holds.h"

namespace base {

namespace {

std::vector<std::pair<std::string, int>> &holds() {
    static std::vector<std::pair<std::string, int>> h;
    return h;
}

// A hold whose file is gone (archived, sent, deleted) has done its work; so has the hold
// on `remade`, a file about to be made anew, which takes a hold of its own.
void release_spent_holds(const std::string &remade = std::string()) {
    auto &h = holds();
    for (auto it = h.begin(); it != h.end();) {
        if ((!remade.empty() && it->first == remade) || !file_exists(it->first)) {
            dos::release_hold(it->second);
            it = h.erase(it);
        } else {
            ++it;
        }
    }
}

// Makes the work file through `create` under its name on disk and keeps its hold. The
// creation's DOS result.
template <typename Create>
int hold_created(const std::string &path, FileHandle &handle, const Create &create) {
    const std::string actual = dos::resolve_name(path, dos::NameKind::regular_file);
    int hold = -1;
    FileHandle fd = no_handle;
    const int r = create(actual, fd, hold);
    if (r != 0)
        return r;
    holds().emplace_back(actual, hold);
    handle = fd;
    return 0;
}

// A new work file: a file of that name (in any case) is never touched.
int create_new_work(const std::string &path, FileHandle &handle) {
    release_spent_holds();
    return hold_created(path, handle, [](const std::string &actual, FileHandle &fd, int &hold) {
        return dos::create_held_file(actual, fd, hold, /*exclusive=*/true);
    });
}

} // namespace

int file_create_work(const std::string &path, FileHandle &handle) {
    release_spent_holds(path);
    return hold_created(path, handle, [](const std::string &actual, FileHandle &fd, int &hold) {
        return dos::create_held_file(actual, fd, hold);
    });
}

int file_create_work_named(const std::string &directory, const char *extension, std::string &path,
                           FileHandle &handle) {
    constexpr int names_to_try = 100;
    const DosTime t = get_time();
    const int32_t now = hostdata::call_clock_value(0, t.hour, t.minute, t.second, t.hundredths);
    int r = dos::error::file_exists;
    for (int k = 0; k < names_to_try && r == dos::error::file_exists; ++k) {
        const hostdata::CallClockFields at =
            hostdata::call_clock_fields((now + k) % hostdata::hundredths_per_day);
        char name[24];
        std::snprintf(name, sizeof name, "%02d%02d%02d%02d.%.3s", at.hour, at.minute, at.second,
                      at.hundredths, extension);
        path = directory.empty() ? name : join_path(directory, name);
        r = create_new_work(path, handle);
    }
    return r;
}

} // namespace base
