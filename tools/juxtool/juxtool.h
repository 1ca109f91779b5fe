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

// "juxtool: <message>" on stderr; returns the failure exit code.
int fail(const std::string &message);

} // namespace juxtool
