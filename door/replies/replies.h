// Reply import with duplicate protection.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/records.h"

namespace replies {

// DUPS_JUX.<nnn>, described in door/hostdata/records.h.
using hostdata::DupTable;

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
int record_if_new(uint16_t id_a, uint16_t id_b, uint16_t id_c);
// Imports one reply file into the holding files, saves the table, then deletes the file.
// Expects load_dup_table to have run for this upload.
void process_reply_file(const std::string &path);

} // namespace replies
