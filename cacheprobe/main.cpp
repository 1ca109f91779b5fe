// cacheprobe: prints the MAX CACHE SIZE this machine's expanded-memory manager allows.
//
// No arguments are read. On a terminal the screen is first cleared to light grey on black
// with the cursor home, and the terminal's own colours are put back at the end; through a
// pipe or into a file only the report's text is written. Exit code 0.
#include "cacheprobe/probe.h"
#include "platform/ems/ems.h"

#include <cstdio>
#include <unistd.h>

int main() {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    auto out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
    if (terminal)
        out("\x1b[0;37;40m\x1b[2J\x1b[H");
    cacheprobe::run_probe(ems::system_manager(), out);
    if (terminal)
        out("\x1b[0m");
    std::fflush(stdout);
    return 0;
}
