// Reply import with duplicate protection.
//
// The import, process_reply_file(path) and import_reply_directory(directory):
// - Every message is shown one line: the access line, the duplicate line, the cut-short
//   line or "Importing To <conference>\n". A message is entered only when its conference
//   has a record, the caller may write there, its identity is new on this node and its
//   whole text is in the file.
// - The sender is always the caller's own user name, whatever the record says.
// - Texts of any length (up to 65,535 bytes) are entered whole; one that does not fit the
//   text buffer is copied through it in pieces.
// - The messages of one reply file go into the holding files as one group, and the lines
//   are kept meanwhile: they reach the caller once the holding files are released, so no
//   other node waits on a slow caller. One upload handles at most reply_limit() messages
//   (entered, refused or already imported), which also bounds what is kept.
// - Exactly once: a group's identities enter the node's duplicate table only once the
//   group is in the holding files, and the reply file is deleted only once the table says
//   so, in an order that holds across the death of the door and a power cut
//   (dup_table.cpp says how). Uploading the same reply file again, or the next upload
//   importing one left in the reply directory, enters each of its messages once.
// - A failure stops the import honestly: when a holding file or the table cannot be
//   written, or the reply file or the conference table cannot be read, nothing more is
//   entered, the caller gets stopped_line, one line on standard error names the file and
//   the reason, and the reply file stays in the reply directory for the next upload.
// - Full holding files stop it the same way with full_line; a reply file past the upload's
//   limit is removed after what fits was handled, with limit_line.
// The reply file is the caller's: every byte of it is untrusted; nothing in it can make
// the import read or write outside the reply file, the holding files and the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "door/hostdata/records.h"

namespace replies {

// What the caller sees when an import stops on a failure, on full holding files, and on
// an upload past its limit.
extern const char stopped_line[];
extern const char full_line[];
extern const char limit_line[];

// process_reply_file's results besides DOS codes.
constexpr int holding_full = -2; // the file stays
constexpr int over_limit = -3;   // the file is gone

// DUPS_JUX.<nnn>, described in door/hostdata/records.h.
using hostdata::DupTable;

// The three identity words of a message.
struct Identity {
    uint16_t a = 0, b = 0, c = 0;
};

// The in-memory table (door-wide), from load_dup_table to save_dup_table; it always holds
// what the file holds. Changed only through the operations below.
DupTable &dup_table();
// "<host_dir>/DUPS_JUX.<nnn>" of this node.
std::string dup_table_path();
// Opens the node's table for this upload, creating it (12,012 zero bytes) when missing,
// reads it (counts above 2,000 are clamped to 2,000) and settles the intent a door that
// ended mid-group left there. Starts the upload's count of handled messages. DOS result;
// on a failure the table is empty, nothing may be entered, and the stderr line has been
// written.
int load_dup_table();
// Closes the table (everything is on disk already), or writes the in-memory table to the
// file through a temporary file when it was never opened. DOS result; the stderr line on
// failure.
int save_dup_table();
// 1 when the table does not hold the identity, 0 when it does. Records nothing.
int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);
// Before a group's headers are written: its intent (the number of its first message in
// HDRH.SYS, its size, a check word of `ids`) on disk. DOS result; the stderr line on failure.
int note_group(uint16_t first_number, const std::vector<Identity> &ids);
// After the group is in the holding files: its identities recorded (the oldest slots
// giving way when the table is full) on disk and in memory, and the intent cleared. DOS
// result; the stderr line on failure.
int record_group(const std::vector<Identity> &ids);
// The same for one message.
int record_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);
// The check word of a group's identities, in order.
uint16_t group_check(const std::vector<Identity> &ids);
// The most messages one upload handles: JUX_REPLY_LIMIT, 1 to 2,000 (the table's size, so
// the table always covers a whole upload); 2,000 when unset or out of range.
int reply_limit();
// Messages handled since load_dup_table (entered, refused, already imported).
int &upload_handled();

// Imports one reply file into the holding files, then deletes it, and shows the caller its
// lines. 0 when the import ran to the file's end; holding_full or over_limit; otherwise the
// DOS result of the failure, after which the file stays and nothing more may be entered
// (the stderr line has been written; the caller's closing line is the caller's to show).
// Expects load_dup_table to have run for this upload.
int process_reply_file(const std::string &path);

// The whole import of an upload: load_dup_table, every regular *.JUX file of `directory`
// in directory order, save_dup_table. Stops at the first failure, full holding files or
// the limit, with the closing line to the caller. 0, or process_reply_file's result.
int import_reply_directory(const std::string &directory);

} // namespace replies
