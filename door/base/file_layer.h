// The door's file layer: every host and door file is opened through here.
//
// Contract:
// - Results are DOS codes, named in platform/dos/errors.h (dos::error): 0 success.
// - Writes are whole or fail: file_write and file_write_at give 0 only when every byte is
//   written, and disk_full for a disk that took less.
// - file_open never returns a failure: errors 1-4 (invalid function to too many open
//   files) end the call at once through
//   base::exit_door(); so does a refusal that waiting cannot change (access_denied from the file's
//   permissions or a read-only file system); other errors above 4 (sharing conflicts,
//   device errors) are retried for five minutes on the call clock (one 10 ms clock tick
//   between attempts), then the call ends the same way.
// - Mode 2: read and write, writing denied to others (a second mode-2 open, in this or
//   another process, meets sharing_violation). Any other mode: read only, nothing denied.
// - Names: when a path does not exist exactly, a name in its directory that matches
//   without regard to the case of a-z is used (file_open, file_exists, file_size,
//   file_find). file_create replaces such a file under its existing name.
// - A plain name (file_open, file_exists, file_size) follows a symbolic link, so a sysop
//   may link host files into place; a pattern search (file_find, and file_exists and
//   file_size of a name holding * or ?) never does, so an unpacked link is never taken up.
// - A read that meets the end of the file is no error: fewer bytes come back.
// - Only regular files are host or door files: a directory, FIFO, device or socket in a
//   file's place is refused at once (access_denied, never retried), and no open ever waits
//   on one.
// - A failed look-up is never absence: only ENOENT and ENOTDIR mean "no such file".
#pragma once

#include "platform/dos/errors.h"

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// One line to standard error, "juxdoor: <what> <path>: <the system's reason> (DOS error
// <code>)", with the errno of the file layer's last failure: the sysop's account of a
// file operation that failed.
void report_file_error(const char *what, const std::string &path, int dos_result);
// The same text without "juxdoor: ", for a line that ends the call (end_call).
std::string file_error_line(const char *what, const std::string &path, int dos_result);

using FileHandle = int;
constexpr FileHandle no_handle = -1;

// Called once before an open starts waiting out a sharing conflict (up to five
// minutes): the terminal sends what it has gathered, so the caller sees the screen the
// door stands at. nullptr: nothing.
void set_before_sharing_wait(void (*notice)());

int file_open(const std::string &path, int mode, FileHandle &handle);
// file_open with the same retries, for a file whose failure the caller reports itself:
// the last DOS result comes back instead of ending the call, and nothing is printed.
int file_try_open(const std::string &path, int mode, FileHandle &handle);
int file_create(const std::string &path, int attributes, FileHandle &handle);
// Creates a new empty file only when no file of that name (in any case) exists: file_exists when
// one does. Two nodes creating a shared file at once never empty each other's work.
int file_create_new(const std::string &path, FileHandle &handle);
int file_close(FileHandle handle);
int file_read(FileHandle handle, uint32_t count, void *buffer, uint32_t &bytes_read);
int file_write(FileHandle handle, uint32_t count, const void *buffer, uint32_t &bytes_written);
// Writes at `offset` without moving the handle's position: one call instead of a seek and
// a write, for files updated record by record.
int file_write_at(FileHandle handle, uint32_t offset, uint32_t count, const void *buffer,
                  uint32_t &bytes_written);
// Reads at `offset` without moving the handle's position; fewer bytes only at the end.
int file_read_at(FileHandle handle, uint32_t offset, uint32_t count, void *buffer,
                 uint32_t &bytes_read);
// The file's data on the disk before it returns (nothing with JUX_SYNC=off): the door's
// commit points flush through here and nowhere else. DOS result.
int file_flush(FileHandle handle);
// The names of the directory that holds `path` on the disk (nothing with JUX_SYNC=off),
// for a file just created or renamed there. DOS result.
int flush_directory(const std::string &path);
// Cuts the file to `length` bytes. DOS result.
int file_truncate(FileHandle handle, uint32_t length);
// origin 0 start, 1 current, 2 end; -1 for an origin outside 0-3 (position unchanged).
int file_seek(FileHandle handle, int origin, int32_t offset, uint32_t &new_position);
// 1 when at least one regular file matches (the name part may hold * and ?), 0 when
// none does, -1 when nobody can tell: a look-up or directory read failed, or a plain name
// is there but no regular file (a directory, a FIFO, a device, a socket). Only ENOENT and
// ENOTDIR mean 0. After -1, report_file_error("cannot look up", ...) says why.
int file_exists(const std::string &path);
// The same as a DOS result: 0 found, file_not_found for none, any other value the failure.
int file_look_up(const std::string &path);
// 0 and the size of the first regular file that matches; file_not_found when none does;
// any other DOS
// result is a failure as file_exists's -1.
int file_size(const std::string &path, uint32_t &size);
// DOS result; access_denied when the directory already exists.
int make_directory(const std::string &path);
// 1 when the texts are equal without regard to the case of a-z, else 0.
int same_text(const char *a, const char *b);
// Removes a file by name (through the case-insensitive lookup); the result is ignored by callers.
int file_delete(const std::string &path);
// 1 when path names a directory (exactly or without regard to case), 0 when nothing or
// something else is there, -1 when the look-up failed.
int directory_exists(const std::string &path);
// The bare names of the regular files (never symbolic links, never directories) in the
// directory of `pattern` that match its name part, * and ? as wildcards, a-z without
// regard to case, in directory order.
std::vector<std::string> file_find(const std::string &pattern);
// The same with the result of the directory listing (0, or the DOS result: a listing cut
// short by an error gives no names).
int file_find(const std::string &pattern, std::vector<std::string> &names);
// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`,
// so that a door that dies mid-write leaves the old file whole. DOS result.
int file_replace(const std::string &path, const void *bytes, uint32_t count);

} // namespace base
