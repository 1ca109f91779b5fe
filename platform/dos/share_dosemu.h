// dosemu2's share markers, for the door's opens (used by share.cpp only).
//
// dosemu2 keeps DOS share modes out of the data file: for a file it builds a key, the file's
// Linux path with every '/' turned into '\', and marks an open with directories in its lock
// directory, <lock>/dosemu2_sh/<key>.<marker>, one per fact about the open:
//   compat    a compatibility-mode open      noncompat  any share-mode open
//   R, W      an open that reads, writes     denyR, denyW  an open that denies that
// A holder keeps the marker directory under a shared flock and, inside it, a file
// LCK..<pid>_<random> under an exclusive flock. A marker "is held" when an exclusive
// non-blocking flock of its directory fails. Each open tests and takes its markers under an
// exclusive flock of <lock>/dosemu2_ex/<key>.
//
// The door's opens under those rules:
//   mode 2 (read/write, deny write): refused while compat, denyR, denyW or W is held;
//          holds noncompat, R, W, denyW.
//   mode 0 (read only, deny none):   refused while compat or denyR is held;
//          holds noncompat, R.
// So a DOS program's compatibility open refuses the door as DOS does between processes,
// and the door's open refuses a DOS compatibility open.
//
// JUXDOSEMU = "<lock directory>" or "<lock directory>:<door prefix>=<dosemu2 prefix>".
// With a prefix pair, a path that starts with the door prefix (whole components) is keyed
// as dosemu2 sees it: the dosemu2 prefix in its place. Relative paths are keyed from the
// current directory; "." and ".." and doubled slashes are resolved by name, links are not.
#pragma once

#include "platform/dos/share.h"

#include <string>
#include <vector>

namespace dos::dosemu {

struct Settings {
    std::string lock_dir;
    std::string door_prefix; // empty: paths are keyed as they are
    std::string key_prefix;
};
// 1 read, 0 when `value` is null or empty (the lock directory protocol is off), -1 when
// it is ill-formed (no lock directory, or a prefix pair without both sides of its '=').
int settings_from(const char *value, Settings &settings);
// The key dosemu2 builds for `path`.
std::string key_for(const std::string &path, const Settings &settings);

struct Marker {
    int dir_fd = -1;
    int file_fd = -1;
    std::string dir_path;
    std::string file_name;
};
struct Holding {
    std::string exclusive_path; // <lock>/dosemu2_ex/<key>
    std::vector<Marker> markers;
};

// One attempt at the door's open of `path` (see above): 0 and the markers in `holding`,
// or a DOS code and nothing held (error_number set as share_open says).
int take(const Settings &settings, const std::string &path, bool deny_write, Holding &holding,
         int &error_number);
// Lets the markers go; a marker directory left empty is removed when no open is running.
void give_back(Holding &holding);

// The locking calls as installed (share.cpp).
const ShareCalls &calls();

} // namespace dos::dosemu
