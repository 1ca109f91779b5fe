// The configuration file writer against a temporary msgboard.qbs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "door/base/door.h"
#include "door/config/config_file.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/records.h"
#include "platform/dos/files.h"

namespace {

// Writes a small conference table and a user's conference list, runs write_config_file() and reads
// the result back as raw bytes and as (name, number) pairs. The ConfigFile fixture points the
// global settings at a fresh directory, which write_table() fills; set_list() puts the list into
// the shared user record. Both must be in place before the writer is called, since it is handed
// nothing but the output path. The last test also replaces single system calls to see that a
// failure leaves no output.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/jux-config-XXXXXX";
        char *tmpl = tmpl_path.data();
        dir = mkdtemp(tmpl);
        // Settings and the user record are global to the process, so both are reset here;
        // otherwise one test's list or directories would reach the next.
        base::Settings &s = base::settings();
        s = base::Settings{};
        s.host_dir = s.text_dir = s.header_dir = dir;
        s.node_number = 1;
        hostdata::user_record().clear();
    }
    void TearDown() override {
        // Puts the real calls back even when a test ended early with its own table installed.
        dos::set_system_calls(nullptr);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // msgboard.qbs with `count` records, conference k named "Conf k" unless renamed.
    void write_table(int count, const std::vector<std::pair<int, std::string>> &names = {}) {
        std::string bytes;
        for (int k = 1; k <= count; ++k) {
            hostdata::ConferenceRecord r;
            r.set_name("Conf " + std::to_string(k));
            // A later pair for the same number wins, as each match sets the name again.
            for (const auto &[number, name] : names)
                if (number == k)
                    r.set_name(name);
            bytes.append(reinterpret_cast<const char *>(r.data()), r.size);
        }
        std::ofstream(dir + "/msgboard.qbs", std::ios::binary) << bytes;
    }
    void set_list(const std::vector<uint16_t> &numbers) {
        hostdata::UserRecord &u = hostdata::user_record();
        // The count goes in first, then the numbers, whose positions in the record start at 1
        // while the vector's start at 0.
        u.set_conf_count(static_cast<uint16_t>(numbers.size()));
        for (std::size_t i = 0; i < numbers.size(); ++i)
            u.set_conf_number(static_cast<int>(i + 1), numbers[i]);
    }
    // The entries of a written file as (name, number).
    std::vector<std::pair<std::string, int>> entries(const std::string &path) {
        // Expects whole entries, each with a terminated name inside its first 32 bytes. The checks
        // are non-fatal, so the loop condition still has to keep a partial entry at the end from
        // being copied past the buffer.
        const std::string bytes = read_all(path);
        EXPECT_EQ(bytes.size() % config::ConfigEntry::size, 0u);
        std::vector<std::pair<std::string, int>> out;
        for (std::size_t off = 0; off + config::ConfigEntry::size <= bytes.size();
             off += config::ConfigEntry::size) {
            config::ConfigEntry e;
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                      bytes.begin() + static_cast<std::ptrdiff_t>(off + e.size), e.bytes.begin());
            EXPECT_NE(std::string(bytes, off, 32).find('\0'), std::string::npos)
                << "name field without its zero";
            out.emplace_back(e.name(), e.number());
        }
        return out;
    }
    std::string dir;
};

TEST_F(ConfigFile, EntriesFollowTheListAndSkipConferencesWithoutRecord) {
    write_table(30);
    // 40 lies beyond the table; 0 and 0xFFFF (-1) would be negative offsets.
    set_list({3, 1, 40, 0, 7, 0xFFFF, 30, 31});
    const std::string out = dir + "/out.CTL";
    config::write_config_file(out);
    // The list's order is kept, not the table's: 3 comes before 1. With 30 records, 30 is the last
    // number to be found, and 31 and 40 drop out.
    std::vector<std::pair<std::string, int>> expected = {
        {"Conf 3", 3}, {"Conf 1", 1}, {"Conf 7", 7}, {"Conf 30", 30}};
    EXPECT_EQ(entries(out), expected);
    // The number follows the 32-byte name, low byte first. The explicit length 2 is needed because
    // the literal contains a zero byte, which would otherwise end the string.
    EXPECT_EQ(read_all(out).substr(32, 2), std::string("\x03\x00", 2));
}

TEST_F(ConfigFile, NamesAreCutToThirtyOneCharacters) {
    const std::string exactly31(31, 'A');
    const std::string longer = std::string(31, 'B') + "CDEFG";
    // Lengths on both sides of the limit: 31 fits exactly, 32 is one too many, 36 is well over.
    write_table(3, {{1, exactly31}, {2, longer}, {3, std::string(32, 'C')}});
    set_list({1, 2, 3});
    const std::string out = dir + "/cut.@@@";
    config::write_config_file(out);
    std::vector<std::pair<std::string, int>> expected = {
        {exactly31, 1}, {std::string(31, 'B'), 2}, {std::string(31, 'C'), 3}};
    EXPECT_EQ(entries(out), expected);
    // Byte 31 is the last of the first entry's name field, so a name of 31 characters still leaves
    // room for its zero.
    EXPECT_EQ(read_all(out)[31], '\0');
}

TEST_F(ConfigFile, EmptyListGivesAnEmptyFileReplacingAnOldOne) {
    write_table(5);
    set_list({});
    const std::string out = dir + "/empty.CTL";
    // Old contents make the difference visible between writing an empty file and not touching the
    // one that is there.
    std::ofstream(out) << "stale contents of an older file";
    config::write_config_file(out);
    EXPECT_EQ(read_all(out), "");
}

TEST_F(ConfigFile, RecordCutShortAtTheTableEndStillCounts) {
    write_table(2);
    // A third record of which only the name has been written.
    hostdata::ConferenceRecord r;
    r.set_name("Partial");
    // Appending places these 140 bytes right after the two whole records, where record 3 starts.
    std::ofstream(dir + "/msgboard.qbs", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(r.data()), 140);
    set_list({3, 2});
    const std::string out = dir + "/part.CTL";
    config::write_config_file(out);
    std::vector<std::pair<std::string, int>> expected = {{"Partial", 3}, {"Conf 2", 2}};
    EXPECT_EQ(entries(out), expected);
}

// The calls on one file fail (the path behind the descriptor ends in g_target).
std::string g_target;
// Finds the file through /proc because lseek, read and write are given only a descriptor. readlink
// adds no terminating zero, so the length comes from its result; a failed look-up gives an empty
// path. An empty g_target matches every descriptor.
bool on_target(int fd) {
    char buf[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    const std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    return p.size() >= g_target.size() &&
           p.compare(p.size() - g_target.size(), g_target.size(), g_target) == 0;
}

// A look-up, seek or read of msgboard.qbs that fails (not its end), or a write of the file, leaves
// no file: an entry without its name would pass for a conference that has none.
TEST_F(ConfigFile, FailedTableReadOrFileWriteMakesNoFile) {
    struct Case {
        const char *call, *target, *reported;
    } cases[] = {{"stat", "/msgboard.qbs", "cannot look up"}, // taken for an empty table once
                 {"lseek", "/msgboard.qbs", "cannot read"},
                 {"read", "/msgboard.qbs", "cannot read"},
                 {"write", "", "cannot write"}}; // (the file is made unnamed, then linked)
    write_table(5);
    set_list({2, 4});
    const std::string out = dir + "/fail.CTL";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // A global, because the replacements below are plain function pointers and their lambdas
        // can capture nothing.
        g_target = c.target;
        // Each round starts from a fresh copy of the real calls, so that exactly one of them is
        // replaced.
        dos::SystemCalls t = dos::real_system_calls();
        const std::string call = c.call;
        if (call == "stat")
            t.stat = [](const char *p, void *st) -> int {
                // stat is given a path instead of a descriptor, so the ending is compared here
                // without on_target().
                const std::string path = p;
                if (path.size() >= g_target.size() &&
                    path.compare(path.size() - g_target.size(), g_target.size(), g_target) == 0)
                    return errno = EIO, -1;
                // Other files go to the real table; going through the installed one would lead
                // back into this lambda.
                return dos::real_system_calls().stat(p, st);
            };
        else if (call == "lseek")
            t.lseek = [](int fd, int64_t o, int w) -> int64_t {
                if (on_target(fd))
                    return errno = EIO, -1;
                return dos::real_system_calls().lseek(fd, o, w);
            };
        else if (call == "read")
            t.read = [](int fd, void *b, std::size_t n) -> long {
                if (on_target(fd))
                    return errno = EIO, -1;
                return dos::real_system_calls().read(fd, b, n);
            };
        else
            t.write = [](int fd, const void *b, std::size_t n) -> long {
                if (on_target(fd))
                    return errno = ENOSPC, -1;
                return dos::real_system_calls().write(fd, b, n);
            };
        ::testing::internal::CaptureStderr();
        dos::set_system_calls(&t);
        const bool made = config::write_config_file(out);
        // Removed before the checks, which read files themselves, and before t goes out of scope
        // at the end of the round.
        dos::set_system_calls(nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(made);
        EXPECT_FALSE(std::ifstream(out).good()) << "the file stayed";
        // The message must name the file that failed: the table for the look-up, seek and read
        // cases, the output for the write case, whose target is empty.
        const std::string named = *c.target == '\0' ? out : dir + "/msgboard.qbs";
        EXPECT_NE(err.find(std::string(c.reported) + " " + named), std::string::npos) << err;
    }
    // Uses the same path and list as the failed rounds, so nothing they left behind may block a
    // later write.
    EXPECT_TRUE(config::write_config_file(out)); // and whole again once the calls pass
    std::vector<std::pair<std::string, int>> expected = {{"Conf 2", 2}, {"Conf 4", 4}};
    EXPECT_EQ(entries(out), expected);
}

} // namespace
