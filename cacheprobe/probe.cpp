// The cache probe's logic, apart from where its output goes.
#include "cacheprobe/probe.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace cacheprobe {
namespace {

// The host's own arithmetic: 32 bits, enough for 199 pages (3,260,416 bytes).
std::int32_t bytes_for(int count) {
    return static_cast<std::int32_t>(count) * static_cast<std::int32_t>(ems::page_size_bytes);
}

template <typename... Args> void print(const Sink &out, const char *format, Args... args) {
    char line[128];
    // The view takes its length from snprintf, so the terminating NUL never reaches the sink; a
    // negative result (a formatting error) or empty text sends nothing.
    int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0)
        out(std::string_view(line, static_cast<std::size_t>(n)));
}

} // namespace

int run_probe(ems::Manager &manager, const Sink &out) {
    out("CACHEPROBE: Check For MAX CACHE SIZE, v1.10\n");
    out("\n");

    std::array<ems::Handle, max_attempts> held{};
    int count = 0;
    // Without a manager count stays 0, and the report and advice below are still written, as "0 (0
    // Bytes)".
    if (manager.detect() != ems::status_ok) {
        out("No expanded memory manager found.\n");
    } else {
        for (int attempt = 0; attempt < max_attempts; ++attempt) {
            ems::Handle handle = 0;
            if (manager.allocate_page(handle) != ems::status_ok)
                continue; // a refusal only means one handle fewer; keep asking
            // Granted handles are packed at the front: if attempt 2 is refused, attempts 1 and 3
            // fill slots 0 and 1, so the release loop needs only count.
            held[static_cast<std::size_t>(count++)] = handle;
            // count already includes this handle, so the third grant shows 49152. The closing
            // carriage return lets the next text overwrite this one.
            print(out, "\rAllocating %ld Bytes\r", static_cast<long>(bytes_for(count)));
            manager.map_page(handle);
        }
        for (int i = 0; i < count; ++i) {
            manager.map_page(held[static_cast<std::size_t>(i)]);
            manager.deallocate(held[static_cast<std::size_t>(i)]);
        }
    }

    // Longer than any progress text, so it covers the last one completely on a terminal.
    print(out, "Corvane.cfg  MAX CACHE SIZE %d (%ld Bytes)\n", count,
          static_cast<long>(bytes_for(count)));
    out("\nMAX CACHE SIZE should be equal to the number of Conference\n");
    out("Message areas plus 5. If it is not, you need to increase the\n");
    out("number of EMS handles your memory manager allows.\n\n");
    out("Check the manual that came with your memory manager to find\n");
    out("the correct command line switch.\n");
    return count;
}

} // namespace cacheprobe
