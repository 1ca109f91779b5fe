// The node's duplicate table "<host_dir>/DUPS_JUX.<nnn>": the identity words of the last
// 2,000 messages imported on this node, 12,012 bytes (slot 0: last_slot, entry_count and
// a word carried as loaded; slots 1-2,000: id_a, id_b, id_c; slot 2,001 the intent).
//
// Exactly once, across a door that dies at any instant
// -----------------------------------------------------
// The table and the holding files are two files, and no write covers both. The door
// therefore keeps the table file open for the whole upload and updates it in place around
// each message, in this order:
//
//   1. intent   slot 2,001 := the offset P in HDRH.SYS where the message's header record
//               will go (32 bits; never 0, record 0 is the base header) and a check word
//               of its identity.
//   2. append   text to TXTH.SYS, header record at P, base header (HoldingWriter).
//   3. record   the ring slot after last_slot := the identity; then slot 0's last_slot and
//               entry_count; then slot 2,001 := zero.
//
// A message is in the holding files exactly when a complete header record stands at P
// (texts go to disk before their headers, and the holding-file repair counts every such
// record). So whatever instant the door died at, the next load can tell what happened by
// looking at P:
//   - no intent (P = 0): the table is exact.
//   - a complete record at P whose identity matches the check word and whose text lies
//     within TXTH.SYS: the message is in. If the slot at last_slot does not hold its
//     identity yet, step 3 did not finish: it is done now (writing the same ring slot
//     again is harmless).
//   - anything else (nothing at P, a partial record, another node's message appended
//     there after the repair overwrote ours): the message is not in, and the table never
//     recorded it; the next upload enters it.
// The ring slot is written only after the append, so a message that is not in never
// takes a slot, not even the oldest one of a full ring.
//
// Each update is a small write to a file that stays open: it survives the death of the
// process (the kernel holds it), not a power failure; no flush per message.
#include <cstdio>
#include <cstring>

#include "door/control/door.h"
#include "door/control/file_layer.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"
#include "door/replies/replies.h"

namespace replies {

namespace {

constexpr uint16_t ring_slots = 2000;
constexpr uint32_t header_bytes = 170;
constexpr int invalid_handle = 6; // DOS

control::FileHandle g_table = control::no_handle;

uint16_t clamped(uint16_t count) { return count > ring_slots ? ring_slots : count; }

// A 16-bit digest of the three words: tells our header at P from another's.
uint16_t identity_check(uint16_t a, uint16_t b, uint16_t c) {
    uint32_t x = a * 0x9E37u + b * 0x85EBu + c * 0xC2B3u + 0x5A5Au;
    x ^= x >> 13;
    return static_cast<uint16_t>(x ^ (x >> 16));
}

// Writes `count` bytes of the in-memory table at `offset` to the open file.
int write_through(uint32_t offset, uint32_t count) {
    if (g_table == control::no_handle) return invalid_handle;
    uint32_t written = 0;
    int rc = control::file_write_at(g_table, offset, count, dup_table().data() + offset, written);
    if (rc == 0 && written != count) rc = 39; // disk full
    if (rc != 0) control::report_file_error("cannot write", dup_table_path(), rc);
    return rc;
}

bool holds(const DupTable &t, int slot, uint16_t a, uint16_t b, uint16_t c) {
    return t.word(slot, 0) == a && t.word(slot, 1) == b && t.word(slot, 2) == c;
}

// Whether the header record the intent names is in HDRH.SYS, with its identity in
// `header`: 1 in, 0 not in, or -1 when HDRH.SYS cannot be read (then nobody can tell,
// and nothing may be entered).
int intent_is_in(const DupTable &t, hostdata::MessageHeader &header) {
    const std::string hpath = hostdata::holding_header_path();
    const int there = control::file_look_up(hpath);
    if (there == 2) return 0;
    if (there != 0) {
        control::report_file_error("cannot look up", hpath, there);
        return -1;
    }
    control::FileHandle h = control::no_handle;
    int rc = control::file_try_open(hpath, 0, h);
    uint32_t got = 0;
    if (rc == 0) {
        rc = control::file_read_at(h, t.intent_offset(), header_bytes, header.data(), got);
        control::file_close(h); // read-only: nothing to lose in a failed close
    }
    if (rc != 0) {
        control::report_file_error("cannot read", hpath, rc);
        return -1;
    }
    if (got != header_bytes || header.text_length() < 0) return 0;
    if (identity_check(header.id_a(), header.id_b(), header.id_c()) != t.intent_check()) return 0;
    uint32_t text_size = 0;
    if (const int sized = control::file_size(hostdata::holding_text_path(), text_size)) {
        if (sized == 2) return 0;
        control::report_file_error("cannot look up", hostdata::holding_text_path(), sized);
        return -1;
    }
    return static_cast<uint64_t>(header.text_offset()) + header.text_length() <= text_size ? 1 : 0;
}

// Step 3 of a message a door left unfinished, or nothing (see the top of the file).
int settle_intent() {
    DupTable &t = dup_table();
    if (t.intent_offset() == 0) return 0;
    hostdata::MessageHeader header;
    const int in = intent_is_in(t, header);
    if (in < 0) return 25; // DOS: seek error, the nearest to "cannot tell"
    if (in == 1) {
        const uint16_t a = header.id_a(), b = header.id_b(), c = header.id_c();
        const bool recorded = t.entry_count() > 0 && t.last_slot() > 0 && holds(t, t.last_slot(), a, b, c);
        if (!recorded) return record_message(a, b, c);
    }
    std::memset(t.data() + 6 * DupTable::intent_slot, 0, 6);
    return write_through(6 * DupTable::intent_slot, 6);
}

} // namespace

const char stopped_line[] =
    "\r\nError writing the holding files: import stopped. The rest stays for your next upload.\r\n";

DupTable &dup_table() {
    static DupTable table;
    return table;
}

std::string dup_table_path() {
    const control::Settings &s = control::settings();
    char name[24];
    std::snprintf(name, sizeof name, "DUPS_JUX.%03d", s.node_number);
    return control::join_path(s.host_dir, name);
}

int load_dup_table() {
    if (g_table != control::no_handle) control::file_close(g_table);
    g_table = control::no_handle;
    DupTable &t = dup_table();
    t.clear();
    const std::string path = dup_table_path();

    // A new table is made whole at once, so that every later update is one in place. Only
    // a table that is not there is new: one that cannot be looked up may hold the
    // identities of earlier imports.
    const int there = control::file_look_up(path);
    if (there != 0 && there != 2) {
        control::report_file_error("cannot look up", path, there);
        return there;
    }
    if (there == 2) {
        int rc = control::file_replace(path, t.data(), DupTable::size);
        if (rc != 0) {
            control::report_file_error("cannot write", path, rc);
            return rc;
        }
    }
    int rc = control::file_try_open(path, 2, g_table);
    if (rc != 0) {
        control::report_file_error("cannot open", path, rc);
        g_table = control::no_handle;
        return rc;
    }
    // A short file leaves the rest of the table zero (the updates fill it in).
    uint32_t got = 0;
    rc = control::file_read_at(g_table, 0, DupTable::size, t.data(), got);
    if (rc != 0) {
        control::report_file_error("cannot read", path, rc);
        t.clear();
        control::file_close(g_table);
        g_table = control::no_handle;
        return rc;
    }
    t.set_entry_count(clamped(t.entry_count()));
    t.set_last_slot(clamped(t.last_slot()));
    if (got < DupTable::size) rc = write_through(0, DupTable::size); // made whole again
    if (rc == 0) rc = settle_intent();
    if (rc != 0) {
        t.clear();
        control::file_close(g_table);
        g_table = control::no_handle;
    }
    return rc;
}

int save_dup_table() {
    const std::string path = dup_table_path();
    int rc = 0;
    if (g_table != control::no_handle) {
        // Every update is on disk already; what is left is the close.
        rc = control::file_close(g_table);
        g_table = control::no_handle;
        if (rc != 0) control::report_file_error("cannot close", path, rc);
    } else {
        rc = control::file_replace(path, dup_table().data(), DupTable::size);
        if (rc != 0) control::report_file_error("cannot write", path, rc);
    }
    return rc;
}

int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c) {
    const DupTable &t = dup_table();
    // Clamped here too: the table may have been set by other means than a load.
    const uint16_t count = clamped(t.entry_count());
    // The slot image of this identity: a 6-byte compare per slot keeps the scan of a full
    // table cheap for an import of thousands of messages.
    uint8_t key[6];
    const uint16_t ids[3] = {id_a, id_b, id_c};
    for (int w = 0; w < 3; ++w) {
        key[2 * w] = static_cast<uint8_t>(ids[w]);
        key[2 * w + 1] = static_cast<uint8_t>(ids[w] >> 8);
    }
    const uint8_t *slot_bytes = t.data() + 6;
    for (int k = 1; k <= count; ++k, slot_bytes += 6) {
        if (std::memcmp(slot_bytes, key, 6) == 0) return 0;
    }
    return 1;
}

int note_intent(uint16_t id_a, uint16_t id_b, uint16_t id_c, uint32_t header_offset) {
    DupTable &t = dup_table();
    t.set_u32(6 * DupTable::intent_slot, header_offset);
    t.set_u16(6 * DupTable::intent_slot + 4, identity_check(id_a, id_b, id_c));
    return write_through(6 * DupTable::intent_slot, 6);
}

int record_message(uint16_t id_a, uint16_t id_b, uint16_t id_c) {
    if (g_table == control::no_handle) return invalid_handle;
    DupTable &t = dup_table();
    uint16_t count = clamped(t.entry_count());
    uint16_t slot = clamped(t.last_slot());
    slot = slot + 1 > ring_slots ? 1 : static_cast<uint16_t>(slot + 1);
    if (count < ring_slots) ++count;
    // The ring slot first: until slot 0 follows, it lies beyond the counted slots, or (in
    // a full ring) already says what is true, that the message is in.
    t.set_word(slot, 0, id_a);
    t.set_word(slot, 1, id_b);
    t.set_word(slot, 2, id_c);
    int rc = write_through(6 * slot, 6);
    if (rc != 0) return rc;
    t.set_last_slot(slot);
    t.set_entry_count(count);
    rc = write_through(0, 4); // word 2 of slot 0 stays as loaded, on disk too
    if (rc != 0) return rc;
    std::memset(t.data() + 6 * DupTable::intent_slot, 0, 6);
    return write_through(6 * DupTable::intent_slot, 6);
}

} // namespace replies
