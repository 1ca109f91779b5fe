// Sharing with DOS programs under an emulator: the emulator byte and the holdings by handle.
//
// Which kind of lock at emulator_share_offset: an open-file-description lock. DOSBox-X's
// F_GETLK test sees OFD locks like classic ones (the two kinds conflict across processes),
// so it refuses its DOS program either way. A classic lock would be wrong for the door: it
// belongs to the process and goes with any close of any descriptor of the file in it, and
// the door opens one file more than once (a mode-0 read beside the mode-2 holder of the
// same holding file): closing the reader would silently drop the holder's deny-write. The
// OFD lock lasts exactly as long as the handle, like the door's own byte.
//
// Order in a mode-2 open: our read lock first, then the test for anyone else's lock (an
// F_OFD_GETLK never reports the lock of the same description). A DOS open that tests after
// our lock is taken sees it; one that took its lock before our test is seen by us. Only a
// DOS open that tested before our lock and locks after our test gets past, which the
// emulator's own test-then-lock allows between two DOS programs as well.
#include "platform/dos/share.h"

#include "platform/dos/eintr.h"
#include "platform/dos/files.h"
#include "platform/dos/share_dosemu.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/types.h>

static_assert(sizeof(off_t) >= 8, "the emulator byte lies at 4 GiB");

namespace dos {

namespace {

// Lock directory holdings by descriptor; the emulator byte needs no bookkeeping.
std::map<int, dosemu::Holding> holdings;

bool is_conflict(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EACCES;
}

struct ::flock emulator_byte(short type) {
    struct ::flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(emulator_share_offset);
    lock.l_len = 1;
    return lock;
}

// A conflict gives sharing_violation with EAGAIN; a file system that cannot lock that far out
// (EINVAL, EOVERFLOW) is one no emulator shares through either, and the open goes on without it.
int lock_call_failed(int e, int &error_number) {
    if (e == EINVAL || e == EOVERFLOW)
        return 0;
    error_number = is_conflict(e) ? EAGAIN : e;
    return is_conflict(e) ? error::sharing_violation : dos_error(e);
}

int take_emulator_byte(int fd, bool deny_write, int &error_number) {
    if (deny_write) {
        struct ::flock mine = emulator_byte(F_RDLCK);
        // Refused by a write lock: a DOS program denies reading.
        if (retry_on_eintr([&] { return system_calls().fcntl(fd, F_OFD_SETLK, &mine); }) != 0)
            return lock_call_failed(errno, error_number);
    }
    struct ::flock probe = emulator_byte(F_WRLCK);
    if (retry_on_eintr([&] { return system_calls().fcntl(fd, F_OFD_GETLK, &probe); }) != 0)
        return lock_call_failed(errno, error_number);
    // A write lock refuses both modes; a read lock (someone denies writing) refuses mode 2.
    if (probe.l_type == F_WRLCK || (probe.l_type == F_RDLCK && deny_write)) {
        error_number = EAGAIN;
        return error::sharing_violation; // the caller's close lets our read lock go
    }
    return 0;
}

} // namespace

int share_open(int fd, const std::string &path, bool deny_write, int &error_number) {
    error_number = 0;
    int r = take_emulator_byte(fd, deny_write, error_number);
    if (r != 0)
        return r;
    dosemu::Settings settings;
    int configured = dosemu::settings_from(std::getenv("JUXDOSEMU"), settings);
    if (configured == 0)
        return 0;
    if (configured < 0) {
        // Sharing the sysop asked for and cannot be had: no open goes ahead unprotected.
        error_number = EINVAL;
        return dos_error(EINVAL);
    }
    dosemu::Holding holding;
    r = dosemu::take(settings, path, deny_write, holding, error_number);
    if (r != 0)
        return r;
    share_close(fd); // a number closed behind this layer's back: its old holding goes
    holdings[fd] = std::move(holding);
    return 0;
}

void share_close(int fd) {
    auto it = holdings.find(fd);
    if (it == holdings.end())
        return;
    dosemu::give_back(it->second);
    holdings.erase(it);
}

} // namespace dos
