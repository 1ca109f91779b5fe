// Holds on work files over open-file-description locks (Linux F_OFD_SETLK), the same kind
// as the sharing locks of files.cpp, on a byte of their own.
#include "platform/dos/holds.h"

#include "platform/dos/eintr.h"
#include "platform/dos/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dos {

namespace {

int report(int e, int *error_number) {
    if (error_number)
        *error_number = e;
    return dos_error(e);
}

// A non-blocking lock of `type` on `length` bytes from the hold byte (lock_bytes.h).
int lock_from_hold_byte(int fd, short type, int64_t length) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(hold_lock_offset);
    lock.l_len = static_cast<off_t>(length);
    return retry_on_eintr([&] { return system_calls().fcntl(fd, F_OFD_SETLK, &lock); });
}

// The hold of a living work file: a read lock on the hold byte.
int take_hold(int fd) {
    return lock_from_hold_byte(fd, F_RDLCK, 1);
}

// The proof that nobody holds the file nor has it open denying writes: a write lock from
// the hold byte to the sharing byte.
int lock_out_users(int fd) {
    return lock_from_hold_byte(fd, F_WRLCK, hold_and_share_bytes);
}

int open_eintr(const char *path, int flags, unsigned mode = 0) {
    return retry_on_eintr([&] { return system_calls().open(path, flags, mode); });
}

int close_fd(int fd) {
    return system_calls().close(fd);
}
int unlink_name(const char *path) {
    return system_calls().unlink(path);
}

// A second, read-only description of the file `fd` is, held: the caller may close `fd`.
int hold_of(const std::string &path, int fd, int &hold) {
    const int h = open_eintr(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (h < 0)
        return errno;
    struct stat by_name, by_fd;
    if (system_calls().fstat(h, &by_name) != 0 || system_calls().fstat(fd, &by_fd) != 0 ||
        by_name.st_ino != by_fd.st_ino || by_name.st_dev != by_fd.st_dev || take_hold(h) != 0) {
        const int e = errno != 0 ? errno : EAGAIN;
        close_fd(h);
        return e;
    }
    hold = h;
    return 0;
}

} // namespace

int create_held_file(const std::string &path, int &fd, int &hold, bool exclusive,
                     int *error_number) {
    std::string directory, name;
    split_path(path, directory, name);
    // An unnamed file, held before it is linked under its name: no moment without a hold.
    // The link never replaces a name that exists.
    int d = open_eintr(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                       0666);
    if (d >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(d);
        if (take_hold(d) == 0 && system_calls().linkat(AT_FDCWD, self.c_str(), AT_FDCWD,
                                                       path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            const int e = hold_of(path, d, hold);
            if (e == 0) {
                fd = d;
                return 0;
            }
            unlink_name(path.c_str());
            close_fd(d);
            return report(e, error_number);
        }
        close_fd(d); // the name exists, or no link from /proc: the plain way below
    }
    const int create = exclusive ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC;
    d = open_eintr(path.c_str(), O_RDWR | create | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (d < 0)
        return report(errno, error_number);
    // A FIFO or a device under a work file's name is no place for a packet: the open does
    // not wait for it, and it is refused.
    struct stat st;
    const int looked = system_calls().fstat(d, &st);
    if (looked != 0 || !S_ISREG(st.st_mode) ||
        system_calls().fcntl(d, F_SETFL, nullptr) != 0) { // blocking again
        const int e = looked == 0 && !S_ISREG(st.st_mode) ? EISDIR : errno;
        close_fd(d);
        return report(e, error_number);
    }
    const int e = hold_of(path, d, hold);
    if (e != 0) {
        if (exclusive)
            unlink_name(path.c_str()); // this call made it: it goes with the failure
        close_fd(d);
        return report(e, error_number);
    }
    fd = d;
    return 0;
}

void release_hold(int hold) {
    if (hold >= 0)
        close_fd(hold);
}

int remove_unheld(const std::string &path, int *error_number) {
    const int fd =
        open_eintr(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return report(errno, error_number);
    int result = 0;
    struct stat st;
    if (system_calls().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = report(errno != 0 ? errno : EISDIR, error_number);
    } else if (lock_out_users(fd) != 0) {
        const int e = errno;
        result = e == EAGAIN || e == EACCES ? error::sharing_violation : report(e, error_number);
        if (result == error::sharing_violation && error_number)
            *error_number = e;
    } else if (unlink_name(path.c_str()) != 0) {
        result = report(errno, error_number);
    }
    close_fd(fd);
    return result;
}

int remove_tree(const std::string &path, int *error_number) {
    const SystemCalls &calls = system_calls();
    struct stat st;
    if (calls.lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : report(errno, error_number);
    if (!S_ISDIR(st.st_mode)) // a link is removed itself, never what it points to
        return calls.unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : report(errno, error_number);
    void *dir = calls.open_directory(path.c_str());
    if (!dir)
        return report(errno, error_number);
    int result = 0;
    for (;;) {
        errno = 0;
        const char *name = calls.read_directory(dir);
        if (!name) {
            if (errno != 0 && result == 0)
                result = report(errno, error_number);
            break;
        }
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const int r = remove_tree(path + "/" + name, error_number);
        if (r != 0 && result == 0)
            result = r;
    }
    calls.close_directory(dir);
    if (result != 0)
        return result;
    return calls.rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : report(errno, error_number);
}

std::vector<std::string> list_names(const std::string &directory, const std::string &name_pattern) {
    std::vector<std::string> names;
    const SystemCalls &calls = system_calls();
    void *dir = calls.open_directory(directory.empty() ? "." : directory.c_str());
    if (!dir)
        return names;
    while (const char *name = calls.read_directory(dir)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::fnmatch(name_pattern.c_str(), name, FNM_CASEFOLD) == 0)
            names.emplace_back(name);
    }
    calls.close_directory(dir);
    return names;
}

} // namespace dos
