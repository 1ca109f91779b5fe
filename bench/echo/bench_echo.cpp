// bench_echo: starts the real juxdoor on a pty and, at the menu prompt, types a digit and
// times how long its echo takes to come back; a Backspace then clears the digit line.
// Prints the median and the 99th percentile (goal: a median under 2 ms); then, with strace
// attached, the system calls per key (goal: at most 4) and the writes of one menu screen
// (goal: 1).
//   bench_echo [samples]
// The caller's side is read here directly on the pty master, not through the harness's
// reader thread, so that nothing but the door stands between key and echo.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/strace_counts.h"
#include "tests/e2e/harness.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads until `text` has arrived or timeout_ms passed; false on time-out or hang-up.
bool read_until(int fd, std::string &seen, const std::string &text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            return false;
        seen.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    e2e::HostFixture fx;
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(60);
    fx.standard(e2e::User{}, node);

    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/bin"),
                                    "VANTOR=" + fx.host_dir(), "TXT=" + fx.text_dir(),
                                    "JUXLINE=" + std::string(name)};
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = e2e::build_path("juxdoor");
    std::vector<std::string> args = {exe, "/N", "1", "/P", "1", "/B", "2400"};
    std::vector<char *> argvp;
    for (auto &a : args)
        argvp.push_back(a.data());
    argvp.push_back(nullptr);
    std::string cwd = fx.node_dir();

    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        setsid();
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(exe.c_str(), argvp.data(), envp.data());
        _exit(127);
    }

    std::string seen;
    if (!read_until(master, seen, "JUX MENU [", 30000)) {
        std::fprintf(stderr, "bench_echo: the menu never came\n");
        kill(pid, SIGKILL);
        return 1;
    }
    read_until(master, seen, "\033[0m", 2000); // the rest of the prompt

    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(samples));
    const char digits[] = "0123456789";
    for (int i = 0; i < samples; ++i) {
        char digit = digits[i % 10];
        std::string echo;
        auto t0 = Clock::now();
        if (write(master, &digit, 1) != 1 ||
            !read_until(master, echo, std::string(1, digit), 5000)) {
            std::fprintf(stderr, "bench_echo: no echo for sample %d\n", i);
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::string erased;
        if (write(master, "\b", 1) != 1 || !read_until(master, erased, "\b \b", 5000)) {
            std::fprintf(stderr, "bench_echo: Backspace not echoed\n");
            break;
        }
    }
    // System calls per key: digits and Backspaces, each waited for as above.
    const int keys = 200;
    bench::CallCounts per_key = bench::count_calls(pid, [&] {
        for (int i = 0; i < keys / 2; ++i) {
            std::string echo;
            char digit = digits[i % 10];
            if (write(master, &digit, 1) != 1 ||
                !read_until(master, echo, std::string(1, digit), 5000) ||
                write(master, "\b", 1) != 1 || !read_until(master, echo, "\b \b", 5000))
                break;
        }
    });
    // One menu screen: a digit line ended by Enter redraws the whole menu.
    bench::CallCounts screen = bench::count_calls(pid, [&] {
        std::string redrawn;
        if (write(master, "1", 1) == 1 && read_until(master, redrawn, "1", 5000) &&
            write(master, "\r", 1) == 1)
            read_until(master, redrawn, "\033[0m", 5000) &&
                read_until(master, redrawn, "D U G H Q", 5000) &&
                read_until(master, redrawn, ": \033[0m", 5000);
    });
    if (write(master, "q", 1) == 1) {
        int status = 0;
        waitpid(pid, &status, 0);
    }
    if (micros.empty())
        return 1;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("echo of a digit over a pty, %zu samples: median %.3f ms, 99th percentile %.3f ms, "
                "max %.3f ms (goal: median under 2 ms)\n",
                micros.size(), at(0.5) / 1000.0, at(0.99) / 1000.0, micros.back() / 1000.0);
    if (per_key.ok)
        std::printf("system calls per key (strace -c over %d keys): %.2f (goal: at most 4); "
                    "poll %ld, read %ld, write %ld\n",
                    keys, static_cast<double>(per_key.total) / keys, per_key.of("poll"),
                    per_key.of("read"), per_key.of("write"));
    else
        std::printf("system calls per key: strace is not available\n");
    if (screen.ok)
        std::printf("writes for one menu screen (a digit, Enter, the menu redrawn): %ld "
                    "(goal: 1, plus 1 for the digit's echo)\n",
                    screen.of("write"));
    return 0;
}
