// juxtool's commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace juxtool {

using Args = std::vector<std::string>;

int make_demo(const Args &args);
int show_packet(const Args &args);
int show_base(const Args &args);
int show_user(const Args &args);
int show_node(const Args &args);
int show_protocols(const Args &args);
int set_protocol(const Args &args);
int set_user(const Args &args);
int make_reply(const Args &args);

// "juxtool: <message>" on stderr; returns the failure exit code 1.
int fail(const std::string &message);
// The same for a file that is not what the command expects (wrong size or shape, a usage
// the command cannot take): exit code 2.
int refuse(const std::string &message);

// Why a file is not one record of `size` bytes, or "" when it is: `head` is its start (at
// least its first 4 bytes when it has them), file_size its whole size.
std::string record_shape(const std::vector<uint8_t> &head, uint64_t file_size, std::size_t size);
// The same for bytes that are the whole file.
std::string one_record_shape(const std::vector<uint8_t> &bytes, std::size_t size);
// A user record: one record of 452 bytes.
std::string user_record_shape(const std::vector<uint8_t> &bytes);

// Reads a file a command takes as one record of `size` bytes (at most that much is read):
// 0 and the record in `out`; otherwise the command's exit status, its line printed
// ("<path>: not a <what>: ..." for a file of the wrong shape).
int read_record_file(const std::string &path, std::size_t size, const char *what,
                     std::vector<uint8_t> &out);

} // namespace juxtool
