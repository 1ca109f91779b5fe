// Reply import with duplicate protection.
//
// The duplicate table:
// - load_dup_table fills the table with zeros, then reads the file when it exists (a
//   shorter file leaves the rest zero). Counts above 2,000 are clamped to 2,000, so no
//   slot beyond 2,000 is ever read or written.
// - save_dup_table writes the 12,012 bytes through control::file_replace: a door that
//   dies while saving leaves the old table whole.
// - From the first load on, an exit step saves a table that holds unsaved entries, so a
//   call that ends during an import keeps what was imported before it ended.
//
// The import, process_reply_file(path):
// - Every message is shown one line: the access line, the duplicate line, the cut-short
//   line or "Importing To <conference>\n". A message is entered only when its conference
//   has a record, the caller may write there, its identity is new on this node and its
//   whole text is in the file.
// - The sender is always the caller's own user name, whatever the record says.
// - Texts of any length (up to 65,535 bytes) are entered whole; one that does not fit the
//   text buffer is copied through it in pieces.
// - The file is read to its end (or to a remainder shorter than a record), the holding
//   files are closed, the duplicate table is saved and only then is the file deleted, so
//   an upload cut short afterwards cannot post the same messages twice.
// The reply file is the caller's: every byte of it is untrusted; nothing in it can make
// the import read or write outside the reply file, the holding files and the table.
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
