// dosemu2's share markers, for the door's opens (used by share.cpp only).
//
// dosemu2 keeps DOS share modes out of the data file: for a file it builds a key, the file's
// Linux path with every '/' turned into '\', and marks an open with directories in its lock
// directory, one per fact about the open, each named <lock>/dosemu2_sh/<key>.<marker>:
//   compat    a compatibility-mode open      noncompat  any share-mode open
//   R, W      an open that reads, writes     denyR, denyW  an open that denies that
// and one more, <lock>/dosemu2_sh/<key> itself, held while the file is open at all (dosemu2
// tests it before a DOS delete, rename or attribute change). Every open tests and takes its
// markers under the exclusive lock <lock>/dosemu2_ex/<key>.
//
// Each of these locks is made the one way dosemu2 makes them, so that both sides can make,
// share and remove them in any order:
// 1. a temporary directory <lock>/<name>.XXXXXX (mode 0770) with a file LCK..<pid>_XXXXXX in
//    it, the file flocked exclusively before anyone can see it;
// 2. the temporary directory renamed onto <lock>/dosemu2_xx/<name> (dosemu2_xx made 0775
//    first); when a non-empty directory is there already, only the LCK.. file is moved into
//    it and the temporary directory removed. A lock directory is so never empty, and an
//    empty one (a holder letting go) can be replaced by the rename. A plain file in its
//    place, which an earlier door made, is removed and the rename tried again;
// 3. LCK.. files in it that nobody flocks any more (their holder died) are removed;
// 4. the directory is opened and flocked: shared for a marker, exclusively for dosemu2_ex
//    and for the test whether a marker is held (that flock fails while anyone shares it).
// Letting go: the LCK.. file is removed and closed, the directory removed (which fails while
// another holder's file is in it), closed, and dosemu2_xx removed the same way. So when the
// last holder is gone nothing is left of any of it.
//
// dosemu2 waits in its flocks; the door makes every flock non-blocking and takes a held one
// as a sharing conflict, which the file layer retries for five minutes: a stopped emulator
// never hangs a door, and the caller sees the usual wait.
//
// The door's opens under those rules (dosemu2's rules for share-mode opens):
//   mode 2 (read/write, deny write): refused while compat, denyR, denyW or W is held;
//          holds noncompat, R, W, denyW and the plain marker.
//   mode 0 (read only, deny none):   refused while compat or denyR is held, except that
//          beside a compatibility open that nobody writes through (compat held, W not)
//          it goes ahead, as dosemu2 lets a read-only share open do; holds noncompat, R and
//          the plain marker.
// So a DOS program's writing compatibility open refuses the door as DOS does between
// processes, and the door's open refuses a DOS compatibility open.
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

// One lock made as above.
struct Lock {
    std::string area;      // <lock>/dosemu2_sh or <lock>/dosemu2_ex
    std::string path;      // <area>/<name>
    std::string file_path; // <path>/LCK..<pid>_XXXXXX
    int dir_fd = -1;
    int file_fd = -1;
};
struct Holding {
    std::vector<Lock> locks; // the markers, then the plain marker
};

// One attempt at the door's open of `path` (see above): 0 and the markers in `holding`,
// or a DOS code and nothing held (error_number set as share_open says).
int take(const Settings &settings, const std::string &path, bool deny_write, Holding &holding,
         int &error_number);
// Lets the markers go, each as dosemu2 lets its own go (no exclusive lock needed).
void give_back(Holding &holding);

} // namespace dos::dosemu
