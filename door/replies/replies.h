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

// The in-memory table (door-wide), from load_dup_table to save_dup_table.
DupTable &dup_table();
// "<host_dir>/DUPS_JUX.<nnn>" of this node.
std::string dup_table_path();
// Zeros, then the node's file when it exists; counts above 2,000 are clamped to 2,000.
// The first load also adds an exit step that saves unsaved entries when the call ends.
void load_dup_table();
// Writes the 12,012 bytes atomically (a temporary file renamed over the old one).
void save_dup_table();
// 1 when the identity is new (it is recorded at once, the oldest slot giving way when the
// table is full), 0 when the table holds it already.
int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);
// Imports one reply file into the holding files, saves the table, then deletes the file.
// Expects load_dup_table to have run for this upload.
void process_reply_file(const std::string &path);

} // namespace replies
