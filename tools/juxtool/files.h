// juxtool's file helpers: whole-file reads with clear errors, a stored-method ZIP writer
// for the demo's sample reply archive, and archive member extraction through unzip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace juxtool {

using Bytes = std::vector<uint8_t>;

// Reads a whole file; false and a one-line reason in `error` when it cannot.
bool read_file(const std::string &path, Bytes &out, std::string &error);
// Writes a whole file (created or replaced); false and a reason when it cannot.
bool write_file(const std::string &path, const Bytes &bytes, std::string &error);
// Replaces a file without a moment in which it is half written: a temporary file in the
// same directory, flushed to disk, renamed over the old one (whose permissions it keeps).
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
// The member names of an archive (unzip -Z1), or false and a reason.
bool zip_list(const std::string &archive, std::vector<std::string> &names, std::string &error);
// One member's bytes (unzip -p), or false and a reason.
bool zip_extract(const std::string &archive, const std::string &member, Bytes &out,
                 std::string &error);

// A text from a host or caller file, for the terminal: printable ASCII as it is, every
// other byte as \xNN (a backslash as \\), cut to `width` characters of the original.
std::string escaped(const std::string &text, std::size_t width = std::string::npos);

// The call-clock value (hundredths through the week, Monday = day 1) of now + minutes.
int32_t call_clock_in_minutes(int minutes);

} // namespace juxtool
