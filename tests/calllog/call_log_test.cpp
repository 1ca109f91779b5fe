// The call log's writer through real processes: lines of several nodes appended to one
// file at once stay whole, an outside program's stderr becomes one event per line, a log
// that cannot be written is said once and ignored.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

// Runs the call_log_writer program in processes of its own and checks the files they leave behind.
// start() forks and executes one writer, finish() waits for it and reduces its end to one number,
// and lines_of() reads the result back, which is only meaningful once the writers have been waited
// for. Each test keeps its files in its own TempDir, removed when the test leaves its scope.
std::string writer() { return std::string(JUX_BUILD_DIR) + "/tests/call_log_writer"; }

pid_t start(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        std::string program = writer();
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        // By reference, because argv keeps pointers into these strings; a loop copy would be gone
        // before execv reads them.
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its buffered test output twice, and 127 makes the caller's check
        // for 0 fail.
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A writer killed by a signal gives -1, which no exit code (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/call-log-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(CallLog, TwoNodesAppendingAtOnceNeverCutALine) {
    TempDir d;
    const std::string log = d.path + "/call.log";
    const int count = 3000;
    pid_t a = start({log, "1", std::to_string(count)});
    // Started before the first is waited for, so that the two can write at the same time.
    pid_t b = start({log, "2", std::to_string(count)});
    ASSERT_EQ(finish(a), 0);
    ASSERT_EQ(finish(b), 0);

    // Group 4 sits inside the repetition, so it holds just the last letter of the padding.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node ([12]) Caller of node ([12]): )"
                          R"(event (\d+) ([a-z])+ end)");
    // A node not seen yet starts at 0, the number of its first event.
    std::map<std::string, int> next; // node -> the event number expected next
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 2u * count);
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 200);
        ASSERT_EQ(m[1], m[2]) << l.substr(0, 200);
        ASSERT_EQ(m[4], m[1] == "1" ? "b" : "c") << l.substr(0, 200); // the node's own padding
        // The first line carries event 0, one digit, so a line may be longer only by its extra
        // digits: event 2999 gives 3 more.
        ASSERT_EQ(l.size(), lines.front().size() + (m[3].length() - 1)) << l.substr(0, 200);
        EXPECT_EQ(std::stoi(m[3]), next[m[1]]++) << "lines of one node keep their order";
    }
    EXPECT_EQ(next["1"], count);
    EXPECT_EQ(next["2"], count);
}

TEST(CallLog, OutsideProgramStderrBecomesOneEventPerLine) {
    TempDir d;
    const std::string log = d.path + "/call.log";
    ASSERT_EQ(finish(start({log, "3", "stderr"})), 0);
    std::vector<std::string> events;
    for (const auto &l : lines_of(log)) {
        const std::string prefix = " node 3 Caller of node 3: ";
        const auto at = l.find(prefix);
        ASSERT_NE(at, std::string::npos) << l;
        events.push_back(l.substr(at + prefix.size()));
    }
    const std::vector<std::string> want = {
        "outside program: unzip: cannot find",
        "outside program: zipfile directory",
        "outside program: in one of x.zip\\x01",
        "outside program: last", // the line without its newline, before the next event
        "after the program",
        "call end: Q (back to the BBS)",
    };
    EXPECT_EQ(events, want);
}

TEST(CallLog, ALogThatCannotBeWrittenIsSaidOnceAndIgnored) {
    TempDir d;
    // The parent directory is missing, so opening the log fails with ENOENT, whose text is
    // expected below.
    const std::string log = d.path + "/no-such-dir/call.log";
    const std::string err = d.path + "/stderr";
    // Node 4 logs 20 events, yet stderr may hold a single line.
    const std::string cmd = writer() + " '" + log + "' 4 20 2>'" + err + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "juxdoor: call log " + log +
                            ": No such file or directory; going on without it");
}

} // namespace
