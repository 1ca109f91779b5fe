// Fuzz target: arbitrary bytes as the host's files, through every reader of them.
//
// Input: seven parts, each a little-endian 16-bit length followed by that many bytes (the
// last part takes whatever is left): out1.qbs, user1.qbs, msgboard.qbs, hdr1.sys,
// txt1.sys, HDRH.SYS, TXTH.SYS. Each run loads the node and user records, every conference
// of the caller's list, scans conference 1 and reads its texts, reads the text file as a
// packet of messages, then opens the holding files (their repair), appends one message and
// checks that it landed whole. A broken invariant traps.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "door/base/door.h"
#include "door/hostdata/conference.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/packet/packet_record.h"
#include "tests/fuzz/scratch_dir.h"

namespace {

struct ExitCalled {};
[[noreturn]] void throw_exit() {
    throw ExitCalled{};
}

std::string g_dir;
std::string g_start_dir; // libFuzzer reads and writes its corpus relative to it

void put(const std::string &name, const uint8_t *data, size_t size) {
    FILE *f = std::fopen((g_dir + "/" + name).c_str(), "wb");
    if (!f)
        std::abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

// The file's size, or 0 when it is missing.
uint64_t size_of(const std::string &name) {
    std::error_code ec;
    uint64_t n = std::filesystem::file_size(g_dir + "/" + name, ec);
    return ec ? 0 : n;
}

// At most `limit` bytes from `offset`: a file the repair has blown up must trap on its
// size, not exhaust the fuzzer's memory first.
std::vector<uint8_t> get(const std::string &name, uint64_t offset = 0, size_t limit = 1 << 20) {
    std::vector<uint8_t> bytes(limit);
    FILE *f = std::fopen((g_dir + "/" + name).c_str(), "rb");
    if (!f)
        return {};
    size_t n = 0;
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0)
        n = std::fread(bytes.data(), 1, limit, f);
    std::fclose(f);
    bytes.resize(n);
    return bytes;
}

bool init() {
    g_dir = fuzz_scratch::make();
    g_start_dir = std::filesystem::current_path().string();
    base::Settings &s = base::settings();
    s.host_dir = s.text_dir = s.header_dir = g_dir;
    ::setenv("JUX_SYNC", "off",
             1); // what is checked here is what lands, not when it reaches the disk
    s.node_number = 1;
    base::set_exit_override(throw_exit);
    put("sysinfo.qbs", reinterpret_cast<const uint8_t *>("x"), 1);
    return true;
}

// A broken invariant: which one, then a trap.
#define check(ok)                                                                                  \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            std::fprintf(stderr, "fuzz_host_records: line %d: %s\n", __LINE__, #ok);               \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

void scan_conference() {
    hostdata::ConferenceReader reader;
    reader.open_text(1);
    reader.open_headers(1);
    hostdata::BaseHeader base;
    reader.read_base_header(base);
    check(reader.position_at(base.high_msg() & 0x3F) == 0);
    hostdata::MessageHeader h;
    uint32_t got;
    while ((got = reader.read_next_header(h)) == 170) {
        uint32_t n = reader.read_text(h.text_offset(), static_cast<uint32_t>(h.text_length()),
                                      hostdata::text_buffer());
        check(n <= hostdata::text_buffer_size);
    }
    check(got < 170);
    reader.close();
}

void read_as_packet() {
    base::FileHandle f = base::no_handle;
    base::file_open(g_dir + "/txt1.sys", 0, f);
    packet::PacketRecord rec;
    uint32_t text_read = 0;
    packet::MessageRead r;
    while ((r = packet::read_message(f, rec, hostdata::text_buffer(), hostdata::text_buffer_size,
                                     text_read)) != packet::MessageRead::end) {
        check(text_read <= rec.text_length());
        if (r == packet::MessageRead::long_text) {
            uint32_t left = rec.text_length(), n;
            while (left > 0 && (n = packet::read_text_piece(f, hostdata::text_buffer(), left)) > 0)
                left -= n;
        }
        if (r == packet::MessageRead::cut_short)
            break;
    }
    base::file_close(f);
}

void import_one() {
    const uint64_t txt_before = size_of("TXTH.SYS");
    hostdata::HoldingWriter w;
    w.open();
    const uint16_t high = w.base().high_msg();
    hostdata::MessageHeader h;
    h.set_from_name("Fuzz");
    h.set_text_length(9);
    h.set_id_a(0xF00D);
    if (high == 0xFFFF) { // full: nothing more goes in
        check(w.append(h, reinterpret_cast<const uint8_t *>("123456789")) != 0);
        w.close();
        return;
    }
    const uint32_t offset = w.next_text_offset();
    check(w.append(h, reinterpret_cast<const uint8_t *>("123456789")) == 0);
    check(w.commit() == 0);
    check(w.base().high_msg() == high + 1);
    check(w.base().low_msg() >= 1);
    w.close();

    // Whole messages only, the new one last and counted; a damaged header's claim may move
    // the append point at most one holding text past the real end.
    const uint64_t hdr_size = size_of("HDRH.SYS"), txt_size = size_of("TXTH.SYS");
    check(txt_size <= txt_before + 65535 + 9);
    check(hdr_size == 170u * (high + 2u));
    std::vector<uint8_t> hdr = get("HDRH.SYS", hdr_size - 170, 170);
    check(hdr.size() == 170);
    hostdata::MessageHeader last;
    std::memcpy(last.data(), hdr.data(), 170);
    check(last.id_a() == 0xF00D && last.text_length() == 9 && last.text_offset() == offset);
    check(last.text_offset() + 9ULL <= txt_size);
    std::vector<uint8_t> txt = get("TXTH.SYS", last.text_offset(), 9);
    check(txt.size() == 9 && std::memcmp(txt.data(), "123456789", 9) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = init();
    (void)ready;
    static const char *const names[] = {"out1.qbs", "user1.qbs", "msgboard.qbs", "hdr1.sys",
                                        "txt1.sys", "HDRH.SYS",  "TXTH.SYS"};
    for (std::size_t i = 0; i < 7; ++i) {
        size_t len = size;
        if (i < 6) {
            len = size >= 2 ? static_cast<size_t>(data[0] | (data[1] << 8)) : 0;
            data += size >= 2 ? 2 : size;
            size -= size >= 2 ? 2 : size;
            if (len > size)
                len = size;
        }
        put(names[i], data, len);
        data += len;
        size -= len;
    }

    // The per-node records live in the current directory.
    if (::chdir(g_dir.c_str()) != 0)
        std::abort();
    try {
        // A node record too short for its fields ends start-up with its line: a sound end
        // for such a host.
        hostdata::load_host_records();
    } catch (const ExitCalled &) {
        if (::chdir(g_start_dir.c_str()) != 0)
            std::abort();
        return 0;
    }
    try {
        const hostdata::UserRecord &u = hostdata::user_record();
        check(u.conf_count() >= 0 && u.conf_count() <= hostdata::UserRecord::max_conferences);
        for (int i = 1; i <= u.conf_count(); ++i) {
            bool whole = hostdata::load_conference(static_cast<int16_t>(u.conf_number(i)));
            const hostdata::ConferenceRecord &c = hostdata::current_conference();
            check(c.name().size() <= 32);
            if (!whole)
                check(c.bytes == hostdata::ConferenceRecord{}.bytes);
        }
        scan_conference();
        read_as_packet();
        import_one();
    } catch (const ExitCalled &) {
        __builtin_trap(); // every file is there: nothing may end the call
    }
    if (::chdir(g_start_dir.c_str()) != 0)
        std::abort();
    return 0;
}
