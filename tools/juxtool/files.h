// juxtool's file helpers: whole-file reads with clear errors, a stored-method ZIP writer
// for the demo's sample reply archive, and archive member extraction through unzip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace juxtool {

using Bytes = std::vector<uint8_t>;

// Reads at most max_bytes from the start of a regular file into `out`; file_size gets the
// file's whole size (more than `out` holds when the file is larger). The open never waits
// (a FIFO, a device) and nothing but a regular file is read. 0: read; 1: the file cannot
// be read; 2: it is no regular file. `error` says why, naming the file.
int read_regular(const std::string &path, std::size_t max_bytes, Bytes &out, uint64_t &file_size,
                 std::string &error);
// A whole regular file of at most read_file_limit bytes; false and a one-line reason in
// `error` when it cannot be read, is no regular file or is larger.
constexpr std::size_t read_file_limit = 64u << 20;
bool read_file(const std::string &path, Bytes &out, std::string &error);
// Writes a whole file (created or replaced); false and a reason when it cannot.
bool write_file(const std::string &path, const Bytes &bytes, std::string &error);
// Replaces a file without a moment in which it is half written, as the door replaces its
// own (dos::replace_file: a temporary file in the same directory, flushed to disk, renamed
// over the old one, whose permissions and, where allowed, owner it keeps). A symbolic link
// is followed: its final target is replaced and the link stays a link.
bool write_file_atomic(const std::string &path, const Bytes &bytes, std::string &error);
bool make_dirs(const std::string &path, std::string &error);
// 1 when path is a directory holding at least one entry, 0 when it is empty or missing,
// -1 (and a reason) when it cannot be told.
int directory_has_entries(const std::string &path, std::string &error);
bool make_executable(const std::string &path, std::string &error);

struct ZipMember {
    std::string name;
    Bytes data;
};
// A ZIP archive of stored (uncompressed) members, as unzip reads it.
Bytes make_stored_zip(const std::vector<ZipMember> &members);

// True when the bytes start like a ZIP archive.
bool looks_like_zip(const Bytes &bytes);
// The member names of an archive (unzip -Z1), at most max_names of them; 0 listed, 1 a
// failure (the reason in `error`), 2 more names than max_names.
int zip_list(const std::string &archive, std::size_t max_names, std::vector<std::string> &names,
             std::string &error);
// One member's bytes (unzip -p), inflating at most max_bytes: 0 extracted, 1 a failure
// (the reason in `error`), 2 the member inflates to more (unzip is stopped there).
int zip_extract(const std::string &archive, const std::string &member, std::size_t max_bytes,
                Bytes &out, std::string &error);

// The unpack limits of the door's reply archives, from the same environment variables
// with the same defaults (JUX_UNZIP_LIMIT_BYTES 64 MiB, JUX_UNZIP_LIMIT_ENTRIES 1,000).
uint64_t unzip_limit_bytes();
uint64_t unzip_limit_entries();

// The call-clock value (hundredths through the week, Monday = day 1) of now + minutes.
int32_t call_clock_in_minutes(int minutes);

} // namespace juxtool
