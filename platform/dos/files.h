// File services of the door on POSIX, in DOS terms.
//
// Contract:
// - Every call is a single attempt (EINTR aside, which is retried inside, eintr.h) and
//   returns a DOS code of errors.h (0 success). The errno behind the last failure stays
//   readable through last_errno() for the stderr line.
// - Writes are whole or fail: a write gives 0 only when every byte is written, and one
//   that stops short (the disk took nothing more) gives error::disk_full. Callers never
//   check a count of bytes written against what they asked for.
// - Every call on a host file, the call log or a lock directory goes through the table
//   of system calls (SystemCalls below), so a test can fail any of them.
// - Handles are descriptors opened close-on-exec, so an outside program never inherits a
//   host file (nor, in mode 2, its sharing lock).
// - Names: resolve_name() applies the case-insensitive fall-back: when a path does not
//   exist exactly, a name in its directory that equals the last component without regard to
//   the case of a-z is used. Only the last component is looked up that way.
// - Sharing (the one subtle part): a deny-write open takes a non-blocking open-file-
//   description write lock on one byte at share_lock_offset (lock_bytes.h).
//   Two such opens conflict, in one process or two (sharing_violation); a read-only open takes no
//   lock and so always succeeds beside a holder. The lock belongs to the open file
//   description: it goes with the last close or the holder's death, and closing another
//   descriptor of the same file does not drop it (unlike classic per-process locks).
//   On top of it, DOS programs under an emulator see each open and may refuse one, a
//   read-only open too (share.h).
#pragma once

#include "platform/dos/errors.h"
#include "platform/dos/lock_bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// What a name must be for resolve_name to accept it.
enum class NameKind {
    any,          // anything that exists (symbolic links not followed)
    regular_file, // a regular file, symbolic links followed
    directory,    // a directory, symbolic links followed
};

// The path to use for `path`: `path` itself when it exists as `kind`, else the first entry
// of its directory (in directory order) that matches the last component without regard to
// case and is of `kind`, else `path` unchanged.
std::string resolve_name(const std::string &path, NameKind kind);
// The same, telling a search that failed from one that found nothing: 0 with the name to
// use in `actual`, or the DOS result of a look-up or directory read that failed (`actual`
// then names the path it failed on), never taken for absence.
int resolve_name(const std::string &path, NameKind kind, std::string &actual);
// Splits "dir/name" into the directory with its slash ("" for the current one) and the name.
void split_path(const std::string &path, std::string &directory, std::string &name);

// Opens an existing file. deny_write: read-write with the sharing lock (a held lock gives
// sharing_violation); otherwise read-only without a lock. Only a regular file opens:
// anything else (a directory, a FIFO, a device, a socket) gives access_denied at once, as a refusal
// that waiting cannot change, and last_failure_reason() says what it is. The open never blocks: it
// is made non-blocking until the type is known.
int open_file(const std::string &path, bool deny_write, int &fd);
// Creates the file or cuts it to length 0, read-write, no lock; the name is used as given.
// A name that is no regular file is refused as open_file refuses it.
int create_file(const std::string &path, int &fd);
// Creates a new empty file and never touches an existing one (file_exists when it exists).
int create_new_file(const std::string &path, int &fd);
int close_file(int fd);
// Reads until `count` bytes or the end of the file; `done` counts what came, also on error.
int read_file(int fd, void *buffer, std::size_t count, std::size_t &done);
// Writes all `count` bytes unless an error stops it; `done` counts what was written.
int write_file(int fd, const void *buffer, std::size_t count, std::size_t &done);
// The same at a given position, leaving the file's own position where it was.
int write_file_at(int fd, const void *buffer, std::size_t count, int64_t offset, std::size_t &done);
// Reads at a given position until `count` bytes or the end of the file, leaving the
// file's own position where it was; `done` counts what came, also on error.
int read_file_at(int fd, void *buffer, std::size_t count, int64_t offset, std::size_t &done);
// whence 0 start, 1 current, 2 end; the new position comes back in `position`.
int seek_file(int fd, int whence, int64_t offset, int64_t &position);
// Removes a name (a symbolic link itself, never its target); directories are refused
// (access_denied).
int remove_file(const std::string &path);
int make_dir(const std::string &path);

// What a name is: the kinds a host file may be found as in place of a regular file.
enum class FileType {
    regular,
    directory,
    fifo,
    character_device,
    block_device,
    socket,
    symbolic_link,
    other
};
struct PathInfo {
    FileType type = FileType::other;
    uint64_t size_bytes = 0; // of a regular file
};
// Looks `path` up (links followed unless `follow_links` is false): 0 and `info` when the
// name exists; file_not_found or path_not_found when it does not (ENOENT, ENOTDIR: the only answers
// that mean absence); any other DOS result is a look-up that failed, whose errno last_errno()
// gives.
int look_up(const std::string &path, bool follow_links, PathInfo &info);
// "a directory", "a FIFO", "a device", "a socket", ...: what a name is, for a stderr line.
const char *type_name(FileType type);
// Records a name of the wrong kind as the last failure (a refusal, for
// last_failure_reason) and gives its DOS result, access_denied.
int refuse_type(FileType type);
// True when `dos_result`, the result of the last failing call of this layer, means "no
// such file or path": ENOENT or ENOTDIR only (ELOOP and ENAMETOOLONG, also path_not_found, do not).
bool is_absence(int dos_result);

struct FoundFile {
    std::string name; // bare name
    uint64_t size_bytes;
};
// Regular files of `directory` (never a symbolic link, never a directory) whose names
// match `name_pattern` (* any run of characters, ? one character, a-z without regard to
// case), in directory order. "." and ".." are never found. 0, or the DOS result of opening
// the directory.
int find_files(const std::string &directory, const std::string &name_pattern,
               std::vector<FoundFile> &found);
// 1 when `name` matches `pattern` as find_files matches.
int name_matches(const std::string &pattern, const std::string &name);

// Writes `count` bytes to a new temporary file in the directory of `path`, flushes it to
// the disk (file_flush), gives it the old file's permission bits (or 0666 less the umask
// when there was none), renames it over `path` and flushes the directory. The old file
// stays whole on any failure; the temporary file never stays behind.
int replace_file(const std::string &path, const void *bytes, std::size_t count);

// The call log's file: opened write-only for appending, created (mode 0644 less the
// umask) when missing, close-on-exec. DOS result.
int open_append_file(const std::string &path, int &fd);
// All `count` bytes at the end of a file opened by open_append_file in one write(), so a
// line never mixes with another node's appending to the same file. A write that stops
// short gives disk_full and nothing more is sent: the rest would land after someone
// else's line.
int append_whole(int fd, const void *bytes, std::size_t count);
// `text` on standard error, whole. Never through the table: a sysop's line comes out
// whatever a test makes the host files do.
void write_standard_error(std::string_view text);

// Durability. With JUX_SYNC=off (read at every call; the default is on) both do nothing
// and succeed: a sysop on a battery-backed machine then has the door covered against its
// own death, not against a power cut.
// file_flush: the file's data (and the size that reaches it) on the disk before it returns.
int file_flush(int fd);
// flush_directory: the names in the directory of `path` (a file's path) on the disk, so
// that a rename or a new file there outlives a power cut.
int flush_directory(const std::string &path);
// True unless JUX_SYNC is "off" (or "no", "0").
bool sync_enabled();
// Cuts the file to `length` bytes.
int truncate_file(int fd, int64_t length);

// Sleeps one clock tick: 10 ms.
constexpr int clock_tick_ms = 10;
void sleep_tick();

// errno onto a DOS code (0 for 0).
int dos_error(int error_number);
// The errno of the last failing call of this layer (0 when none failed yet).
int last_errno();
// True when the last failure was a refusal that waiting cannot change: the file's
// permissions (EACCES, EPERM) or a read-only file system (EROFS). A held sharing lock is
// never such a refusal (it gives sharing_violation), whatever errno the lock call used.
bool last_failure_is_refusal();
// The reason of the last failure for a stderr line: the system's text for its errno, or
// "it is a FIFO, not a regular file" when a name was of the wrong kind.
std::string last_failure_reason();

// The system calls behind this library: every call it makes on host files, on the call
// log and on the lock directories (files, holds, sharing), so that a test can make any of
// them fail with a chosen errno (or end the process inside one). Each returns what the
// POSIX call returns and sets errno. Every member starts empty, and an empty member of an
// installed table gets the real call, so a test names only the calls it replaces. The
// name look-ups are in it too: a look-up that fails must never pass for a file that is
// not there.
struct SystemCalls {
    int (*open)(const char *path, int flags, unsigned mode) = nullptr;
    long (*read)(int fd, void *buffer, std::size_t count) = nullptr;
    long (*write)(int fd, const void *buffer, std::size_t count) = nullptr;
    int (*fsync)(int fd) = nullptr;
    int (*rename)(const char *from, const char *to) = nullptr;
    long (*pwrite)(int fd, const void *buffer, std::size_t count, int64_t offset) = nullptr;
    long (*pread)(int fd, void *buffer, std::size_t count, int64_t offset) = nullptr;
    int64_t (*lseek)(int fd, int64_t offset, int whence) = nullptr;
    int (*unlink)(const char *path) = nullptr;
    // fcntl with a pointer argument: the byte locks (F_OFD_SETLK, F_OFD_GETLK and a struct
    // flock, lock_bytes.h); the flags of F_GETFL/F_SETFL (an open made non-blocking until
    // its type is known) travel in the pointer.
    int (*fcntl)(int fd, int command, void *argument) = nullptr;
    int (*mkdir)(const char *path, unsigned mode) = nullptr;
    // Linux releases the descriptor even when close reports an error.
    int (*close)(int fd) = nullptr;
    // Directory reads: opendir's DIR as an opaque pointer; read_directory gives the next
    // name, or nullptr at the end (errno unchanged) or on an error (errno set).
    void *(*open_directory)(const char *path) = nullptr;
    const char *(*read_directory)(void *directory) = nullptr;
    int (*close_directory)(void *directory) = nullptr;
    // linkat, for the held work files (holds.h) that appear under their name already held.
    int (*linkat)(int from_directory, const char *from, int to_directory, const char *to,
                  int flags) = nullptr;
    // The flush of a file's data (file_flush) and the cut of the holding files' stale
    // records (truncate_file).
    int (*fdatasync)(int fd) = nullptr;
    int (*ftruncate)(int fd, int64_t length) = nullptr;
    // stat, lstat and fstat; `status` is a struct stat.
    int (*stat)(const char *path, void *status) = nullptr;
    int (*lstat)(const char *path, void *status) = nullptr;
    int (*fstat)(int fd, void *status) = nullptr;
    int (*rmdir)(const char *path) = nullptr;
    // The access of a file rewritten whole (replace_file) kept as it was, and the mode of
    // a lock directory's marker made exact whatever the umask.
    int (*fchmod)(int fd, unsigned mode) = nullptr;
    int (*fchown)(int fd, unsigned owner, unsigned group) = nullptr;
    int (*chmod)(const char *path, unsigned mode) = nullptr;
    // The lock directory's markers are flocked, as the emulator flocks its own.
    int (*flock)(int fd, int operation) = nullptr;
};
// The real calls.
const SystemCalls &real_system_calls();
// The table in use: the rest of the platform layer makes its calls on host files through
// it too, so that a test reaches every one.
const SystemCalls &system_calls();
// Installs a table (copied); nullptr puts the real calls back.
void set_system_calls(const SystemCalls *calls);

} // namespace dos
