// The conference configuration file: one 34-byte ConfigEntry per conference of the
// caller's list (0: name, 32 bytes; 32: s16 number).
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/record.h"

namespace config {

struct ConfigEntry : hostdata::FixedRecord<34> {
    std::string name() const { return text(0, 32); }
    void set_name(const std::string &n) { set_text(0, 32, n); }
    int16_t number() const { return s16(32); }
    void set_number(int16_t v) { set_s16(32, v); }
};
static_assert(sizeof(ConfigEntry) == 34);

void write_config_file(const std::string &path);
void send_config_file();
int16_t add_config_to_packet();

} // namespace config
