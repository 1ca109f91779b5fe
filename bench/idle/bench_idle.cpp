// bench_idle: starts the real juxdoor on a pty, waits for the menu prompt, and measures the
// door's processor time (user + system, from /proc/<pid>/stat) over a wait of 10 seconds
// at the prompt. Goal: under 1 % of one core.
//   bench_idle [seconds]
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

// utime + stime of a process, in clock ticks; -1 when it cannot be read.
long long cpu_ticks(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    e2e::HostFixture fx;
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(60);
    fx.standard(e2e::User{}, node);
    e2e::Door door(fx);
    if (!door.wait_for("JUX MENU [", 30000)) {
        std::fprintf(stderr, "bench_idle: the menu never came\n%s\n", door.stderr_text().c_str());
        return 1;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    long long before = cpu_ticks(door.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long after = cpu_ticks(door.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    door.type("q");
    door.wait_exit(10000);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "bench_idle: cannot read /proc/%d/stat\n",
                     static_cast<int>(door.pid()));
        return 1;
    }
    double cpu = static_cast<double>(after - before) / static_cast<double>(hz);
    double percent = 100.0 * cpu / wall;
    std::printf("idle at the menu prompt: %.3f s of processor in %.2f s = %.2f %% of one core "
                "(goal: under 1 %%)\n",
                cpu, wall, percent);
    return 0;
}
