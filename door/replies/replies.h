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
// - Exactly once: a message's identity enters the node's duplicate table only once the
//   message is in the holding files, and the table file on disk is brought up to date
//   after each message, so a door that dies at any instant (SIGKILL included) leaves a
//   table that says exactly which messages are in (dup_table.cpp says how). Uploading
//   the same reply file again, or the next upload importing one left in the reply
//   directory, enters each of its messages once.
// - A failure stops the import honestly: when a holding file or the table cannot be
//   written, or the reply file or the conference table cannot be read, nothing more is
//   entered, the caller gets stopped_line, one line on standard error names the file and
//   the reason, and the reply file stays in the reply directory for the next upload.
// The reply file is the caller's: every byte of it is untrusted; nothing in it can make
// the import read or write outside the reply file, the holding files and the table.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/records.h"

namespace replies {

// What the caller sees when an import stops on a failure.
extern const char stopped_line[];

// DUPS_JUX.<nnn>, described in door/hostdata/records.h.
using hostdata::DupTable;

// The in-memory table (door-wide), from load_dup_table to save_dup_table; it always holds
// what the file holds.
DupTable &dup_table();
// "<host_dir>/DUPS_JUX.<nnn>" of this node.
std::string dup_table_path();
// Opens the node's table for this upload, creating it (12,012 zero bytes) when missing,
// reads it (counts above 2,000 are clamped to 2,000) and settles the intent a door that
// ended mid-message left there. DOS result; on a failure the table is empty, nothing may be
// entered, and the stderr line has been written.
int load_dup_table();
// Writes the whole in-memory table to the file (in place while it is open, else through a
// temporary file renamed over it) and closes it. DOS result; the stderr line on failure.
int save_dup_table();
// 1 when the table does not hold the identity, 0 when it does. Records nothing.
int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);
// Before a message is appended: writes its intent (the HDRH.SYS offset its header goes to)
// to the table file. DOS result; the stderr line on failure.
int note_intent(uint16_t id_a, uint16_t id_b, uint16_t id_c, uint32_t header_offset);
// After the message is in the holding files: records its identity (the oldest slot giving
// way when the table is full) in the file and in memory, and clears the intent. DOS
// result; the stderr line on failure.
int record_message(uint16_t id_a, uint16_t id_b, uint16_t id_c);

// Imports one reply file into the holding files, then deletes it. 0 when the import ran
// to the file's end; otherwise the DOS result of the failure, after which the file stays
// and nothing more may be entered (the stderr line has been written; the caller's line is
// the caller's to show). Expects load_dup_table to have run for this upload.
int process_reply_file(const std::string &path);

// The whole import of an upload: load_dup_table, every regular *.JUX file of `directory`
// in directory order, save_dup_table. Stops at the first failure with stopped_line to the
// caller. 0, or the DOS result of the failure.
int import_reply_directory(const std::string &directory);

} // namespace replies
