// The node's duplicate table "<host_dir>/DUPS_JUX.<nnn>": the identity words of the last
// 2,000 messages imported on this node, 12,012 bytes (slot 0: last_slot, entry_count;
// slots 1-2,000: id_a, id_b, id_c; slot 2,001 never used). The contract is in replies.h.
#include <cstdio>
#include <cstring>

#include "door/control/door.h"
#include "door/control/file_layer.h"
#include "door/replies/replies.h"

namespace replies {

namespace {

constexpr uint16_t ring_slots = 2000;

bool unsaved_entries = false;

void save_on_exit() {
    if (unsaved_entries) save_dup_table();
}

uint16_t clamped(uint16_t count) { return count > ring_slots ? ring_slots : count; }

} // namespace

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

void load_dup_table() {
    static bool exit_step_added = false;
    if (!exit_step_added) {
        control::add_exit_step(save_on_exit);
        exit_step_added = true;
    }

    DupTable &t = dup_table();
    t.clear();
    unsaved_entries = false;
    const std::string path = dup_table_path();
    if (control::file_exists(path)) {
        control::FileHandle h = control::no_handle;
        control::file_open(path, 0, h);
        // A short or failed read leaves the rest of the table zero.
        uint32_t got = 0;
        control::file_read(h, DupTable::size, t.data(), got);
        control::file_close(h);
    }
    t.set_entry_count(clamped(t.entry_count()));
    t.set_last_slot(clamped(t.last_slot()));
}

void save_dup_table() {
    if (control::file_replace(dup_table_path(), dup_table().data(), DupTable::size) == 0)
        unsaved_entries = false;
}

int record_if_new(uint16_t id_a, uint16_t id_b, uint16_t id_c) {
    DupTable &t = dup_table();
    // Clamped here too: the table may have been set by other means than a load.
    uint16_t count = clamped(t.entry_count());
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
    uint16_t slot = t.last_slot();
    slot = slot + 1 > ring_slots ? 1 : static_cast<uint16_t>(slot + 1);
    if (count < ring_slots) ++count;
    t.set_last_slot(slot);
    t.set_entry_count(count);
    t.set_word(slot, 0, id_a);
    t.set_word(slot, 1, id_b);
    t.set_word(slot, 2, id_c);
    unsaved_entries = true;
    return 1;
}

} // namespace replies
