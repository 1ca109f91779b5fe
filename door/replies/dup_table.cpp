// The node's duplicate table "<host_dir>/DUPS_JUX.<nnn>": the identity words of the last
// 2,000 messages imported on this node, 12,012 bytes (slot 0: last_slot, entry_count and
// a word carried as loaded; slots 1-2,000: id_a, id_b, id_c; slot 2,001 the intent).
//
// Exactly once, across the death of the door and a power cut
// ----------------------------------------------------------
// The table and the holding files are two files, and no write covers both. The import
// enters the messages of one reply file as a group and orders the writes so that every
// state a power cut can leave on a file system that honours its flushes tells what
// happened (HoldingWriter in message_base.h gives the holding files' side):
//
//   1. texts     written behind the end of TXTH.SYS (they count for nothing yet);
//   2. intent    slot 2,001 := the number of the group's first message in HDRH.SYS, the
//                group's size and a check word of its identities; table flushed;
//   3. commit    TXTH.SYS flushed; the headers written behind the counted records,
//                HDRH.SYS flushed; the base header's high_msg raised over the group,
//                flushed. From here on the group is in the holding files.
//   4. record    the ring slots after last_slot := the identities, flushed; then slot 0's
//                last_slot and entry_count, flushed;
//   5. the reply file is deleted. The intent stays until the next group's replaces it,
//      and the end of the upload clears it (unflushed: see below).
//
// The next load settles an intent it finds (settle_intent): the group is in exactly when
// high_msg counts its last message and the records it names carry identities that match
// the check word. Then, unless slot 0 already says so, the records' identities are
// recorded; the ring slots are flushed before slot 0 is written, so slot 0 on disk means
// they are there too, and writing them again is harmless. An intent whose group slot 0
// already counts (the upload's clearing was lost) is only cleared.
// Otherwise the group never counted, and the records past high_msg are cut off by the
// next holding-file repair; the reply file is still there, and the next upload enters it.
//
// The one window left: between step 3 and the end of step 4, the group is in the holding
// files and not yet in the table. If the door dies there and the host takes and empties
// the holding files before this node's next upload, the intent finds nothing it can tell
// from a group that never counted, and the group is entered again. Entering twice is
// chosen over losing: a message whose commit cannot be seen is sent again, never dropped.
// The window holds no waiting for the caller (the import's lines are shown after the
// holding files are released), only the group's own disk work.
//
// With JUX_SYNC=off the flushes do nothing; the order still covers the death of the
// process, which keeps what it wrote.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/environment.h"
#include "door/base/file_layer.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"
#include "door/replies/replies.h"
#include "platform/dos/errors.h"

namespace replies {

namespace {

constexpr uint16_t ring_slots = DupTable::ring_slots;

base::FileHandle g_table = base::no_handle;
// How many of each identity the ring's slots in use hold: the duplicate test is a lookup.
std::unordered_map<uint64_t, uint16_t> g_index;
int g_handled = 0;
// The intent on disk names a group that slot 0 on disk counts (or no group): only then may
// the end of the upload clear it.
bool g_intent_settled = true;

uint16_t clamped(uint16_t count) {
    return count > ring_slots ? ring_slots : count;
}

uint64_t key_of(const Identity &id) {
    return static_cast<uint64_t>(id.a) | static_cast<uint64_t>(id.b) << 16 |
           static_cast<uint64_t>(id.c) << 32;
}
Identity slot_identity(const DupTable &t, int slot) {
    return {t.word(slot, 0), t.word(slot, 1), t.word(slot, 2)};
}

void index_add(const Identity &id) {
    ++g_index[key_of(id)];
}
void index_remove(const Identity &id) {
    auto it = g_index.find(key_of(id));
    if (it != g_index.end() && --it->second == 0)
        g_index.erase(it);
}
void rebuild_index() {
    g_index.clear();
    const DupTable &t = dup_table();
    for (int k = 1; k <= clamped(t.entry_count()); ++k)
        index_add(slot_identity(t, k));
}

// Writes `count` bytes of the in-memory table at `offset` to the open file.
int write_through(uint32_t offset, uint32_t count) {
    if (g_table == base::no_handle)
        return dos::error::invalid_handle;
    uint32_t written = 0;
    const int rc =
        base::file_write_at(g_table, offset, count, dup_table().data() + offset, written);
    if (rc != 0)
        base::report_file_error("cannot write", dup_table_path(), rc);
    return rc;
}

int flush_table() {
    const int rc = base::file_flush(g_table);
    if (rc != 0)
        base::report_file_error("cannot flush", dup_table_path(), rc);
    return rc;
}

// Whether the group the intent names is in the holding files, with its identities in
// `ids`: 1 in, 0 not in, or -1 when HDRH.SYS cannot be read (then nobody can tell, and
// nothing may be entered).
int intent_is_in(const DupTable &t, std::vector<Identity> &ids) {
    const std::string hpath = hostdata::holding_header_path();
    base::FileHandle h = base::no_handle;
    int rc = base::file_try_open(hpath, 0, h);
    if (rc == dos::error::file_not_found)
        return 0;
    const uint32_t first = t.intent_first(), count = t.intent_count();
    constexpr uint32_t header_bytes = hostdata::MessageHeader::size;
    std::vector<uint8_t> records(static_cast<std::size_t>(count) * header_bytes);
    hostdata::BaseHeader base;
    uint32_t got_base = 0, got = 0;
    if (rc == 0) {
        rc = base::file_read_at(h, 0, hostdata::BaseHeader::size, base.data(), got_base);
        if (rc == 0 && count > 0)
            rc = base::file_read_at(h, first * header_bytes, count * header_bytes, records.data(),
                                    got);
        base::file_close(h); // read-only: nothing to lose in a failed close
    }
    if (rc != 0) {
        base::report_file_error("cannot read", hpath, rc);
        return -1;
    }
    if (count == 0 || got_base != hostdata::BaseHeader::size || got != records.size())
        return 0;
    if (base.high_msg() < first + count - 1)
        return 0; // never committed
    ids.clear();
    for (uint32_t i = 0; i < count; ++i) {
        hostdata::MessageHeader m;
        std::memcpy(m.data(), records.data() + i * header_bytes, header_bytes);
        ids.push_back({m.id_a(), m.id_b(), m.id_c()});
    }
    return group_check(ids) == t.intent_check() ? 1 : 0;
}

// Step 4 of a group a door left unfinished, or nothing (see the top of the file).
int settle_intent() {
    DupTable &t = dup_table();
    if (t.intent_first() == 0)
        return 0;
    std::vector<Identity> ids;
    const int in = intent_is_in(t, ids);
    if (in < 0)
        return dos::error::seek_error; // the nearest to "cannot tell"
    if (in == 1) {
        const Identity &last = ids.back();
        const bool recorded = t.entry_count() > 0 && t.last_slot() > 0 &&
                              key_of(slot_identity(t, t.last_slot())) == key_of(last);
        if (!recorded) {
            if (int rc = record_group(ids))
                return rc;
        }
    }
    // Not in, or recorded (slot 0 on disk counts it): a lost clearing only brings this
    // same answer again.
    t.set_intent(0, 0, 0);
    return write_through(DupTable::intent_offset, DupTable::intent_bytes);
}

// The ring slots of `ids` (at most ring_slots of them) after last_slot, in memory and in
// the file, and the counts in memory; the identities they replace leave the index.
int write_ring(const Identity *ids, std::size_t n) {
    DupTable &t = dup_table();
    uint16_t count = clamped(t.entry_count());
    uint16_t slot = clamped(t.last_slot());
    uint16_t run_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        slot = slot + 1 > ring_slots ? 1 : static_cast<uint16_t>(slot + 1);
        if (slot == 1 && run_start > 1) { // the ring wrapped: the run before goes out first
            if (int rc = write_through(DupTable::slot_offset(run_start),
                                       DupTable::slots_bytes(ring_slots - run_start + 1)))
                return rc;
            run_start = 0;
        }
        if (run_start == 0)
            run_start = slot;
        if (slot <= count)
            index_remove(slot_identity(t, slot));
        else
            ++count;
        t.set_word(slot, 0, ids[i].a);
        t.set_word(slot, 1, ids[i].b);
        t.set_word(slot, 2, ids[i].c);
        index_add(ids[i]);
    }
    if (run_start != 0) {
        if (int rc = write_through(DupTable::slot_offset(run_start),
                                   DupTable::slots_bytes(slot - run_start + 1)))
            return rc;
    }
    t.set_last_slot(slot);
    t.set_entry_count(count);
    return 0;
}

} // namespace

const char stopped_line[] =
    "\r\nError writing the holding files: import stopped. The rest stays for your next upload.\r\n";

DupTable &dup_table() {
    static DupTable table;
    return table;
}

std::string dup_table_path() {
    const base::Settings &s = base::settings();
    char name[24];
    std::snprintf(name, sizeof name, "DUPS_JUX.%03d", s.node_number);
    return base::join_path(s.host_dir, name);
}

uint16_t group_check(const std::vector<Identity> &ids) {
    // A 16-bit digest that depends on every word and its place: tells this group's
    // records from another's at the same numbers.
    uint32_t x = 0x5A5Au ^ static_cast<uint32_t>(ids.size());
    for (const Identity &id : ids) {
        for (uint16_t w : {id.a, id.b, id.c}) {
            x = (x ^ w) * 0x9E3779B1u;
            x ^= x >> 15;
        }
    }
    return static_cast<uint16_t>(x ^ (x >> 16));
}

int reply_limit() {
    std::string value;
    if (base::find_env_value("JUX_REPLY_LIMIT", value) != 0)
        return ring_slots;
    char *end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0' || n <= 0 || n > ring_slots)
        return ring_slots;
    return static_cast<int>(n);
}

int &upload_handled() {
    return g_handled;
}

int load_dup_table() {
    if (g_table != base::no_handle)
        base::file_close(g_table);
    g_table = base::no_handle;
    g_handled = 0;
    g_index.clear();
    g_intent_settled = true;
    DupTable &t = dup_table();
    t.clear();
    const std::string path = dup_table_path();

    // A new table is made whole at once (flushed and renamed into place), so that every
    // later update is one in place. Only a table that is not there is new: one that cannot
    // be looked up may hold the identities of earlier imports.
    int rc = base::file_look_up(path);
    if (rc != 0 && rc != dos::error::file_not_found) {
        base::report_file_error("cannot look up", path, rc);
        return rc;
    }
    if (rc == dos::error::file_not_found) {
        rc = base::file_replace(path, t.data(), DupTable::size);
        if (rc != 0) {
            base::report_file_error("cannot write", path, rc);
            return rc;
        }
    }
    rc = base::file_try_open(path, 2, g_table);
    if (rc != 0) {
        base::report_file_error("cannot open", path, rc);
        g_table = base::no_handle;
        return rc;
    }
    // A short file leaves the rest of the table zero (the updates fill it in).
    uint32_t got = 0;
    rc = base::file_read_at(g_table, 0, DupTable::size, t.data(), got);
    if (rc != 0) {
        base::report_file_error("cannot read", path, rc);
        t.clear();
        base::file_close(g_table);
        g_table = base::no_handle;
        return rc;
    }
    t.set_entry_count(clamped(t.entry_count()));
    t.set_last_slot(clamped(t.last_slot()));
    rebuild_index();
    if (got < DupTable::size)
        rc = write_through(0, DupTable::size); // made whole again
    if (rc == 0)
        rc = settle_intent();
    if (rc != 0) {
        t.clear();
        g_index.clear();
        base::file_close(g_table);
        g_table = base::no_handle;
    }
    return rc;
}

int save_dup_table() {
    const std::string path = dup_table_path();
    int rc = 0;
    if (g_table != base::no_handle) {
        // Every record is on disk already. The last group's intent goes now; a clearing
        // that does not reach the disk only makes the next load find the group recorded.
        DupTable &t = dup_table();
        if (t.intent_first() != 0 && g_intent_settled) {
            t.set_intent(0, 0, 0);
            rc = write_through(DupTable::intent_offset, DupTable::intent_bytes);
        }
        const int closed = base::file_close(g_table);
        g_table = base::no_handle;
        if (closed != 0)
            base::report_file_error("cannot close", path, closed);
        if (rc == 0)
            rc = closed;
    } else {
        rc = base::file_replace(path, dup_table().data(), DupTable::size);
        if (rc != 0)
            base::report_file_error("cannot write", path, rc);
    }
    return rc;
}

int is_new_message(uint16_t id_a, uint16_t id_b, uint16_t id_c) {
    return g_index.count(key_of({id_a, id_b, id_c})) ? 0 : 1;
}

int note_group(uint16_t first_number, const std::vector<Identity> &ids) {
    if (g_table == base::no_handle)
        return dos::error::invalid_handle;
    DupTable &t = dup_table();
    g_intent_settled = false;
    t.set_intent(first_number, static_cast<uint16_t>(ids.size()), group_check(ids));
    int rc = write_through(DupTable::intent_offset, DupTable::intent_bytes);
    if (rc == 0)
        rc = flush_table();
    return rc;
}

int record_group(const std::vector<Identity> &ids) {
    if (g_table == base::no_handle)
        return dos::error::invalid_handle;
    // The ring slots first and flushed: until slot 0 follows, they lie beyond the counted
    // slots, or (in a full ring) already say what is true, that the messages are in.
    for (std::size_t done = 0; done < ids.size(); done += ring_slots) {
        const std::size_t n = std::min<std::size_t>(ring_slots, ids.size() - done);
        if (int rc = write_ring(ids.data() + done, n))
            return rc;
    }
    int rc = flush_table();
    if (rc != 0)
        return rc;
    // word 2 of slot 0 stays as loaded, on disk too
    rc = write_through(DupTable::counts_offset, DupTable::counts_bytes);
    if (rc == 0)
        rc = flush_table();
    if (rc == 0)
        g_intent_settled = true;
    // The intent stays until the next group's replaces it or the upload ends: cleared
    // before slot 0 is on disk, it would leave a group in the ring that slot 0 does not
    // count, and nothing to tell it by.
    return rc;
}

int record_message(uint16_t id_a, uint16_t id_b, uint16_t id_c) {
    return record_group({{id_a, id_b, id_c}});
}

} // namespace replies
