// juxdoor with the fault-injection table installed from the start: the real door, for the
// download's fault tests, with the Nth system call on host files failing.
//
//   JUX_FAULT=count | fail:<n>:EIO | fail:<n>:ENOSPC
//             | read:<name>:<k>   the reads (read and pread) of the file whose path ends in
//                                 <name> fail with EIO after the first <k> of them (the
//                                 report then counts 0)
//   JUX_FAULT_REPORT=<path>   gets "<calls> <fired 0/1> <the failed call or ->" and, on a
//                             second line, the kinds of call made, when the door ends
//   JUX_TEST_CLOCK            the door's clock (see tests/e2e/test_clock.h)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "door/control/menu.h"
#include "tests/e2e/test_clock.h"
#include "tests/faults/fault_calls.h"

namespace {

void report() {
    const char *path = std::getenv("JUX_FAULT_REPORT");
    if (!path)
        return;
    faults::FaultCalls::disarm();
    if (FILE *f = std::fopen(path, "w")) {
        const bool fired = faults::FaultCalls::fired();
        std::fprintf(f, "%ld %d %s\n%s\n", faults::FaultCalls::calls(), fired ? 1 : 0,
                     fired ? faults::FaultCalls::fired_call() : "-",
                     faults::FaultCalls::seen_calls());
        std::fclose(f);
    }
}

std::string g_read_name; // read:<name>:<k>
long g_read_passes = 0;

bool is_read_target(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    const std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    return p.size() >= g_read_name.size() &&
           p.compare(p.size() - g_read_name.size(), g_read_name.size(), g_read_name) == 0 &&
           g_read_passes-- <= 0;
}

void arm_read(const std::string &fault) {
    const std::size_t colon = fault.rfind(':');
    g_read_name = fault.substr(5, colon - 5);
    g_read_passes = std::strtol(fault.c_str() + colon + 1, nullptr, 10);
    static dos::SystemCalls table = dos::real_system_calls();
    table.read = [](int fd, void *b, std::size_t n) -> long {
        if (is_read_target(fd)) {
            errno = EIO;
            return -1;
        }
        return dos::real_system_calls().read(fd, b, n);
    };
    table.pread = [](int fd, void *b, std::size_t n, int64_t offset) -> long {
        if (is_read_target(fd)) {
            errno = EIO;
            return -1;
        }
        return dos::real_system_calls().pread(fd, b, n, offset);
    };
    dos::set_system_calls(&table);
}

} // namespace

int main(int argc, char **argv) {
    const char *fault = std::getenv("JUX_FAULT");
    const std::string s = fault ? fault : "count";
    if (s.rfind("fail:", 0) == 0) {
        const long n = std::strtol(s.c_str() + 5, nullptr, 10);
        const int e = s.find(":ENOSPC") != std::string::npos ? ENOSPC : EIO;
        faults::FaultCalls::arm(faults::FaultCalls::Mode::fail, n, e);
    } else if (s.rfind("read:", 0) == 0) {
        arm_read(s);
    } else {
        faults::FaultCalls::arm(faults::FaultCalls::Mode::count);
    }
    std::atexit(report);
    test_clock::install_from_env();
    control::run_door(argc, argv);
}
