// bench_idle: starts the real juxdoor at the menu prompt, once on a pty line and once on a
// socket line, and measures over a wait at the prompt the door's processor time (user +
// system, from /proc/<pid>/stat) and how often it woke (context switches, from
// /proc/<pid>/status). Goal: under 0.05 % of one core and at most 2 wake-ups a second.
//   bench_idle [seconds per line]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

std::string read_text(const std::string &path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// utime + stime of a process, in clock ticks; -1 when it cannot be read.
long long cpu_ticks(pid_t pid) {
    const std::string all = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = all.rfind(')'); // the command name may hold blanks
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Voluntary and involuntary context switches: each return from a blocking wait is one.
long long switches(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    long long total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total = (total < 0 ? 0 : total) + std::atoll(line.substr(line.find(':') + 1).c_str());
    }
    return total;
}

int measure(const char *what, e2e::Line line, int seconds) {
    e2e::HostFixture fx;
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(60);
    fx.standard(e2e::User{}, node);
    e2e::DoorOptions o;
    o.line = line;
    e2e::Door door(fx, o);
    if (!door.wait_for("JUX MENU [", 30000)) {
        std::fprintf(stderr, "bench_idle: the menu never came on the %s line\n%s\n", what,
                     door.stderr_text().c_str());
        return 1;
    }
    door.settle(500, 5000); // the prompt's last bytes are out
    const long hz = sysconf(_SC_CLK_TCK);
    const long long cpu_before = cpu_ticks(door.pid());
    const long long sw_before = switches(door.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long cpu_after = cpu_ticks(door.pid());
    const long long sw_after = switches(door.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    door.type("q");
    door.wait_exit(10000);
    if (cpu_before < 0 || cpu_after < 0 || sw_before < 0 || sw_after < 0) {
        std::fprintf(stderr, "bench_idle: cannot read /proc/%d\n", static_cast<int>(door.pid()));
        return 1;
    }
    const double cpu = static_cast<double>(cpu_after - cpu_before) / static_cast<double>(hz);
    std::printf("idle at the menu prompt, %-6s line: %.3f s of processor in %.2f s = %.3f %% of "
                "one core, %.2f wake-ups/s (goal: under 0.05 %%, at most 2/s)\n",
                what, cpu, wall, 100.0 * cpu / wall,
                static_cast<double>(sw_after - sw_before) / wall);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int rc = measure("pty", e2e::Line::pty, seconds);
    rc |= measure("socket", e2e::Line::socket, seconds);
    return rc;
}
