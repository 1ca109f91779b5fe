// The launcher run for real: /bin/sh children on a socketpair as their line.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/launch/launch.h"

namespace {

const std::function<bool()> forever = [] { return true; };

// A socketpair: `line` goes to the child, `caller` stays with the test.
struct Pair {
    int line = -1, caller = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            line = sv[0];
            caller = sv[1];
        }
    }
    ~Pair() {
        if (line >= 0)
            close(line);
        if (caller >= 0)
            close(caller);
    }
    // Everything the child wrote, once it has ended (the test holds no other writer once
    // `line` is closed).
    std::string drain() {
        close(line);
        line = -1;
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(caller, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

struct TempDir {
    std::string path;
    TempDir() {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/jux-launch-XXXXXX";
        char *tmpl = tmpl_path.data();
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0)
        return true;
    // A killed process that nothing reaps yet lingers as a zombie.
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true; // reaped between the two looks
    std::size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
           stat[close_paren + 2] == 'Z';
}

TEST(Launch, ExitCodes) {
    TempDir dir;
    std::string not_executable = dir.file("plain");
    std::ofstream(not_executable) << "echo hi\n";
    chmod(not_executable.c_str(), 0644);
    struct Case {
        std::string line;
        int expected;
    } cases[] = {
        {"true", 0},           {"exit 3", 3},
        {"exit 255", 255},     {"no-such-program-jux-xyz", -1}, // the interpreter's 127
        {not_executable, -1},                                   // 126
        {"exit 126", -1},      {"exit 127", -1},
        {"kill -9 $$", -1}, // death by a signal
        {"kill -TERM $$", -1},
    };
    for (const Case &c : cases) {
        Pair p;
        EXPECT_EQ(launch::run(c.line, p.line, -1, forever), c.expected) << c.line;
    }
}

// Standard error read by the launcher: each line in order as it comes, without its line
// feed, while the child still runs (the first line is in before the child goes on: the
// child waits for the test's answer to it); a last
// line without a line feed, and a line longer than the limit in pieces; none of it on the
// line.
TEST(Launch, StandardErrorLinesReachTheCallbackWhileTheChildRuns) {
    Pair line;
    std::vector<std::string> lines;
    const std::string long_line(launch::err_line_bytes + 10, 'y');
    int rc = launch::run(
        "echo first >&2; read go; printf 'two\\r\\n%s\\nlast' " + long_line + " >&2; echo out",
        line.line,
        [&](const std::string &l) {
            lines.push_back(l);
            if (lines.size() == 1) {
                if (write(line.caller, "go\n", 3) != 3)
                    lines.push_back("?");
            }
        },
        forever);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(line.drain(), "out\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], "two\r");
    EXPECT_EQ(lines[2], long_line.substr(0, launch::err_line_bytes));
    EXPECT_EQ(lines[3], "yyyyyyyyyy");
    EXPECT_EQ(lines[4], "last");
}

TEST(Launch, LineIsStandardInputAndOutputAndErrorGoesApart) {
    Pair line;
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(write(line.caller, "ping\n", 5), 5);
    int rc =
        launch::run("read word; echo \"got $word\"; echo oops >&2", line.line, err[1], forever);
    close(err[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(line.drain(), "got ping\n");
    char buf[64] = {};
    ssize_t n = read(err[0], buf, sizeof buf - 1);
    close(err[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "oops\n");
}

TEST(Launch, NoErrorDescriptorMeansDevNull) {
    Pair p;
    EXPECT_EQ(launch::run("readlink /proc/self/fd/2 >&1", p.line, -1, forever), 0);
    EXPECT_EQ(p.drain(), "/dev/null\n");
}

TEST(Launch, WholeLongLineReachesTheInterpreter) {
    // Far beyond the 123 characters a DOS command tail held.
    std::string payload(600, 'x');
    payload += "END";
    Pair p;
    EXPECT_EQ(launch::run("printf '%s' " + payload, p.line, -1, forever), 0);
    EXPECT_EQ(p.drain(), payload);
}

TEST(Launch, ChildGetsOnlyItsThreeDescriptorsAndDefaultSignals) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0); // deliberately inheritable
    signal(SIGPIPE, SIG_IGN); // as the door runs
    Pair p;
    int rc = launch::run("ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status", p.line, -1,
                         forever);
    signal(SIGPIPE, SIG_DFL);
    close(leak[0]);
    close(leak[1]);
    EXPECT_EQ(rc, 0);
    // ls itself holds descriptor 3 for the directory it lists.
    EXPECT_EQ(p.drain(), "0\n1\n2\n3\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Launch, LineIsBlockingForTheChildAndRestoredAfter) {
    Pair p;
    int flags = fcntl(p.line, F_GETFL);
    ASSERT_EQ(fcntl(p.line, F_SETFL, flags | O_NONBLOCK), 0);
    EXPECT_EQ(launch::run("grep '^flags' /proc/self/fdinfo/0", p.line, -1, forever), 0);
    EXPECT_NE(fcntl(p.line, F_GETFL) & O_NONBLOCK, 0);
    std::string out = p.drain();
    // The flags are octal; O_NONBLOCK is 04000.
    unsigned long child_flags = std::strtoul(out.substr(out.find(':') + 1).c_str(), nullptr, 8);
    EXPECT_EQ(child_flags & O_NONBLOCK, 0u) << out;
}

TEST(Launch, AdapterDirectoryComesFirstOnPath) {
    TempDir dir;
    // A program the interpreter has no built-in for, so PATH decides.
    std::ofstream(dir.file("ls")) << "#!/bin/sh\necho adapter\n";
    chmod(dir.file("ls").c_str(), 0755);
    launch::set_adapter_dir(dir.path);
    Pair p;
    int rc = launch::run("ls; echo \"$PATH\"", p.line, -1, forever);
    launch::set_adapter_dir("");
    EXPECT_EQ(rc, 0);
    std::string out = p.drain();
    EXPECT_EQ(out.substr(0, out.find('\n')), "adapter");
    EXPECT_EQ(out.find(dir.path + ":", out.find('\n')), out.find('\n') + 1) << out;
}

TEST(Launch, ComspecNamesTheInterpreter) {
    TempDir dir;
    std::string shell = dir.file("myshell");
    std::ofstream(shell) << "#!/bin/sh\nprintf '[%s][%s]' \"$1\" \"$2\"\nexit 4\n";
    chmod(shell.c_str(), 0755);
    setenv("COMSPEC", shell.c_str(), 1);
    Pair p;
    int rc = launch::run("any thing", p.line, -1, forever);
    unsetenv("COMSPEC");
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(p.drain(), "[-c][any thing]");
}

TEST(Launch, DefaultAdapterDirIsTheBuildTreesLibexec) {
    std::string expected = std::string(JUX_BUILD_DIR) + "/libexec/juxdoor";
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(expected.c_str(), &a), 0) << expected;
    ASSERT_EQ(stat(launch::default_adapter_dir().c_str(), &b), 0) << launch::default_adapter_dir();
    EXPECT_TRUE(a.st_ino == b.st_ino && a.st_dev == b.st_dev) << launch::default_adapter_dir();
}

// keep_going turns false after a few ticks: the watchdog ends the child and every
// program of its group, and the result is a failure even for a child that would exit 0.
TEST(Launch, WatchdogEndsTheWholeGroup) {
    TempDir dir;
    int ticks = 0;
    auto give_up = [&] { return ++ticks < 20; };
    Pair p;
    std::string pid_file = dir.file("pid");
    int rc =
        launch::run("sleep 60 & echo $! > " + pid_file + "; wait; exit 0", p.line, -1, give_up);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(ticks, 20);
    pid_t grandchild = std::atoi(read_all(pid_file).c_str());
    ASSERT_GT(grandchild, 0);
    // The signal is on its way when run returns; its death follows within moments.
    for (int i = 0; i < 1000 && !process_gone(grandchild); ++i)
        usleep(10000);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(Launch, WatchdogEscalatesToKill) {
    TempDir dir;
    std::string marker = dir.file("survived");
    auto give_up = [] { return false; };
    Pair p;
    // Both the shell and its sleep ignore SIGTERM; only SIGKILL ends them before the
    // marker is written.
    int rc = launch::run("trap '' TERM; sleep 20; echo > " + marker, p.line, -1, give_up);
    EXPECT_EQ(rc, -1);
    EXPECT_FALSE(std::ifstream(marker).good());
}

// The line is the door's controlling terminal (a door on stdio under getty): the child's
// group must be the terminal's foreground group while it runs, or its first read stops it.
TEST(Launch, ControllingTerminalIsHandedToTheChildAndTakenBack) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    pid_t helper = fork();
    if (helper == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            _exit(90);
        int budget = 3000; // 30 s of ticks: a stopped child ends as a failure, not a hang
        int rc = launch::run("read x; echo \"got $x\"", slave, -1, [&] { return --budget > 0; });
        if (rc != 0)
            _exit(91);
        _exit(tcgetpgrp(slave) == getpgrp() ? 0 : 92);
    }
    ASSERT_GT(helper, 0);
    ASSERT_EQ(write(master, "hi\n", 3), 3);
    std::string seen;
    char buf[256];
    while (seen.find("got hi") == std::string::npos) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        seen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(helper, &status, 0);
    close(master);
    EXPECT_NE(seen.find("got hi"), std::string::npos) << seen;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Launch, NoLineGivesDevNull) {
    EXPECT_EQ(launch::run("read x; test -z \"$x\" && echo discarded", -1, -1, forever), 0);
}

// The adapter, through the launcher as the door calls it.
class PkzipAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        launch::set_adapter_dir(std::string(JUX_BUILD_DIR) + "/libexec/juxdoor");
    }
    void TearDown() override { launch::set_adapter_dir(""); }
    int pkzip(const std::string &args, std::string *out = nullptr, std::string *err = nullptr) {
        Pair p;
        int errp[2];
        if (pipe2(errp, O_CLOEXEC) != 0)
            return -999;
        int rc = launch::run("cd " + dir.path + " && pkzip " + args, p.line, errp[1], forever);
        close(errp[1]);
        std::string e;
        char buf[512];
        ssize_t n;
        while ((n = read(errp[0], buf, sizeof buf)) > 0)
            e.append(buf, static_cast<size_t>(n));
        close(errp[0]);
        std::string o = p.drain();
        if (out)
            *out = o;
        if (err)
            *err = e;
        return rc;
    }
    std::string listing(const std::string &archive) {
        std::string cmd = "unzip -Z1 '" + dir.file(archive) + "' 2>&1";
        std::string out;
        FILE *f = popen(cmd.c_str(), "r");
        char buf[256];
        while (f && fgets(buf, sizeof buf, f))
            out += buf;
        if (f)
            pclose(f);
        return out;
    }
    TempDir dir;
};

TEST_F(PkzipAdapter, MovesFilesInUnderTheirBareNames) {
    mkdir(dir.file("sub").c_str(), 0755);
    std::ofstream(dir.file("sub/12345678.PKT")) << std::string(5000, 'm');
    std::ofstream(dir.file("12345679.@@@")) << "conf";
    std::string out;
    EXPECT_EQ(pkzip("-m -ex OFF001.ZIP " + dir.file("sub/12345678.PKT"), &out), 0);
    EXPECT_EQ(pkzip("-m -ex OFF001.ZIP 12345679.@@@", &out), 0);
    EXPECT_EQ(out, ""); // nothing reaches the caller's line
    EXPECT_FALSE(std::ifstream(dir.file("sub/12345678.PKT")).good());
    EXPECT_FALSE(std::ifstream(dir.file("12345679.@@@")).good());
    EXPECT_EQ(listing("OFF001.ZIP"), "12345678.PKT\n12345679.@@@\n");
}

TEST_F(PkzipAdapter, MissingFileFailsAndOtherFormsAreRefused) {
    std::string out, err;
    EXPECT_NE(pkzip("-m -ex OFF002.ZIP nothing.PKT", &out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::ifstream(dir.file("OFF002.ZIP")).good());
    const char *bad[] = {"-a OFF.ZIP x", "-m -ex OFF.ZIP", "-m -ex OFF.ZIP a b", "x -ex OFF.ZIP a"};
    for (const char *args : bad) {
        EXPECT_EQ(pkzip(args, &out, &err), 2) << args;
        EXPECT_NE(err.find("pkzip -m -ex ARCHIVE FILE"), std::string::npos) << err;
        EXPECT_EQ(out, "");
    }
}

// zip's temporary archive lives in a private directory named after the archive, so a run
// killed outright leaves only that (which the door's start-up sweep knows as the node's),
// never a bare zi* temporary in a directory nodes may share.
TEST_F(PkzipAdapter, KilledRunLeavesOnlyItsPrivateDirectory) {
    ASSERT_EQ(std::system(("head -c 30000000 /dev/urandom >'" + dir.file("BIG.PKT") + "'").c_str()),
              0);
    const std::string adapter = std::string(JUX_BUILD_DIR) + "/libexec/juxdoor/pkzip";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(dir.path.c_str()) != 0)
            _exit(126);
        execl(adapter.c_str(), adapter.c_str(), "-m", "-ex", "OFF003.ZIP", "BIG.PKT", nullptr);
        _exit(127);
    }
    setpgid(pid, pid);
    auto names = [&](const std::string &sub) {
        std::vector<std::string> v;
        std::string cmd = "ls -A '" + dir.file(sub) + "' 2>/dev/null";
        FILE *f = popen(cmd.c_str(), "r");
        char buf[256];
        while (f && fgets(buf, sizeof buf, f))
            v.emplace_back(buf, strcspn(buf, "\n"));
        if (f)
            pclose(f);
        return v;
    };
    // zip is writing once its temporary archive appears in the private directory.
    std::string private_dir;
    for (int i = 0; i < 3000 && private_dir.empty(); ++i) {
        for (const std::string &n : names(""))
            if (n.rfind(".pkzip.OFF003.ZIP.", 0) == 0 && !names(n).empty())
                private_dir = n;
        if (private_dir.empty())
            usleep(5000);
    }
    ASSERT_FALSE(private_dir.empty()) << "zip never began";
    kill(-pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(names(""), (std::vector<std::string>{private_dir, "BIG.PKT"}));
    for (const std::string &n : names(private_dir))
        EXPECT_EQ(n.rfind("zi", 0), 0u) << n;
}

} // namespace
