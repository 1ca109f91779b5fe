// The import across a power cut. One upload's import is recorded through the file layer's
// system-call table: every write (with its bytes), cut, flush, rename and unlink on the
// host directory. Then, for every point the power may fail at, the states the disk may be
// left in are built on a copy of the starting files: what a completed flush covers is
// there; each write since its file's last completed flush is kept or lost per 4 KiB piece
// (a write spanning pieces may be kept in part), each cut, rename and unlink since its
// directory's last flush kept or lost. In every state the next upload of the same packet
// and then one of another packet must leave every message in the holding files exactly
// once with its own text, and the table holding each once.
//
// Which states: at a point with up to `exhaustive_units` uncertain pieces, every
// combination; beyond that every piece alone lost, every piece alone kept, every prefix
// in program order, all and none, and a fixed number of random draws (fixed seed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "door/replies/replies.h"
#include "platform/dos/files.h"
#include "platform/video/console.h"
#include "tests/faults/holding_check.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::HostDir;
using replytest::Reply;

constexpr std::size_t piece_bytes = 4096;
constexpr std::size_t exhaustive_units = 7;
constexpr int random_draws = 24;

// ---------------------------------------------------------------- the recording

struct Op {
    enum Kind { write, cut, flush, unlink, rename, create } kind;
    std::string path; // relative to the host directory; a directory for a flush of one
    uint64_t offset = 0;
    std::string bytes; // write: the bytes; rename: the new path
};

std::string g_root;
std::map<int, std::string> g_fd_path;
std::vector<Op> g_ops;

const dos::SystemCalls &real() {
    return dos::real_system_calls();
}

std::string relative(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == g_root)
        return "";
    if (p.compare(0, g_root.size() + 1, g_root + "/") == 0)
        return p.substr(g_root.size() + 1);
    return "?" + p; // outside the host directory: no part of the state
}
std::string directory_of(const std::string &rel) {
    const std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}
bool recorded(const std::string &rel) {
    return rel.empty() || rel[0] != '?';
}

dos::SystemCalls recording_calls() {
    dos::SystemCalls t = real();
    t.open = [](const char *p, int f, unsigned m) {
        const bool is_new = (f & O_CREAT) && ::access(p, F_OK) != 0;
        const int fd = real().open(p, f, m);
        if (fd >= 0)
            g_fd_path[fd] = relative(p);
        if (fd >= 0 && is_new && recorded(relative(p)))
            g_ops.push_back({Op::create, relative(p), 0, {}});
        return fd;
    };
    t.close = [](int fd) {
        g_fd_path.erase(fd);
        return real().close(fd);
    };
    t.pwrite = [](int fd, const void *b, std::size_t n, int64_t o) {
        const long r = real().pwrite(fd, b, n, o);
        if (r > 0 && recorded(g_fd_path[fd]))
            g_ops.push_back({Op::write, g_fd_path[fd], static_cast<uint64_t>(o),
                             std::string(static_cast<const char *>(b), r)});
        return r;
    };
    t.write = [](int fd, const void *b, std::size_t n) {
        const int64_t at = real().lseek(fd, 0, SEEK_CUR);
        const long r = real().write(fd, b, n);
        if (r > 0 && recorded(g_fd_path[fd]))
            g_ops.push_back({Op::write, g_fd_path[fd], static_cast<uint64_t>(at),
                             std::string(static_cast<const char *>(b), r)});
        return r;
    };
    t.ftruncate = [](int fd, int64_t n) {
        const int r = real().ftruncate(fd, n);
        if (r == 0 && recorded(g_fd_path[fd]))
            g_ops.push_back({Op::cut, g_fd_path[fd], static_cast<uint64_t>(n), {}});
        return r;
    };
    t.fdatasync = [](int fd) {
        const int r = real().fdatasync(fd);
        if (r == 0 && recorded(g_fd_path[fd]))
            g_ops.push_back({Op::flush, g_fd_path[fd], 0, {}});
        return r;
    };
    t.fsync = [](int fd) {
        const int r = real().fsync(fd);
        if (r == 0 && recorded(g_fd_path[fd]))
            g_ops.push_back({Op::flush, g_fd_path[fd], 0, {}});
        return r;
    };
    t.unlink = [](const char *p) {
        const int r = real().unlink(p);
        if (r == 0 && recorded(relative(p)))
            g_ops.push_back({Op::unlink, relative(p), 0, {}});
        return r;
    };
    t.rename = [](const char *a, const char *b) {
        const int r = real().rename(a, b);
        if (r == 0 && recorded(relative(a)))
            g_ops.push_back({Op::rename, relative(a), 0, relative(b)});
        return r;
    };
    return t;
}

// ---------------------------------------------------------------- the states

using Files = std::map<std::string, std::string>; // relative path -> bytes

Files snapshot(const std::string &root) {
    Files f;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            f[std::filesystem::relative(e.path(), root).string()] = replytest::read_bytes(e.path());
    return f;
}

// One uncertain unit at a crash point: a piece of a write, or a whole cut, rename, unlink.
struct Unit {
    std::size_t op;
    uint64_t from = 0, to = 0; // the piece's bytes within the file (writes)
};

// Whether op i is on disk for certain at a crash before op `point`: a flush of its file
// (of its directory, for names) completed in between.
bool durable(std::size_t i, std::size_t point) {
    const Op &op = g_ops[i];
    // A file's bytes need a flush of the file; a name (made, changed, removed) one of its
    // directory.
    const std::string target =
        op.kind == Op::write || op.kind == Op::cut ? op.path : directory_of(op.path);
    for (std::size_t j = i + 1; j < point; ++j)
        if (g_ops[j].kind == Op::flush && g_ops[j].path == target)
            return true;
    return false;
}

std::vector<Unit> uncertain_units(std::size_t point) {
    std::vector<Unit> units;
    for (std::size_t i = 0; i < point; ++i) {
        const Op &op = g_ops[i];
        if (op.kind == Op::flush || durable(i, point))
            continue;
        if (op.kind != Op::write) {
            units.push_back({i});
            continue;
        }
        const uint64_t end = op.offset + op.bytes.size();
        for (uint64_t at = op.offset; at < end; at = (at / piece_bytes + 1) * piece_bytes)
            units.push_back({i, at, std::min<uint64_t>(end, (at / piece_bytes + 1) * piece_bytes)});
    }
    return units;
}

// The files a crash before `point` leaves when of the uncertain units exactly those with
// keep[k] reached the disk. A file whose new name did not reach the disk is not there,
// whatever was written to it.
Files crash_state(const Files &start, std::size_t point, const std::vector<Unit> &units,
                  const std::vector<bool> &keep) {
    Files f = start;
    std::set<std::string> nameless;
    std::size_t u = 0;
    for (std::size_t i = 0; i < point; ++i) {
        const Op &op = g_ops[i];
        if (op.kind == Op::flush)
            continue;
        const bool certain = durable(i, point);
        bool kept = certain;
        if (!certain && op.kind != Op::write && u < units.size() && units[u].op == i)
            kept = keep[u++];
        auto put = [&](uint64_t from, uint64_t to) {
            if (nameless.count(op.path))
                return;
            std::string &bytes = f[op.path];
            if (bytes.size() < to)
                bytes.resize(to, '\0');
            bytes.replace(from, to - from, op.bytes, from - op.offset, to - from);
        };
        switch (op.kind) {
        case Op::write:
            if (certain)
                put(op.offset, op.offset + op.bytes.size());
            for (; !certain && u < units.size() && units[u].op == i; ++u)
                if (keep[u])
                    put(units[u].from, units[u].to);
            break;
        case Op::create:
            if (kept) {
                nameless.erase(op.path);
                f[op.path];
            } else {
                nameless.insert(op.path);
                f.erase(op.path);
            }
            break;
        case Op::cut:
            if (kept && !nameless.count(op.path))
                f[op.path].resize(op.offset, '\0');
            break;
        case Op::unlink:
            if (kept)
                f.erase(op.path);
            break;
        case Op::rename:
            if (kept && f.count(op.path) && !nameless.count(op.path)) {
                f[op.bytes] = f[op.path];
                f.erase(op.path);
                nameless.erase(op.bytes);
            }
            break;
        case Op::flush:
            break;
        }
    }
    return f;
}

// ---------------------------------------------------------------- the packets

// The import tests' packet (holding_check.h), and another for the next upload.
const std::vector<Reply> &file_a = faults::reply_file_a;
const std::vector<Reply> &file_b = faults::reply_file_b;
const std::vector<Reply> file_c = {
    {.conference = 1, .id_a = 20, .text = faults::text_for(20)},
    {.conference = 2, .id_a = 21, .text = faults::text_for(21)},
};
// Every message that must end up in the holding files once: 901 only when an earlier
// upload brought it.
std::set<uint16_t> all_ids(bool earlier_upload) {
    std::set<uint16_t> ids = {900, 1, 2, 4, 5, 6, 20, 21};
    if (earlier_upload)
        ids.insert(901);
    return ids;
}

void make_host(HostDir &host) {
    host.conferences({{"General", 0, 0, 0}, {"Echo Net", 0, 0, 4}, {"Locked", 0, 0x0006, 0}});
    std::filesystem::create_directory(host / "tarc1");
}

// What is wrong with the holding files and the table after the two uploads ("" when
// nothing): every message once, with its own text, counted, and recorded once.
std::string problem_after_uploads(HostDir &host, const std::set<uint16_t> &all_ids) {
    host.reply("tarc1/A.JUX", replytest::reply_file(file_a));
    host.reply("tarc1/B.JUX", replytest::reply_file(file_b));
    if (int rc = replies::import_reply_directory(host / "tarc1"))
        return "the same packet again: result " + std::to_string(rc);
    host.reply("tarc1/C.JUX", replytest::reply_file(file_c));
    if (int rc = replies::import_reply_directory(host / "tarc1"))
        return "another packet: result " + std::to_string(rc);

    const faults::Holding h = faults::read_holding(host);
    std::ostringstream out;
    if (h.base.high_msg() != h.records.size() || h.tail != 0)
        out << "high_msg " << h.base.high_msg() << " for " << h.records.size() << " records; ";
    std::map<uint16_t, int> seen;
    for (std::size_t k = 0; k < h.records.size(); ++k) {
        const hostdata::MessageHeader &m = h.records[k];
        ++seen[m.id_a()];
        const std::string want = faults::text_for(m.id_a());
        if (!all_ids.count(m.id_a()))
            out << "record " << k + 1 << " is no message sent (id " << m.id_a() << "); ";
        else if (static_cast<std::size_t>(m.text_length()) != want.size() ||
                 m.text_offset() + want.size() > h.text.size() ||
                 h.text.compare(m.text_offset(), want.size(), want) != 0)
            out << "message " << m.id_a() << " without its own text; ";
    }
    for (uint16_t id : all_ids)
        if (seen[id] != 1)
            out << "message " << id << " " << seen[id] << " times; ";
    const replies::DupTable t = faults::read_table(host);
    std::map<uint16_t, int> recorded_ids;
    for (int k = 1; k <= t.entry_count(); ++k)
        ++recorded_ids[t.word(k, 0)];
    for (uint16_t id : all_ids)
        if (recorded_ids[id] != 1)
            out << "the table holds " << id << " " << recorded_ids[id] << " times; ";
    if (t.entry_count() != all_ids.size())
        out << "the table counts " << t.entry_count() << "; ";
    if (t.intent_first() != 0)
        out << "an intent left; ";
    return out.str();
}

struct Tally {
    std::size_t points = 0, states = 0, bad = 0, exhaustive_points = 0;
    std::string first_bad;
};

// Records one import of A and B with JUX_SYNC as given, beside an earlier upload's holding
// files and table or into a host without them, then checks the crash states.
Tally run(const char *sync, std::size_t stop_after_bad, bool earlier_upload) {
    video::con_init(false);
    Files start;
    {
        HostDir host(1);
        make_host(host);
        if (earlier_upload) { // it made the holding files and the table
            host.reply("tarc1/OLD.JUX",
                       replytest::reply_file(
                           {{.conference = 1, .id_a = 900, .text = faults::text_for(900)},
                            {.conference = 2, .id_a = 901, .text = faults::text_for(901)}}));
            EXPECT_EQ(replies::import_reply_directory(host / "tarc1"), 0);
        }
        host.reply("tarc1/A.JUX", replytest::reply_file(file_a));
        host.reply("tarc1/B.JUX", replytest::reply_file(file_b));
        start = snapshot(host.path());

        g_root = host.path();
        g_fd_path.clear();
        g_ops.clear();
        ::setenv("JUX_SYNC", sync, 1);
        const dos::SystemCalls calls = recording_calls();
        dos::set_system_calls(&calls);
        const int rc = replies::import_reply_directory(host / "tarc1");
        dos::set_system_calls(nullptr);
        EXPECT_EQ(rc, 0);
    }
    // The checks need no flushes of their own: they run to their end.
    ::setenv("JUX_SYNC", "off", 1);

    Tally tally;
    std::mt19937 rng(2126);
    for (std::size_t point = 0; point <= g_ops.size() && tally.bad < stop_after_bad; ++point) {
        if (point > 0 && g_ops[point - 1].kind == Op::flush)
            continue; // the same states as before it, fewer uncertain
        const std::vector<Unit> units = uncertain_units(point);
        std::vector<std::vector<bool>> choices;
        const std::size_t n = units.size();
        if (n <= exhaustive_units) {
            ++tally.exhaustive_points;
            for (uint32_t mask = 0; mask < (1u << n); ++mask) {
                std::vector<bool> keep(n);
                for (std::size_t k = 0; k < n; ++k)
                    keep[k] = mask >> k & 1;
                choices.push_back(keep);
            }
        } else {
            for (std::size_t k = 0; k <= n; ++k)
                choices.push_back([&] {
                    std::vector<bool> v(n);
                    for (std::size_t i = 0; i < k; ++i)
                        v[i] = true;
                    return v;
                }());
            for (std::size_t k = 0; k < n; ++k) {
                std::vector<bool> lost(n, true), kept(n, false);
                lost[k] = false;
                kept[k] = true;
                choices.push_back(lost);
                choices.push_back(kept);
            }
            for (int d = 0; d < random_draws; ++d) {
                std::vector<bool> v(n);
                for (std::size_t k = 0; k < n; ++k)
                    v[k] = rng() & 1;
                choices.push_back(v);
            }
        }
        ++tally.points;
        for (const std::vector<bool> &keep : choices) {
            const Files files = crash_state(start, point, units, keep);
            HostDir host(1);
            std::filesystem::create_directory(host /
                                              "tarc1"); // a directory, not a file: always there
            for (const auto &[rel, bytes] : files) {
                std::filesystem::create_directories(
                    std::filesystem::path(host / rel).parent_path());
                replytest::write_bytes(host / rel, bytes);
            }
            ::testing::internal::CaptureStderr();
            const std::string problem = problem_after_uploads(host, all_ids(earlier_upload));
            ::testing::internal::GetCapturedStderr();
            ++tally.states;
            if (!problem.empty()) {
                if (tally.bad++ == 0) {
                    std::ostringstream where;
                    where << "power cut before op " << point << " of " << g_ops.size() << ", " << n
                          << " uncertain pieces: " << problem;
                    tally.first_bad = where.str();
                }
                if (tally.bad >= stop_after_bad)
                    break;
            }
        }
    }
    ::unsetenv("JUX_SYNC");
    return tally;
}

TEST(PowerCut, EveryStateImportsEachMessageOnce) {
    for (bool earlier_upload : {true, false}) {
        SCOPED_TRACE(earlier_upload ? "beside an earlier upload's files"
                                    : "the first upload: no holding files, no table");
        const Tally t = run("on", 1, earlier_upload);
        if (std::getenv("JUX_TEST_SHOW_OPS"))
            for (std::size_t i = 0; i < g_ops.size(); ++i)
                std::printf("%2zu %d %s @%llu +%zu\n", i, g_ops[i].kind, g_ops[i].path.c_str(),
                            static_cast<unsigned long long>(g_ops[i].offset),
                            g_ops[i].bytes.size());
        std::size_t flushes = 0;
        for (const Op &op : g_ops)
            flushes += op.kind == Op::flush;
        std::printf("%s: %zu recorded operations (%zu flushes); %zu crash points (%zu of them "
                    "exhaustively), "
                    "%zu states checked\n",
                    earlier_upload ? "beside an earlier upload" : "first upload", g_ops.size(),
                    flushes, t.points, t.exhaustive_points, t.states);
        // Six commit points per reply file: table (intent), TXTH.SYS, HDRH.SYS twice, table
        // twice; a first upload also makes the table and both holding files.
        EXPECT_EQ(flushes, earlier_upload ? 12u : 16u) << "the commit points flush";
        EXPECT_GT(t.states, 2 * t.points) << "the states of each point, not only its prefix";
        EXPECT_EQ(t.bad, 0u) << t.first_bad;
    }
}

// The same model finds the faults the flushes prevent: without them (JUX_SYNC=off) some
// state loses a message, doubles one or gives one another's text.
TEST(PowerCut, WithoutFlushesSomeStateGoesWrong) {
    const Tally t = run("off", 1, true);
    std::printf("without flushes: the first bad state after %zu states: %s\n", t.states,
                t.first_bad.c_str());
    EXPECT_EQ(t.bad, 1u);
}

} // namespace
