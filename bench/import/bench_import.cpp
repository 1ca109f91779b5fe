// bench_import: what the reply import of one reply file costs.
//
//   bench_import [rounds]
//
// For reply files of 20 and 2,000 typical replies, with JUX_SYNC on and off: the best time
// of the import over the rounds (milliseconds), beside `cp` of the same bytes (the
// program, run the same way for each round) and the ratio; the system calls the import
// makes on the holding files and the table per message entered, and the flushes per
// upload (every round starts without holding files and table: their creation adds four
// flushes, of the new table and of the directory). Goals: at most three such calls per
// message; with JUX_SYNC=off within 3 times cp.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"
#include "door/replies/replies.h"
#include "platform/dos/files.h"
#include "platform/video/console.h"

// Times the import of a generated batch of replies against a `cp` of the same bytes. main prepares
// a scratch host with three conferences and a user record, then calls measure for each batch size.
// For both sync settings, measure alternates import_once and cp_once, keeps the fastest of each,
// and runs one further import with counting_calls installed. That counted run stays out of the
// timings and reports through the g_ globals, which are reset just before it. Every file is found
// through scratch, so main has to set that first.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

std::string scratch;

std::string path_of(const std::string &name) {
    return scratch + "/" + name;
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller starts its clock.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reply texts of typical offline-reader replies: a few lines to a few screens.
std::string make_reply_file(int messages) {
    // The fixed seed gives the same bytes for the same message count, which keeps separate runs
    // comparable.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> length(200, 3000);
    std::uniform_int_distribution<int> conference(1, 3);
    std::vector<hostdata::ReplyMessage> replies;
    for (int i = 0; i < messages; ++i) {
        hostdata::ReplyMessage m;
        m.from = "SOMEONE";
        m.subject = "Re: message " + std::to_string(i);
        m.conference = static_cast<uint16_t>(conference(rng));
        m.id_a = static_cast<uint16_t>(i);
        // The largest batch ends at i = 1999, so id_b reaches 13993 and still fits 16 bits; id_a
        // and id_b differ for each reply.
        m.id_b = static_cast<uint16_t>(i * 7);
        m.id_c = 0x4A58;
        m.text.assign(static_cast<size_t>(length(rng)), 'x');
        // Lines are 77 letters and a newline: k = 77 is the first break, k = 155 the next. Adding
        // i shifts the alphabet, so neighbouring replies start with different letters.
        for (size_t k = 0; k < m.text.size(); ++k)
            m.text[k] = static_cast<char>(k % 78 == 77 ? '\n' : 'a' + (i + k) % 26);
        replies.push_back(std::move(m));
    }
    return hostdata::reply_file_bytes(replies);
}

// ---------------------------------------------------------------- counting the calls

std::map<int, bool> g_counted_fd; // descriptors of the holding files and the table
// g_calls covers the marked descriptors only, while g_flushes counts the flushes on every
// descriptor.
long g_calls = 0, g_flushes = 0;

const dos::SystemCalls &real() {
    return dos::real_system_calls();
}
// Looks up with find so that asking about an unknown descriptor adds no entry; such a descriptor
// counts as unmarked.
bool counted(int fd) {
    auto it = g_counted_fd.find(fd);
    return it != g_counted_fd.end() && it->second;
}
// Compares the end of the path. The leading slash in each name keeps out longer file names with
// the same ending, and the size test keeps the subtraction from wrapping on short paths.
bool counted_name(const char *path) {
    const std::string p = path;
    for (const char *name : {"/HDRH.SYS", "/TXTH.SYS", "/DUPS_JUX.001"})
        if (p.size() >= std::strlen(name) &&
            p.compare(p.size() - std::strlen(name), std::string::npos, name) == 0)
            return true;
    return false;
}

// Starts from a copy of the real table, so entries not replaced here still work but go uncounted.
// The lambdas capture nothing and reach their counters as globals.
dos::SystemCalls counting_calls() {
    dos::SystemCalls t = real();
    t.open = [](const char *p, int f, unsigned m) {
        const int fd = real().open(p, f, m);
        // Stored for unmarked files too, so a reused descriptor number never keeps an older file's
        // mark.
        if (fd >= 0)
            g_counted_fd[fd] = counted_name(p);
        // Counted by name rather than descriptor, so a failed open of a marked file is included.
        if (counted_name(p))
            ++g_calls;
        return fd;
    };
    t.close = [](int fd) {
        if (counted(fd))
            ++g_calls;
        // The mark is needed for the count above and must go before the number is released for
        // reuse.
        g_counted_fd.erase(fd);
        return real().close(fd);
    };
    t.read = [](int fd, void *b, std::size_t n) {
        // The bool adds 1 for a marked descriptor and 0 for others.
        g_calls += counted(fd);
        return real().read(fd, b, n);
    };
    t.write = [](int fd, const void *b, std::size_t n) {
        g_calls += counted(fd);
        return real().write(fd, b, n);
    };
    t.pread = [](int fd, void *b, std::size_t n, int64_t o) {
        g_calls += counted(fd);
        return real().pread(fd, b, n, o);
    };
    t.pwrite = [](int fd, const void *b, std::size_t n, int64_t o) {
        g_calls += counted(fd);
        return real().pwrite(fd, b, n, o);
    };
    t.lseek = [](int fd, int64_t o, int w) {
        g_calls += counted(fd);
        return real().lseek(fd, o, w);
    };
    t.fcntl = [](int fd, int c, void *a) {
        g_calls += counted(fd);
        return real().fcntl(fd, c, a);
    };
    t.ftruncate = [](int fd, int64_t n) {
        g_calls += counted(fd);
        return real().ftruncate(fd, n);
    };
    t.fdatasync = [](int fd) {
        g_calls += counted(fd);
        // Not tied to the mark, so a flush of the directory is included as well.
        ++g_flushes;
        return real().fdatasync(fd);
    };
    t.fsync = [](int fd) {
        g_calls += counted(fd);
        ++g_flushes;
        return real().fsync(fd);
    };
    return t;
}

// ---------------------------------------------------------------- timing

double import_once(const std::string &reply_bytes, uint32_t *entered = nullptr) {
    ::unlink(path_of("HDRH.SYS").c_str());
    ::unlink(path_of("TXTH.SYS").c_str());
    ::unlink(replies::dup_table_path().c_str());
    // Written before the clock starts, so preparing the input is not part of the import time.
    write_file(path_of("R.JUX"), reply_bytes);
    const auto start = clock_type::now();
    // The order matters: load, import, save, all within the timed span. The first nonzero result
    // skips the rest and ends the program, so no partial time is reported.
    if (replies::load_dup_table() != 0 || replies::process_reply_file(path_of("R.JUX")) != 0 ||
        replies::save_dup_table() != 0) {
        std::fprintf(stderr, "bench_import: the import failed\n");
        std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    // Works out the count from the header file's size, after the clock was read: 170 bytes a
    // record, less one record that is not counted. A file of 3,570 bytes holds 21 records and
    // gives 20.
    if (entered) {
        std::error_code ec;
        *entered =
            static_cast<uint32_t>(std::filesystem::file_size(path_of("HDRH.SYS"), ec) / 170 - 1);
    }
    return ms;
}

double cp_once(const std::string &reply_bytes) {
    ::unlink(path_of("COPY.BIN").c_str());
    // Same preparation as in import_once: the old result is removed and the input rewritten, both
    // untimed.
    write_file(path_of("R.JUX"), reply_bytes);
    const std::string from = path_of("R.JUX"), to = path_of("COPY.BIN");
    char *argv[] = {const_cast<char *>("cp"), const_cast<char *>(from.c_str()),
                    const_cast<char *>(to.c_str()), nullptr};
    const auto start = clock_type::now();
    pid_t pid = 0;
    // Returns an error number instead of setting -1, hence the test against 0. The time includes
    // starting the program and, through waitpid, its whole run.
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "bench_import: cannot run cp\n");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

void measure(int messages, int rounds) {
    const std::string reply = make_reply_file(messages);
    for (const char *sync : {"on", "off"}) {
        ::setenv("JUX_SYNC", sync, 1);
        // Starts above any real time so the first round replaces it. The minimum drops rounds
        // slowed by other load.
        double best_import = 1e30, best_cp = 1e30;
        for (int r = 0; r < rounds; ++r) {
            best_import = std::min(best_import, import_once(reply));
            best_cp = std::min(best_cp, cp_once(reply));
        }
        // One more import with the calls counted.
        g_calls = g_flushes = 0;
        // Marks from the previous counted run must not carry over to descriptor numbers handed out
        // again.
        g_counted_fd.clear();
        // This local table must outlive its use, so it is uninstalled below before the loop body
        // ends.
        const dos::SystemCalls calls = counting_calls();
        dos::set_system_calls(&calls);
        uint32_t entered = 0;
        import_once(reply, &entered);
        dos::set_system_calls(nullptr);

        // Judged against the goal only with sync off: 6 ms against 2.5 ms gives 2.40 and passes.
        const double ratio = best_import / best_cp;
        std::printf("%5d replies (%7zu bytes), JUX_SYNC=%-3s  import %8.2f ms   cp %6.2f ms   "
                    "ratio %5.2f%s\n"
                    "      %u entered; %.2f calls per message on the holding files and the table"
                    " (%ld in all), %ld flushes per upload\n",
                    messages, reply.size(), sync, best_import, best_cp, ratio,
                    std::strcmp(sync, "off") == 0
                        ? (ratio <= 3.0 ? "  (goal: within 3)" : "  OVER THE GOAL OF 3")
                        : "",
                    entered, entered ? static_cast<double>(g_calls) / entered : 0.0, g_calls,
                    g_flushes);
    }
    ::unsetenv("JUX_SYNC");
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;

    // $TMPDIR first: the test command gives each run a directory of its own.

    std::string tmpl_path =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/juxbench.XXXXXX";

    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    char *tmpl = tmpl_path.data();
    if (!::mkdtemp(tmpl))
        return 1;
    scratch = tmpl;
    base::Settings &s = base::settings();
    // All three directories are the scratch one, where path_of looks for the results.
    s.host_dir = s.text_dir = s.header_dir = scratch;
    s.node_number = 1;
    hostdata::UserRecord &u = hostdata::user_record();
    u.set_user_name("BENCH CALLER");
    u.set_security_level(10);
    u.set_display_flags(1);
    video::con_init(false);

    std::string board;
    // Numbers 1 to 3 match the range make_reply_file draws its conferences from.
    for (int k = 1; k <= 3; ++k) {
        hostdata::ConferenceRecord c;
        c.set_name("Conference " + std::to_string(k));
        c.set_kind(static_cast<uint16_t>(k == 2 ? 4 : 0));
        // Records are appended as raw bytes in conference order, with no separator.
        board.append(reinterpret_cast<const char *>(c.data()), c.size);
    }
    write_file(path_of("msgboard.qbs"), board);

    measure(20, rounds);
    measure(2000, rounds);

    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing after the results are printed.
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
