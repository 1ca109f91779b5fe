// The real cacheprobe on this machine, which has no expanded memory: its whole output
// through a pipe, and the screen set-up it adds on a terminal.
#include "tests/cacheprobe/expected.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const std::string program = CACHEPROBE_PROGRAM;

TEST(CacheprobeBinary, PipedOutputIsTheReportAlone) {
    FILE *pipe = popen((program + " ignored arguments").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    EXPECT_EQ(text, probe_text::without_manager);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CacheprobeBinary, TerminalIsClearedToGreyOnBlackAndRestored) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The slave stays open here too, so the master never reads as hung up before the
    // child has it; the end of the output is recognised by its text.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios mode;
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    cfmakeraw(&mode); // bytes as written, no LF to CR LF
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(slave);
        close(master);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    const std::string last = "the correct command line switch.\n\x1b[0m";
    std::string text;
    auto read_available = [&](int timeout_ms) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && errno == EINTR);
    };
    while (text.find(last) == std::string::npos && read_available(60000)) {
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    while (read_available(0)) { // nothing may follow the end
    }
    close(slave);
    close(master);

    EXPECT_EQ(text, "\x1b[0;37;40m\x1b[2J\x1b[H" + probe_text::without_manager + "\x1b[0m");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --help and --version answer instead of the report; other arguments stay ignored (above).
TEST(CacheprobeBinary, HelpAndVersionProbeNothing) {
    struct Case {
        const char *args;
        std::string starts;
    } cases[] = {{" --help", "usage: cacheprobe [--help | --version]\n"},
                 {" --version", "cacheprobe 8.00\n"},
                 {" other --version", "cacheprobe 8.00\n"}};
    for (const Case &c : cases) {
        FILE *pipe = popen((program + c.args).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            text.append(buf, n);
        const int status = pclose(pipe);
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.args << ": " << text;
        EXPECT_EQ(text.find(probe_text::without_manager), std::string::npos) << c.args;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
