// File services on POSIX: single attempts, errno translated here and nowhere else.
#include "platform/dos/files.h"

#include "platform/dos/eintr.h"
#include "platform/dos/share.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dos {

namespace {

int real_open(const char *path, int flags, unsigned mode) {
    return ::open(path, flags, static_cast<mode_t>(mode));
}
long real_read(int fd, void *buffer, std::size_t count) {
    return ::read(fd, buffer, count);
}
long real_write(int fd, const void *buffer, std::size_t count) {
    return ::write(fd, buffer, count);
}
int real_fsync(int fd) {
    return ::fsync(fd);
}
int real_rename(const char *from, const char *to) {
    return ::rename(from, to);
}
long real_pwrite(int fd, const void *buffer, std::size_t count, int64_t offset) {
    return ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
}
long real_pread(int fd, void *buffer, std::size_t count, int64_t offset) {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}
int64_t real_lseek(int fd, int64_t offset, int whence) {
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}
int real_unlink(const char *path) {
    return ::unlink(path);
}
int real_fcntl(int fd, int command, void *argument) {
    return ::fcntl(fd, command, argument);
}
int real_mkdir(const char *path, unsigned mode) {
    return ::mkdir(path, static_cast<mode_t>(mode));
}
int real_close(int fd) {
    return ::close(fd);
}
void *real_open_directory(const char *path) {
    return ::opendir(path);
}
const char *real_read_directory(void *directory) {
    struct dirent *entry = ::readdir(static_cast<DIR *>(directory));
    return entry ? entry->d_name : nullptr;
}
int real_close_directory(void *directory) {
    return ::closedir(static_cast<DIR *>(directory));
}
int real_fdatasync(int fd) {
    return ::fdatasync(fd);
}
int real_ftruncate(int fd, int64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length));
}
int real_linkat(int from_directory, const char *from, int to_directory, const char *to, int flags) {
    return ::linkat(from_directory, from, to_directory, to, flags);
}
int real_stat(const char *path, void *status) {
    return ::stat(path, static_cast<struct stat *>(status));
}
int real_lstat(const char *path, void *status) {
    return ::lstat(path, static_cast<struct stat *>(status));
}
int real_fstat(int fd, void *status) {
    return ::fstat(fd, static_cast<struct stat *>(status));
}
int real_rmdir(const char *path) {
    return ::rmdir(path);
}
int real_fchmod(int fd, unsigned mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode));
}
int real_fchown(int fd, unsigned owner, unsigned group) {
    return ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group));
}
int real_chmod(const char *path, unsigned mode) {
    return ::chmod(path, static_cast<mode_t>(mode));
}
int real_flock(int fd, int operation) {
    return ::flock(fd, operation);
}

// Every member left empty in `t` gets the real call.
SystemCalls completed(SystemCalls t) {
    // clang-format off
    if (!t.open) t.open = real_open;
    if (!t.read) t.read = real_read;
    if (!t.write) t.write = real_write;
    if (!t.fsync) t.fsync = real_fsync;
    if (!t.rename) t.rename = real_rename;
    if (!t.pwrite) t.pwrite = real_pwrite;
    if (!t.pread) t.pread = real_pread;
    if (!t.lseek) t.lseek = real_lseek;
    if (!t.unlink) t.unlink = real_unlink;
    if (!t.fcntl) t.fcntl = real_fcntl;
    if (!t.mkdir) t.mkdir = real_mkdir;
    if (!t.close) t.close = real_close;
    if (!t.open_directory) t.open_directory = real_open_directory;
    if (!t.read_directory) t.read_directory = real_read_directory;
    if (!t.close_directory) t.close_directory = real_close_directory;
    if (!t.linkat) t.linkat = real_linkat;
    if (!t.fdatasync) t.fdatasync = real_fdatasync;
    if (!t.ftruncate) t.ftruncate = real_ftruncate;
    if (!t.stat) t.stat = real_stat;
    if (!t.lstat) t.lstat = real_lstat;
    if (!t.fstat) t.fstat = real_fstat;
    if (!t.rmdir) t.rmdir = real_rmdir;
    if (!t.fchmod) t.fchmod = real_fchmod;
    if (!t.fchown) t.fchown = real_fchown;
    if (!t.chmod) t.chmod = real_chmod;
    if (!t.flock) t.flock = real_flock;
    // clang-format on
    return t;
}

const SystemCalls real_calls = completed(SystemCalls{});
SystemCalls calls = real_calls;

int saved_errno = 0;
bool saved_refusal = false;
bool saved_wrong_type = false; // the last failure was a name of the wrong kind
FileType saved_type = FileType::other;

// Records the errno for the stderr line and gives its DOS code.
int fail(int error_number) {
    saved_errno = error_number;
    saved_refusal = error_number == EACCES || error_number == EPERM || error_number == EROFS;
    saved_wrong_type = false;
    return dos_error(error_number);
}

FileType type_of(const struct stat &st) {
    if (S_ISREG(st.st_mode))
        return FileType::regular;
    if (S_ISDIR(st.st_mode))
        return FileType::directory;
    if (S_ISFIFO(st.st_mode))
        return FileType::fifo;
    if (S_ISCHR(st.st_mode))
        return FileType::character_device;
    if (S_ISBLK(st.st_mode))
        return FileType::block_device;
    if (S_ISSOCK(st.st_mode))
        return FileType::socket;
    if (S_ISLNK(st.st_mode))
        return FileType::symbolic_link;
    return FileType::other;
}

// A name that is there but no regular file: refused at once, as DOS refuses a directory
// (5); waiting cannot make it a file, and reading a FIFO or a device could last for ever.
int fail_wrong_type(FileType type) {
    saved_errno = type == FileType::directory ? EISDIR : EINVAL;
    saved_refusal = true;
    saved_wrong_type = true;
    saved_type = type;
    return error::access_denied;
}

// stat or lstat through the table; 0, or the errno.
int stat_name(const char *path, bool follow_links, struct stat &st) {
    const int r = retry_on_eintr(
        [&] { return follow_links ? calls.stat(path, &st) : calls.lstat(path, &st); });
    return r == 0 ? 0 : errno;
}

int stat_fd(int fd, struct stat &st) {
    const int r = retry_on_eintr([&] { return calls.fstat(fd, &st); });
    return r == 0 ? 0 : errno;
}

// A descriptor just opened non-blocking: kept only when it is a regular file, and then
// made blocking again. 0, or the DOS result (the descriptor then closed).
int keep_if_regular(int d) {
    struct stat st;
    if (const int e = stat_fd(d, st)) {
        calls.close(d);
        return fail(e);
    }
    if (!S_ISREG(st.st_mode)) {
        calls.close(d);
        return fail_wrong_type(type_of(st));
    }
    const int flags = calls.fcntl(d, F_GETFL, nullptr);
    if (flags < 0 ||
        calls.fcntl(d, F_SETFL,
                    reinterpret_cast<void *>(static_cast<intptr_t>(flags & ~O_NONBLOCK))) != 0) {
        const int e = errno;
        calls.close(d);
        return fail(e);
    }
    return 0;
}

// An open that failed: a socket cannot be opened at all (ENXIO), which must read as what
// it is, not as a drive that is not ready and worth five minutes of retries.
int fail_open(const char *path, int error_number) {
    struct stat st;
    if (error_number == EISDIR)
        return fail_wrong_type(FileType::directory);
    if (error_number == ENXIO && stat_name(path, true, st) == 0 && !S_ISREG(st.st_mode))
        return fail_wrong_type(type_of(st));
    return fail(error_number);
}

// Reads the next name of an open directory; false at the end or on an error (`failed`
// then set, the errno recorded).
bool next_name(void *dir, const char *&name, bool &failed) {
    errno = 0;
    name = calls.read_directory(dir);
    if (name)
        return true;
    if (errno != 0) {
        failed = true;
        fail(errno);
    }
    return false;
}

void ignore_result(int) {}

int fold(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

bool same_name(const std::string &a, const char *b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// 1 when `path` is of `kind`, 0 when it is not or is not there, or -1 when the look-up
// failed (its errno recorded).
int is_kind(const std::string &path, NameKind kind) {
    struct stat st;
    const int e = stat_name(path.c_str(), kind != NameKind::any, st);
    if (e == ENOENT || e == ENOTDIR)
        return 0;
    if (e != 0) {
        fail(e);
        return -1;
    }
    switch (kind) {
    case NameKind::any:
        return 1;
    case NameKind::regular_file:
        return S_ISREG(st.st_mode) ? 1 : 0;
    case NameKind::directory:
        return S_ISDIR(st.st_mode) ? 1 : 0;
    }
    return 0;
}

int open_retrying_eintr(const char *path, int flags, unsigned mode) {
    return retry_on_eintr([&] { return calls.open(path, flags, mode); });
}

// Repeats a read or write of the part not done yet until all `count` bytes are done, an
// error stops it, or a call moves nothing (the end of the file, or a disk that takes no
// more). `move(at)` makes one call for the bytes from `at` on; `done` counts what moved,
// also on error.
template <class Move> int move_all(std::size_t count, std::size_t &done, Move move) {
    done = 0;
    while (done < count) {
        const long n = retry_on_eintr([&] { return move(done); });
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The short-write rule: a write that took nothing more before all was written means the
// disk is full, and gives disk_full like ENOSPC.
int whole_write(int moved, std::size_t count, std::size_t done) {
    if (moved != 0)
        return moved;
    return done == count ? 0 : fail(ENOSPC);
}

} // namespace

int dos_error(int e) {
    switch (e) {
    case 0:
        return error::none;
    case ENOENT:
        return error::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return error::path_not_found;
    case EMFILE:
    case ENFILE:
        return error::too_many_files;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return error::access_denied;
    case EBADF:
        return error::invalid_handle;
    case ENOMEM:
        return error::no_memory;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EBUSY:
    case ETXTBSY:
        return error::sharing_violation;
    case ENOLCK:
        return error::lock_violation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return error::disk_full;
    case EEXIST:
        return error::file_exists;
    case EINVAL:
    case ESPIPE:
        return error::invalid_function;
    // Device errors: what a DOS driver would have reported as a critical error.
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ETIMEDOUT:
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return error::drive_not_ready;
    case EBADMSG:
    case EUCLEAN:
        return error::data_error;
    default:
        return error::general_failure; // EIO and the rest
    }
}

bool is_absence(int dos_result) {
    return (dos_result == error::file_not_found || dos_result == error::path_not_found) &&
           (saved_errno == ENOENT || saved_errno == ENOTDIR);
}

int last_errno() {
    return saved_errno;
}
bool last_failure_is_refusal() {
    return saved_refusal;
}

std::string last_failure_reason() {
    if (saved_wrong_type)
        return std::string("it is ") + type_name(saved_type) + ", not a regular file";
    return std::strerror(saved_errno);
}

const SystemCalls &real_system_calls() {
    return real_calls;
}

void set_system_calls(const SystemCalls *table) {
    calls = table ? completed(*table) : real_calls;
}

const SystemCalls &system_calls() {
    return calls;
}

std::string resolve_name(const std::string &path, NameKind kind) {
    std::string actual;
    resolve_name(path, kind, actual);
    return actual; // a failed search leaves a name whose own look-up or open then says why
}

int resolve_name(const std::string &path, NameKind kind, std::string &actual) {
    actual = path;
    if (path.empty())
        return 0;
    const int exact = is_kind(path, kind);
    if (exact == 1)
        return 0;
    if (exact < 0)
        return dos_error(saved_errno);
    std::string directory, name;
    split_path(path, directory, name);
    if (name.empty())
        return 0;
    void *dir = calls.open_directory(directory.empty() ? "." : directory.c_str());
    if (!dir) {
        const int e = errno;
        if (e == ENOENT || e == ENOTDIR)
            return 0; // no directory, so no such name in any case
        return fail(e);
    }
    const char *entry = nullptr;
    bool failed = false;
    int result = 0;
    while (next_name(dir, entry, failed)) {
        if (!same_name(name, entry))
            continue;
        const std::string candidate = directory + entry;
        const int k = is_kind(candidate, kind);
        if (k == 1) {
            actual = candidate;
            break;
        }
        if (k < 0) { // this one may be the file: nobody can say it is not there
            actual = candidate;
            result = dos_error(saved_errno);
            break;
        }
    }
    calls.close_directory(dir);
    if (result != 0)
        return result;
    // The name may lie in the part of the listing that was never read.
    return failed ? dos_error(saved_errno) : 0;
}

int look_up(const std::string &path, bool follow_links, PathInfo &info) {
    struct stat st;
    if (const int e = stat_name(path.c_str(), follow_links, st))
        return fail(e);
    info.type = type_of(st);
    info.size_bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return 0;
}

int refuse_type(FileType type) {
    return fail_wrong_type(type);
}

const char *type_name(FileType type) {
    switch (type) {
    case FileType::regular:
        return "a regular file";
    case FileType::directory:
        return "a directory";
    case FileType::fifo:
        return "a FIFO";
    case FileType::character_device:
    case FileType::block_device:
        return "a device";
    case FileType::socket:
        return "a socket";
    case FileType::symbolic_link:
        return "a symbolic link";
    case FileType::other:
        break;
    }
    return "no regular file";
}

int open_file(const std::string &path, bool deny_write, int &fd) {
    int flags = (deny_write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int d = open_retrying_eintr(path.c_str(), flags, 0);
    if (d < 0)
        return fail_open(path.c_str(), errno);
    if (const int r = keep_if_regular(d))
        return r;
    if (deny_write) {
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(share_lock_offset);
        lock.l_len = 1;
        if (calls.fcntl(d, F_OFD_SETLK, &lock) != 0) {
            int e = errno;
            calls.close(d);
            if (e == EAGAIN || e == EWOULDBLOCK || e == EACCES) {
                saved_errno = e;
                saved_refusal = false;           // a holder, not a permission: worth waiting for
                return error::sharing_violation; // another open file description holds it
            }
            return fail(e);
        }
    }
    // DOS programs under an emulator see this open and may refuse it (share.h).
    int share_errno = 0;
    int shared = share_open(d, path, deny_write, share_errno);
    if (shared != 0) {
        calls.close(d);
        saved_errno = share_errno;
        // A DOS program's share mode (a sharing violation) may pass, as a lock does; a lock
        // directory the door may not write will not.
        saved_refusal = shared == error::access_denied &&
                        (share_errno == EACCES || share_errno == EPERM || share_errno == EROFS);
        return shared;
    }
    fd = d;
    return 0;
}

namespace {

// A read-write create with `how` (O_TRUNC or O_EXCL), never sharing-locked.
int create_with(const std::string &path, int how, int &fd) {
    int d = open_retrying_eintr(path.c_str(),
                                O_RDWR | O_CREAT | how | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (d < 0)
        return fail_open(path.c_str(), errno);
    if (const int r = keep_if_regular(d))
        return r;
    fd = d;
    return 0;
}

} // namespace

int create_file(const std::string &path, int &fd) {
    return create_with(path, O_TRUNC, fd);
}

int create_new_file(const std::string &path, int &fd) {
    return create_with(path, O_EXCL, fd);
}

int close_file(int fd) {
    share_close(fd);
    // Linux releases the descriptor even when close reports EINTR: never close it twice.
    if (calls.close(fd) != 0 && errno != EINTR)
        return fail(errno);
    return 0;
}

int read_file(int fd, void *buffer, std::size_t count, std::size_t &done) {
    auto *p = static_cast<unsigned char *>(buffer);
    return move_all(count, done,
                    [&](std::size_t at) { return calls.read(fd, p + at, count - at); });
}

int write_file(int fd, const void *buffer, std::size_t count, std::size_t &done) {
    auto *p = static_cast<const unsigned char *>(buffer);
    const int r =
        move_all(count, done, [&](std::size_t at) { return calls.write(fd, p + at, count - at); });
    return whole_write(r, count, done);
}

int write_file_at(int fd, const void *buffer, std::size_t count, int64_t offset,
                  std::size_t &done) {
    auto *p = static_cast<const unsigned char *>(buffer);
    const int r = move_all(count, done, [&](std::size_t at) {
        return calls.pwrite(fd, p + at, count - at, offset + static_cast<int64_t>(at));
    });
    return whole_write(r, count, done);
}

int read_file_at(int fd, void *buffer, std::size_t count, int64_t offset, std::size_t &done) {
    auto *p = static_cast<unsigned char *>(buffer);
    return move_all(count, done, [&](std::size_t at) {
        return calls.pread(fd, p + at, count - at, offset + static_cast<int64_t>(at));
    });
}

int open_append_file(const std::string &path, int &fd) {
    const int d = open_retrying_eintr(path.c_str(),
                                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (d < 0)
        return fail(errno);
    fd = d;
    return 0;
}

int append_whole(int fd, const void *bytes, std::size_t count) {
    const long n = retry_on_eintr([&] { return calls.write(fd, bytes, count); });
    if (n < 0)
        return fail(errno);
    return static_cast<std::size_t>(n) == count ? 0 : fail(ENOSPC);
}

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        const long n = retry_on_eintr([&] { return ::write(2, text.data(), text.size()); });
        if (n <= 0)
            return; // nowhere left to say it
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

int seek_file(int fd, int whence, int64_t offset, int64_t &position) {
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0)
        return fail(EINVAL);
    int64_t r = calls.lseek(fd, offset, w);
    if (r < 0)
        return fail(errno);
    position = static_cast<int64_t>(r);
    return 0;
}

int remove_file(const std::string &path) {
    if (calls.unlink(path.c_str()) != 0)
        return fail(errno);
    return 0;
}

int make_dir(const std::string &path) {
    if (calls.mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST) {
            saved_errno = EEXIST;
            saved_refusal = false;
            return error::access_denied; // the name is taken
        }
        return fail(errno);
    }
    return 0;
}

int name_matches(const std::string &pattern, const std::string &name) {
    // Greedy match with one back-track point: the last '*' seen.
    std::size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == '?' ||
             (pattern[p] != '*' && fold(static_cast<unsigned char>(pattern[p])) ==
                                       fold(static_cast<unsigned char>(name[n]))))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return 0;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size() ? 1 : 0;
}

int find_files(const std::string &directory, const std::string &name_pattern,
               std::vector<FoundFile> &found) {
    found.clear();
    const char *dir_name = directory.empty() ? "." : directory.c_str();
    void *dir = calls.open_directory(dir_name);
    if (!dir)
        return fail(errno);
    const char *name = nullptr;
    bool failed = false;
    while (next_name(dir, name, failed)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (!name_matches(name_pattern, name))
            continue;
        struct stat st;
        // Never follow a link: a search result is always the regular file itself.
        std::string full = directory.empty() ? std::string(name) : directory + name;
        const int e = stat_name(full.c_str(), false, st);
        if (e == ENOENT || e == ENOTDIR)
            continue; // removed since the listing named it
        if (e != 0) {
            // A file that cannot be looked at is not known to be no reply file.
            fail(e);
            failed = true;
            break;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        found.push_back(FoundFile{name, static_cast<uint64_t>(st.st_size)});
    }
    calls.close_directory(dir);
    // A listing cut short by an error is no listing: the caller must not take part of it
    // for the whole directory.
    return failed ? dos_error(saved_errno) : 0;
}

int replace_file(const std::string &path, const void *bytes, std::size_t count) {
    std::string directory, name;
    split_path(path, directory, name);
    if (name.empty())
        return fail(EISDIR);

    struct stat old;
    const int old_errno = stat_name(path.c_str(), true, old);
    if (old_errno != 0 && old_errno != ENOENT)
        return fail(old_errno); // the old file's access is unknown: never guess it
    const bool had_old = old_errno == 0;
    if (had_old && !S_ISREG(old.st_mode))
        return fail_wrong_type(type_of(old));

    std::string temp;
    int fd = -1;
    for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = directory + "." + name + "." + std::to_string(::getpid()) + "." +
               std::to_string(attempt) + ".tmp";
        fd = open_retrying_eintr(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                                 0666);
        if (fd < 0 && errno != EEXIST)
            return fail(errno);
    }
    if (fd < 0)
        return fail(EEXIST);

    auto give_up = [&](int e) {
        calls.close(fd);
        calls.unlink(temp.c_str());
        return fail(e);
    };
    if (had_old) {
        // Other nodes and the host share these files: keep their access as it was.
        if (calls.fchmod(fd, old.st_mode & 07777) != 0)
            return give_up(errno);
        // Only a privileged process can keep the owner; the group often can be kept.
        if (calls.fchown(fd, old.st_uid, old.st_gid) != 0)
            ignore_result(calls.fchown(fd, static_cast<unsigned>(-1), old.st_gid));
    }
    std::size_t done = 0;
    int r = write_file(fd, bytes, count, done);
    if (r != 0)
        return give_up(saved_errno);
    if (file_flush(fd) != 0)
        return give_up(saved_errno);
    if (calls.close(fd) != 0 && errno != EINTR) {
        int e = errno;
        calls.unlink(temp.c_str());
        return fail(e);
    }
    if (calls.rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        calls.unlink(temp.c_str());
        return fail(e);
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    flush_directory(path);
    return 0;
}

bool sync_enabled() {
    const char *v = std::getenv("JUX_SYNC");
    if (!v)
        return true;
    return !(strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0 || std::strcmp(v, "0") == 0);
}

int file_flush(int fd) {
    if (!sync_enabled())
        return 0;
    if (retry_on_eintr([&] { return calls.fdatasync(fd); }) != 0)
        return fail(errno);
    return 0;
}

int flush_directory(const std::string &path) {
    if (!sync_enabled())
        return 0;
    std::string directory, name;
    split_path(path, directory, name);
    int dir_fd = open_retrying_eintr(directory.empty() ? "." : directory.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir_fd < 0)
        return fail(errno);
    const int rc = retry_on_eintr([&] { return calls.fsync(dir_fd); }) != 0 ? fail(errno) : 0;
    calls.close(dir_fd);
    return rc;
}

int truncate_file(int fd, int64_t length) {
    if (retry_on_eintr([&] { return calls.ftruncate(fd, length); }) != 0)
        return fail(errno);
    return 0;
}

void sleep_tick() {
    struct timespec t {
        0, clock_tick_ms * 1000000L
    };
    ::nanosleep(&t, nullptr); // an early wake-up only shortens one tick
}

void split_path(const std::string &path, std::string &directory, std::string &name) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory.clear();
        name = path;
    } else {
        directory = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

} // namespace dos
