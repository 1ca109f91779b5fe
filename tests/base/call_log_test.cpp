// The call log's writer through real processes: lines of several nodes appended to one
// file at once stay whole, an outside program's stderr becomes one event per line, a log
// that cannot be opened or written (also a call of the file layer that fails) is said once
// and ignored.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "door/base/call_log.h"
#include "platform/dos/files.h"
#include "tests/base/log_lines.h"

namespace {

std::string writer() {
    return std::string(JUX_BUILD_DIR) + "/tests/call_log_writer";
}

pid_t start(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        std::string program = writer();
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class TempDir {
  public:
    TempDir() {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/call-log-test-XXXXXX";
        char *tmpl = tmpl_path.data();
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
    pid_t b = start({log, "2", std::to_string(count)});
    ASSERT_EQ(finish(a), 0);
    ASSERT_EQ(finish(b), 0);

    std::map<std::string, int> next; // node -> the event number expected next
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 2u * count);
    for (const auto &l : lines) {
        ASSERT_TRUE(logtest::has_stamp(l)) << l.substr(0, 200);
        const std::string node = l.substr(25, 1);
        ASSERT_TRUE(node == "1" || node == "2") << l.substr(0, 200);
        // The node's own caller and padding, whole: 600 letters of its own, then " end".
        const std::string body = l.substr(20);
        const std::string head = "node " + node + " Caller of node " + node + ": event ";
        ASSERT_EQ(body.rfind(head, 0), 0u) << l.substr(0, 200);
        const std::size_t blank = body.find(' ', head.size());
        ASSERT_NE(blank, std::string::npos) << l.substr(0, 200);
        const std::string padding(600, node == "1" ? 'b' : 'c');
        ASSERT_EQ(body.substr(blank), " " + padding + " end") << l.substr(0, 200);
        EXPECT_EQ(std::stoi(body.substr(head.size(), blank - head.size())), next[node]++)
            << "lines of one node keep their order";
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
        // a driver's progress, redrawn with carriage returns: what the screen showed last
        "outside program: Bytes Sent:   5329   BPS:8121",
        "outside program: Blocks received: -1",
        "outside program: last", // the line without its newline, before the next event
        "after the program",
        "call end: Q (back to the BBS)",
    };
    EXPECT_EQ(events, want);
}

TEST(CallLog, ALogThatCannotBeWrittenIsSaidOnceAndIgnored) {
    TempDir d;
    const std::string log = d.path + "/no-such-dir/call.log";
    const std::string err = d.path + "/stderr";
    const std::string cmd = writer() + " '" + log + "' 4 20 2>'" + err + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "juxdoor: call log " + log + ": No such file or directory; going on without it");
}

// The log's open or append failing through the file layer's table: one line on stderr
// with the system's reason, every later event dropped, and the call goes on (the door's
// own lines still reach stderr).
struct LogFault {
    const char *what;
    bool on_open;
    int error_number; // 0: the append takes part of the line and stops
    const char *reason;
};
LogFault log_fault{"", false, 0, ""};

TEST(CallLog, FailedOpenOrAppendIsSaidOnceAndTheCallGoesOn) {
    const LogFault cases[] = {
        {"open refused", true, EACCES, "Permission denied"},
        {"no handle left", true, EMFILE, "Too many open files"},
        {"append fails", false, EIO, "Input/output error"},
        {"disk full", false, ENOSPC, "No space left on device"},
        {"append cut short", false, 0, "No space left on device"},
    };
    dos::SystemCalls failing;
    failing.open = [](const char *p, int f, unsigned m) {
        if (log_fault.on_open) {
            errno = log_fault.error_number;
            return -1;
        }
        return dos::real_system_calls().open(p, f, m);
    };
    failing.write = [](int fd, const void *b, std::size_t n) -> long {
        if (log_fault.error_number == 0)
            return dos::real_system_calls().write(fd, b, n / 2);
        errno = log_fault.error_number;
        return -1;
    };
    for (const LogFault &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const std::string log = d.path + "/call.log";
        log_fault = c;
        base::call_log::start_at(log);
        dos::set_system_calls(&failing);
        ::testing::internal::CaptureStderr();
        base::call_log::event("first");
        base::call_log::event("second");
        base::report_error("the call goes on");
        const std::string err = ::testing::internal::GetCapturedStderr();
        dos::set_system_calls(nullptr);
        base::call_log::event("after the calls work again");
        EXPECT_EQ(err, "juxdoor: call log " + log + ": " + c.reason +
                           "; going on without it\njuxdoor: the call goes on\n");
        const auto lines = lines_of(log);
        // Nothing after the failure; a cut append leaves its part of the first line.
        ASSERT_EQ(lines.size(), c.error_number == 0 ? 1u : 0u);
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].find(": first"), std::string::npos) << lines[0];
        }
    }
    base::call_log::start_at("");
}

} // namespace
