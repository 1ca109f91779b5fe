// juxdoor with the fault-injection table installed from the start: the real door, for the
// download's fault tests, with the Nth system call on host files failing.
//
//   JUX_FAULT=count | fail:<n>:EIO | fail:<n>:ENOSPC
//   JUX_FAULT_REPORT=<path>   gets "<calls> <fired 0/1> <the failed call or ->" and, on a
//                             second line, the kinds of call made, when the door ends
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/control/menu.h"
#include "tests/faults/fault_calls.h"

namespace {

void report() {
    const char *path = std::getenv("JUX_FAULT_REPORT");
    if (!path) return;
    faults::FaultCalls::disarm();
    if (FILE *f = std::fopen(path, "w")) {
        const bool fired = faults::FaultCalls::fired();
        std::fprintf(f, "%ld %d %s\n%s\n", faults::FaultCalls::calls(), fired ? 1 : 0,
                     fired ? faults::FaultCalls::fired_call() : "-", faults::FaultCalls::seen_calls());
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char **argv) {
    const char *spec = std::getenv("JUX_FAULT");
    const std::string s = spec ? spec : "count";
    if (s.rfind("fail:", 0) == 0) {
        const long n = std::strtol(s.c_str() + 5, nullptr, 10);
        const int e = s.find(":ENOSPC") != std::string::npos ? ENOSPC : EIO;
        faults::FaultCalls::arm(faults::FaultCalls::Mode::fail, n, e);
    } else {
        faults::FaultCalls::arm(faults::FaultCalls::Mode::count);
    }
    std::atexit(report);
    control::run_door(argc, argv);
}
