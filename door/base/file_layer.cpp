// The door's file layer over the platform's file services.
//
// Only file_open retries and ends the call; every other operation is one attempt whose
// DOS result goes back to the caller. When file_open gives up, one line with the system's
// own reason goes to standard error (the caller sees nothing) before the exit path.
#include "door/base/file_layer.h"

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "platform/dos/files.h"

#include <cstdio>
#include <cstring>

namespace base {

namespace {

constexpr int32_t open_retry_hundredths = 30000; // five minutes

bool has_wildcards(const std::string &name) {
    return name.find_first_of("*?") != std::string::npos;
}

uint32_t clamp_size(uint64_t size_bytes) {
    return size_bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size_bytes);
}

// The first regular file that `path` names: a pattern is searched without following
// links; a plain name is looked up (links followed, case fall-back). 0 found, 2 absent, or
// the DOS result of a look-up that failed or of a name that is no regular file (a
// directory, a FIFO, a device, a socket in a file's place is damage, not absence).
int first_match(const std::string &path, uint64_t &size_bytes) {
    std::string directory, name;
    dos::split_path(path, directory, name);
    if (has_wildcards(name)) {
        std::vector<dos::FoundFile> found;
        const int r = dos::find_files(directory, name, found);
        if (dos::is_absence(r) || (r == 0 && found.empty()))
            return dos::error::file_not_found;
        if (r != 0)
            return r;
        size_bytes = found.front().size_bytes;
        return 0;
    }
    std::string actual;
    if (const int r = dos::resolve_name(path, dos::NameKind::regular_file, actual))
        return r;
    dos::PathInfo info;
    const int r = dos::look_up(actual, true, info);
    if (dos::is_absence(r))
        return dos::error::file_not_found;
    if (r != 0)
        return r;
    if (info.type != dos::FileType::regular)
        return dos::refuse_type(info.type);
    size_bytes = info.size_bytes;
    return 0;
}

void (*g_before_sharing_wait)() = nullptr;

// Sharing conflicts and device errors may pass; a permission refusal will not, nor will
// a bad name or a process out of handles.
bool worth_retrying(int result) {
    return result > dos::error::too_many_files && !dos::last_failure_is_refusal();
}

// One open with the retries of file_open; the DOS result, the name used in `actual`.
int open_retrying(const std::string &path, int mode, FileHandle &handle, std::string &actual) {
    const bool deny_write = mode == 2;
    FileHandle h = no_handle;
    int result = dos::resolve_name(path, dos::NameKind::regular_file, actual);
    if (result == 0)
        result = dos::open_file(actual, deny_write, h);
    if (worth_retrying(result)) {
        if (g_before_sharing_wait != nullptr)
            g_before_sharing_wait();
        int32_t retry_deadline = clock_ahead(open_retry_hundredths);
        while (worth_retrying(result) && !deadline_passed(retry_deadline)) {
            dos::sleep_tick();
            result = dos::resolve_name(path, dos::NameKind::regular_file, actual);
            if (result == 0)
                result = dos::open_file(actual, deny_write, h);
        }
    }
    if (result == 0)
        handle = h;
    return result;
}

// "cannot open <path>: <reason> (DOS error n)": the file layer's line for a failed call.
std::string file_error_text(const char *what, const std::string &path, int dos_result) {
    return std::string(what) + " " + path + ": " + dos::last_failure_reason() + " (DOS error " +
           std::to_string(dos_result) + ")";
}

} // namespace

void set_before_sharing_wait(void (*notice)()) {
    g_before_sharing_wait = notice;
}

void report_file_error(const char *what, const std::string &path, int dos_result) {
    report_error(file_error_text(what, path, dos_result));
}

std::string file_error_line(const char *what, const std::string &path, int dos_result) {
    return file_error_text(what, path, dos_result);
}

int file_open(const std::string &path, int mode, FileHandle &handle) {
    std::string actual;
    int result = open_retrying(path, mode, handle, actual);
    if (result != 0)
        end_call(file_error_text("cannot open", actual, result));
    return 0;
}

int file_try_open(const std::string &path, int mode, FileHandle &handle) {
    std::string actual;
    return open_retrying(path, mode, handle, actual);
}

int file_create(const std::string &path, int attributes, FileHandle &handle) {
    (void)attributes; // callers pass 0, a normal file; POSIX has no DOS attributes
    std::string actual = dos::resolve_name(path, dos::NameKind::regular_file);
    return dos::create_file(actual, handle);
}

int file_create_new(const std::string &path, FileHandle &handle) {
    std::string actual = dos::resolve_name(path, dos::NameKind::regular_file);
    return dos::create_new_file(actual, handle);
}

int file_close(FileHandle handle) {
    return dos::close_file(handle);
}

int file_read(FileHandle handle, uint32_t count, void *buffer, uint32_t &bytes_read) {
    std::size_t done = 0;
    int r = dos::read_file(handle, buffer, count, done);
    bytes_read = static_cast<uint32_t>(done);
    return r;
}

int file_write(FileHandle handle, uint32_t count, const void *buffer, uint32_t &bytes_written) {
    std::size_t done = 0;
    int r = dos::write_file(handle, buffer, count, done);
    bytes_written = static_cast<uint32_t>(done);
    return r;
}

int file_write_at(FileHandle handle, uint32_t offset, uint32_t count, const void *buffer,
                  uint32_t &bytes_written) {
    std::size_t done = 0;
    int r = dos::write_file_at(handle, buffer, count, offset, done);
    bytes_written = static_cast<uint32_t>(done);
    return r;
}

int file_read_at(FileHandle handle, uint32_t offset, uint32_t count, void *buffer,
                 uint32_t &bytes_read) {
    std::size_t done = 0;
    int r = dos::read_file_at(handle, buffer, count, offset, done);
    bytes_read = static_cast<uint32_t>(done);
    return r;
}

int file_flush(FileHandle handle) {
    return dos::file_flush(handle);
}

int flush_directory(const std::string &path) {
    return dos::flush_directory(path);
}

int file_truncate(FileHandle handle, uint32_t length) {
    return dos::truncate_file(handle, length);
}

int file_seek(FileHandle handle, int origin, int32_t offset, uint32_t &new_position) {
    if (origin < 0 || origin > 3)
        return -1;
    if (origin == 3)
        return dos::error::invalid_function; // inside the accepted range, but no such origin
    int64_t position = 0;
    int r = dos::seek_file(handle, origin, offset, position);
    if (r == 0)
        new_position = clamp_size(static_cast<uint64_t>(position));
    return r;
}

int file_exists(const std::string &path) {
    const int r = file_look_up(path);
    return r == 0 ? 1 : r == dos::error::file_not_found ? 0 : -1;
}

int file_look_up(const std::string &path) {
    uint64_t size = 0;
    return first_match(path, size);
}

int file_size(const std::string &path, uint32_t &size) {
    uint64_t size_bytes = 0;
    int r = first_match(path, size_bytes);
    if (r == 0)
        size = clamp_size(size_bytes);
    return r;
}

int make_directory(const std::string &path) {
    return dos::make_dir(path);
}

int same_text(const char *a, const char *b) {
    if (!a)
        a = "";
    if (!b)
        b = "";
    std::size_t n = std::strlen(a);
    if (std::strlen(b) != n)
        return 0;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z')
            x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y)
            return 0;
    }
    return 1;
}

int file_delete(const std::string &path) {
    return dos::remove_file(dos::resolve_name(path, dos::NameKind::any));
}

int directory_exists(const std::string &path) {
    std::string actual;
    if (dos::resolve_name(path, dos::NameKind::directory, actual) != 0)
        return -1;
    dos::PathInfo info;
    const int r = dos::look_up(actual, true, info);
    if (dos::is_absence(r))
        return 0;
    if (r != 0)
        return -1;
    return info.type == dos::FileType::directory ? 1 : 0;
}

std::vector<std::string> file_find(const std::string &pattern) {
    std::vector<std::string> names;
    file_find(pattern, names);
    return names;
}

int file_find(const std::string &pattern, std::vector<std::string> &names) {
    names.clear();
    std::string directory, name;
    dos::split_path(pattern, directory, name);
    std::vector<dos::FoundFile> found;
    int r = dos::find_files(directory, name, found);
    if (r == 0)
        for (auto &f : found)
            names.push_back(std::move(f.name));
    return r;
}

int file_replace(const std::string &path, const void *bytes, uint32_t count) {
    return dos::replace_file(dos::resolve_name(path, dos::NameKind::regular_file), bytes, count);
}

} // namespace base
