/*
 * Turns one environment variable into a time source for the dos clock: either real time stretched
 * from the moment of installation, or a constant. A value that does not parse exits with status 2
 * before a source is set.
 */
#include "tests/e2e/test_clock.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/dos/clock.h"

namespace test_clock {

namespace {

int64_t real_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

dos::Timestamp from_ns(int64_t ns) {
    return dos::Timestamp{ns / 1000000000, static_cast<int32_t>(ns % 1000000000)};
}

[[noreturn]] void bad(const std::string &value) {
    std::fprintf(stderr, "JUX_TEST_CLOCK: '%s' is neither x<rate> nor @<seconds>\n", value.c_str());
    std::exit(2);
}

} // namespace

void install_from_env() {
    const char *env = std::getenv("JUX_TEST_CLOCK");
    // Only an unset variable returns here; one set to an empty string goes on to bad().
    if (env == nullptr)
        return;
    const std::string value = env;
    char *end = nullptr;
    if (value.size() > 1 && value[0] == 'x') {
        const long rate = std::strtol(value.c_str() + 1, &end, 10);
        if (*end != '\0' || rate < 1 || rate > 1000)
            bad(value);
        const int64_t start = real_ns();
        // Only the time since start is multiplied, so the clock begins at the real time: with x50,
        // 2 real seconds later it reads start plus 100 s.
        dos::set_time_source([start, rate] { return from_ns(start + (real_ns() - start) * rate); },
                             static_cast<int>(rate));
    } else if (value.size() > 1 && value[0] == '@') {
        // The length check above matters here: strtoll reads an empty string as 0, so a bare @
        // would otherwise pass as second 0.
        const long long seconds = std::strtoll(value.c_str() + 1, &end, 10);
        if (*end != '\0' || seconds < 0)
            bad(value);
        dos::set_time_source([seconds] { return dos::Timestamp{seconds, 0}; });
    } else {
        bad(value);
    }
}

} // namespace test_clock
