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

// One message of a reply file, as an offline reader writes it.
struct ReplyMessage {
    uint16_t conference = 0;
    std::string from, to = "ALL", subject, date, text;
    uint16_t id_a = 0, id_b = 0, id_c = 0;
};
// A reply file (*.JUX): each message's record followed by its text.
std::vector<uint8_t> reply_file_bytes(const std::vector<ReplyMessage> &messages);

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
