// juxtool's commands.
#pragma once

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

// "juxtool: <message>" on stderr; returns the failure exit code 1.
int fail(const std::string &message);
// The same for a file that is not what the command expects (wrong size or shape, a usage
// the command cannot take): exit code 2.
int refuse(const std::string &message);

// Why the bytes are not one record of `size` bytes (named `what`), or "" when they are.
std::string one_record_shape(const std::vector<uint8_t> &bytes, std::size_t size);
// A user record: one record of 452 bytes.
std::string user_record_shape(const std::vector<uint8_t> &bytes);

} // namespace juxtool
