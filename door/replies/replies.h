// Reply import with duplicate protection.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/record.h"

namespace replies {

// DUPS_JUX.<nnn>: 2,002 slots of three u16 words; slot 0 = last_slot, entry_count.
struct DupTable : hostdata::FixedRecord<12012> {
    uint16_t last_slot() const { return u16(0); }
    uint16_t entry_count() const { return u16(2); }
    void set_last_slot(uint16_t v) { set_u16(0, v); }
    void set_entry_count(uint16_t v) { set_u16(2, v); }
    uint16_t word(int slot, int w) const { return u16(6 * slot + 2 * w); }
    void set_word(int slot, int w, uint16_t v) { set_u16(6 * slot + 2 * w, v); }
};
static_assert(sizeof(DupTable) == 12012);

DupTable &dup_table();
void load_dup_table();
void save_dup_table();
int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);
void process_reply_file(const std::string &path);

} // namespace replies
