// Reply import with duplicate protection.
//
// Contract of the import as a whole (import_reply_directory, process_reply_file):
// - Exactly once: a message's identity enters the node's duplicate table only once the
//   message is in the holding files, and the table file on disk is brought up to date
//   after each message, so a door that dies at any instant (SIGKILL included) leaves a
//   table that says exactly which messages are in. Uploading the same reply file again,
//   or the next upload importing one left in the reply directory, enters each of its
//   messages once.
// - A failure stops the import honestly: when a holding file or the table cannot be
//   written, or the reply file cannot be read, nothing more is entered, the caller gets
//   stopped_line, one line on standard error names the file and the reason, and the reply
//   file stays in the reply directory for the next upload.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/record.h"

namespace replies {

// What the caller sees when an import stops on a failure.
extern const char stopped_line[];

// DUPS_JUX.<nnn>: 2,002 slots of three u16 words; slot 0 = last_slot, entry_count, and a
// word carried as loaded. Slot 2,001 holds the intent of the message being entered (see
// dup_table.cpp): the HDRH.SYS offset its header goes to, and a check word of its identity.
struct DupTable : hostdata::FixedRecord<12012> {
    static constexpr int intent_slot = 2001;
    uint16_t last_slot() const { return u16(0); }
    uint16_t entry_count() const { return u16(2); }
    void set_last_slot(uint16_t v) { set_u16(0, v); }
    void set_entry_count(uint16_t v) { set_u16(2, v); }
    uint16_t word(int slot, int w) const { return u16(6 * slot + 2 * w); }
    void set_word(int slot, int w, uint16_t v) { set_u16(6 * slot + 2 * w, v); }
    uint32_t intent_offset() const { return u32(6 * intent_slot); }
    uint16_t intent_check() const { return u16(6 * intent_slot + 4); }
};
static_assert(sizeof(DupTable) == 12012);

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
