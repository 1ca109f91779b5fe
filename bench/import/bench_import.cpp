// bench_import: how long the reply import of one reply file of 2,000 messages takes,
// compared with copying the same bytes from one file to another through the door's file
// layer in text-buffer pieces (20,000 bytes), the least any import has to do.
//
//   bench_import [messages] [rounds]
//
// Prints the best time of each over the rounds (milliseconds) and the ratio. Goal: the
// import within 3 times the copy. Also the share of the duplicate table's per-message
// updates (intent, ring slot, counts, intent cleared: four 6-byte writes in place), timed
// alone, which is what keeps every message entered exactly once across a door that dies.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "door/control/door.h"
#include "door/control/file_layer.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"
#include "door/replies/replies.h"
#include "platform/video/console.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string scratch;

std::string path_of(const std::string &name) { return scratch + "/" + name; }

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reply texts of typical offline-reader replies: a few lines to a few screens.
std::string make_reply_file(int messages) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> length(200, 3000);
    std::uniform_int_distribution<int> conference(1, 3);
    std::string out;
    for (int i = 0; i < messages; ++i) {
        hostdata::PacketRecord rec;
        rec.set_from_name("SOMEONE");
        rec.set_to_name("ALL");
        rec.set_subject("Re: message " + std::to_string(i));
        rec.set_conference(static_cast<uint16_t>(conference(rng)));
        rec.set_id_a(static_cast<uint16_t>(i));
        rec.set_id_b(static_cast<uint16_t>(i * 7));
        rec.set_id_c(0x4A58);
        std::string text(static_cast<size_t>(length(rng)), 'x');
        for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>(k % 78 == 77 ? '\n' : 'a' + (i + k) % 26);
        rec.set_text_length(static_cast<uint16_t>(text.size()));
        out.append(reinterpret_cast<const char *>(rec.data()), rec.size);
        out += text;
    }
    return out;
}

double import_once(const std::string &reply_bytes) {
    ::unlink(path_of("HDRH.SYS").c_str());
    ::unlink(path_of("TXTH.SYS").c_str());
    ::unlink(replies::dup_table_path().c_str());
    write_file(path_of("R.JUX"), reply_bytes);
    const auto start = clock_type::now();
    if (replies::load_dup_table() != 0 || replies::process_reply_file(path_of("R.JUX")) != 0 ||
        replies::save_dup_table() != 0) {
        std::fprintf(stderr, "bench_import: the import failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The table's part of an import of `messages`: its updates alone, on a fresh table.
double table_updates_once(int messages) {
    ::unlink(replies::dup_table_path().c_str());
    ::unlink(path_of("HDRH.SYS").c_str());
    const auto start = clock_type::now();
    replies::load_dup_table();
    for (int i = 0; i < messages; ++i) {
        const uint16_t a = static_cast<uint16_t>(i), b = static_cast<uint16_t>(i * 7);
        replies::note_intent(a, b, 0x4A58, static_cast<uint32_t>(170 * (i + 1)));
        replies::record_message(a, b, 0x4A58);
    }
    replies::save_dup_table();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double copy_once(const std::string &reply_bytes) {
    ::unlink(path_of("COPY.BIN").c_str());
    write_file(path_of("R.JUX"), reply_bytes);
    const auto start = clock_type::now();
    control::FileHandle in = control::no_handle, out = control::no_handle;
    control::file_open(path_of("R.JUX"), 0, in);
    control::file_create(path_of("COPY.BIN"), 0, out);
    uint8_t *buffer = hostdata::text_buffer();
    for (;;) {
        uint32_t got = 0, put = 0;
        control::file_read(in, hostdata::text_buffer_size, buffer, got);
        if (got == 0) break;
        control::file_write(out, got, buffer, put);
    }
    control::file_close(in);
    control::file_close(out);
    control::file_delete(path_of("R.JUX"));
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

    // $TMPDIR first: the test command gives each run a directory of its own.

    std::string tmpl_path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/juxbench.XXXXXX";

    char *tmpl = tmpl_path.data();
    if (!::mkdtemp(tmpl)) return 1;
    scratch = tmpl;
    control::Settings &s = control::settings();
    s.host_dir = s.text_dir = s.header_dir = scratch;
    s.node_number = 1;
    hostdata::UserRecord &u = hostdata::user_record();
    u.set_user_name("BENCH CALLER");
    u.set_security_level(10);
    u.set_display_flags(1);
    video::con_init(false);

    std::string board;
    for (int k = 1; k <= 3; ++k) {
        hostdata::ConferenceRecord c;
        c.set_name("Conference " + std::to_string(k));
        c.set_kind(static_cast<uint16_t>(k == 2 ? 4 : 0));
        board.append(reinterpret_cast<const char *>(c.data()), c.size);
    }
    write_file(path_of("msgboard.qbs"), board);

    const std::string reply = make_reply_file(messages);
    double best_import = 1e30, best_copy = 1e30, best_table = 1e30;
    for (int r = 0; r < rounds; ++r) {
        best_import = std::min(best_import, import_once(reply));
        best_copy = std::min(best_copy, copy_once(reply));
        best_table = std::min(best_table, table_updates_once(messages));
    }
    import_once(reply); // the holding files of one import, to count what it entered
    uint32_t entered = 0;
    control::file_size(path_of("HDRH.SYS"), entered);

    std::printf("reply file: %d messages, %zu bytes\n", messages, reply.size());
    std::printf("messages entered: %u\n", entered / 170 - 1);
    std::printf("import: %.2f ms (best of %d)\n", best_import, rounds);
    std::printf("copy:   %.2f ms (best of %d)\n", best_copy, rounds);
    const double ratio = best_import / best_copy;
    std::printf("ratio:  %.2f (goal: within 3)%s\n", ratio, ratio <= 3.0 ? "" : "  OVER THE GOAL");
    std::printf("table updates alone: %.2f ms (best of %d), %.2f us per message, %.0f%% of the import\n",
                best_table, rounds, 1000.0 * best_table / messages, 100.0 * best_table / best_import);

    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
