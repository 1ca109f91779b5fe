// libFuzzer target: the bytes of one reply file through process_reply_file, in a scratch
// host directory; afterwards the holding files must be consistent: whole header records,
// high_msg equal to their count, every text inside TXTH.SYS, texts back to back, and the
// reply file gone. Anything else aborts (a finding).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"
#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/fuzz/scratch_dir.h"

namespace {

// Feeds one input at a time to the reply import and judges the result from the files alone.
// LLVMFuzzerInitialize runs once and sets up the scratch directory, the caller's record and the
// conference table, which all later inputs share. LLVMFuzzerTestOneInput then removes the previous
// input's output, writes the new reply file, runs the import and reads everything back. It walks
// the message headers in step with the messages found in the input, so both order and content are
// compared. A failed check aborts, which libFuzzer records as a crash.
std::string scratch;

// Needs scratch to be set; before that the path would start at the root directory.
std::string path_of(const char *name) {
    return scratch + "/" + name;
}

// A file that cannot be opened reads as empty, so a missing HDRH.SYS fails the size check, while a
// missing TXTH.SYS counts as holding no text.
std::string read_all(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        out.append(block, n);
    std::fclose(f);
    return out;
}

void write_all(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    // An empty input skips the write but still leaves an empty file for the import to open.
    if (size && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "reply import: %s\n", what);
        std::abort();
    }
}

// Installed as the exit override, so input that makes the door end the call counts as a finding
// instead of a quiet exit.
void unexpected_exit() {
    std::fprintf(stderr, "reply import: the call ended\n");
    std::abort();
}

// Conferences that reach every branch: open, kind 2 with a level, kind 4 with a flag the
// caller holds, one the caller may not enter.
void write_conferences() {
    // The order gives the conference numbers 1 to 4. The caller set up below has level 10 and flag
    // 0x0001: that passes level 5 of the second and the flag of the third, but not level 65,535 of
    // the fourth.
    struct {
        const char *name;
        uint16_t level, flags, kind;
    } confs[] = {
        {"Open", 0, 0, 0}, {"Two", 5, 0, 2}, {"Four", 0, 0x0001, 4}, {"Closed", 0xFFFF, 0x8000, 0}};
    std::string all;
    for (const auto &c : confs) {
        hostdata::ConferenceRecord r;
        r.set_name(c.name);
        r.set_write_level(c.level);
        r.set_write_flags(c.flags);
        r.set_kind(c.kind);
        all.append(reinterpret_cast<const char *>(r.data()), r.size);
    }
    write_all(path_of("msgboard.qbs"), reinterpret_cast<const uint8_t *>(all.data()), all.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Comes first because the settings and write_conferences both use the path.
    scratch = fuzz_scratch::make();
    base::Settings &s = base::settings();
    s.host_dir = s.text_dir = s.header_dir = scratch;
    s.node_number = 9;
    hostdata::UserRecord &u = hostdata::user_record();
    u.set_user_name("FUZZ CALLER");
    u.set_security_level(10);
    u.set_access_flags(0x0001);
    u.set_display_flags(1);
    base::set_exit_override(unexpected_exit);
    ::setenv("JUX_SYNC", "off",
             1); // what is checked here is what lands, not when it reaches the disk
    video::con_init(false);
    write_conferences();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string reply = path_of("F.JUX");
    ::unlink(path_of("HDRH.SYS").c_str());
    ::unlink(path_of("TXTH.SYS").c_str());
    ::unlink(replies::dup_table_path().c_str());
    write_all(reply, data, size);

    // Loaded only after the table's file was removed, so an input does not start from the entries
    // an earlier one saved and a finding can be repeated from its input alone.
    replies::load_dup_table();
    replies::process_reply_file(reply);

    struct stat st;
    // lstat also sees a symbolic link whose target is gone, so a leftover name of any sort is
    // noticed.
    check(::lstat(reply.c_str(), &st) != 0, "the reply file was not deleted");
    const std::string headers = read_all(path_of("HDRH.SYS"));
    const std::string texts = read_all(path_of("TXTH.SYS"));
    constexpr size_t header_bytes = hostdata::MessageHeader::size;
    // The minimum of one record makes the copy of the base header valid and keeps the count below
    // from wrapping under zero.
    check(headers.size() >= header_bytes && headers.size() % header_bytes == 0,
          "HDRH.SYS is not whole records");
    hostdata::BaseHeader base;
    std::memcpy(base.data(), headers.data(), base.size);
    // The first record is the base header: with 170-byte records, a file of 510 bytes holds two
    // messages.
    const size_t count = headers.size() / header_bytes - 1;
    check(base.high_msg() == count, "high_msg differs from the record count");
    check(count == 0 || base.low_msg() == 1, "low_msg not 1");
    // At most one message per record of the input.
    check(count <= size / hostdata::PacketRecord::size, "more messages than records");
    // The complete messages of the input, in order: an entered message is one of them,
    // taken in the same order, with its text unchanged.
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::vector<hostdata::MessageSpan> sent = hostdata::message_spans(input);
    auto record_of = [&](const hostdata::MessageSpan &m) {
        hostdata::PacketRecord rec;
        input.copy(reinterpret_cast<char *>(rec.data()), rec.size, m.record_at);
        return rec;
    };
    // Index into sent that only moves forward. If the input holds A, B and C and the import
    // entered A and C, it stops at 0, steps over B and stops at 2; C entered before A would run
    // off the end.
    size_t match = 0;
    uint64_t next = 0;
    for (size_t k = 1; k <= count; ++k) {
        hostdata::MessageHeader h;
        std::memcpy(h.data(), headers.data() + k * h.size, h.size);
        check(h.text_offset() == next, "texts are not back to back");
        // Checked before the cast, since a negative length would turn into a huge unsigned one.
        check(h.text_length() >= 0 && h.text_length() <= 65535, "text length out of range");
        next += static_cast<uint64_t>(h.text_length());
        // Together with the offset check this keeps the memcmp below inside texts.
        check(next <= texts.size(), "a text reaches beyond TXTH.SYS");
        check(h.from_name() == "FUZZ CALLER", "the sender is not the caller");
        for (size_t off : {132, 133, 134, 135, 136, 137, 138, 139, 140, 141,
                           142, 143, 144, 145, 146, 147, 150, 151, 168, 169})
            check(h.u8(off) == 0, "a byte the import does not set is not zero");
        // Conferences 2 and 3 are the ones written with kinds 2 and 4; conference 1 has kind 0 and
        // must carry neither flag.
        const bool marked = h.conference() == 2 || h.conference() == 3;
        check(h.flag_byte1() == (marked ? 0x40 : 0) && h.flag_byte2() == (marked ? 0x04 : 0),
              "flags do not follow the conference's kind");
        check(h.conference() >= 1 && h.conference() <= 3,
              "entered into a conference without the right");
        // Messages the import did not enter are stepped over here.
        while (match < sent.size()) {
            const hostdata::PacketRecord r = record_of(sent[match]);
            if (r.conference() == h.conference() && r.id_a() == h.id_a() && r.id_b() == h.id_b() &&
                r.id_c() == h.id_c() && sent[match].text_length == h.text_length())
                break;
            ++match;
        }
        // Must precede the uses of sent[match] below, which would otherwise index past the end.
        check(match < sent.size(), "an entered message the reply file does not hold");
        check(std::memcmp(texts.data() + h.text_offset(), data + sent[match].text_at,
                          sent[match].text_length) == 0,
              "a text differs from the reply file's");
        const hostdata::PacketRecord rec = record_of(sent[match]);
        check(h.to_name() == rec.to_name() && h.subject() == rec.subject() &&
                  h.extra_text() == rec.extra_text(),
              "a text field differs from the reply file's");
        // Moves on so that two headers cannot both be matched to the same message of the input.
        ++match;
    }
    // Since the texts are back to back from 0, equality here means each byte of TXTH.SYS belongs
    // to a message.
    check(next == texts.size(), "stray bytes in TXTH.SYS");
    // Holds even when no message was entered; a missing file reads as 0 bytes and fails.
    check(read_all(replies::dup_table_path()).size() == 12012,
          "the duplicate table was not saved whole");
    return 0;
}
