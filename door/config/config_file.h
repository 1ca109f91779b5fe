// The conference configuration file: one ConfigEntry (door/hostdata/records.h) per
// conference of the caller's list.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/records.h"

namespace config {

using hostdata::ConfigEntry;

bool write_config_file(const std::string &path); // false: not made (see the .cpp)
void send_config_file();
int16_t add_config_to_packet();

} // namespace config
