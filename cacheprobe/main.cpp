// cacheprobe: prints the MAX CACHE SIZE this machine's expanded-memory manager allows.
//
// Of its arguments only --help and --version are answered (and nothing is probed); any
// other argument is ignored. On a terminal the screen is first cleared to light grey on black
// with the cursor home, and the terminal's own colours are put back at the end; through a
// pipe or into a file only the report's text is written. Exit code 0.
#include "cacheprobe/probe.h"
#include "platform/ems/ems.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(
                "usage: cacheprobe [--help | --version]\n"
                "\n"
                "Counts the expanded-memory (EMS) handles of one 16 KB page that the memory\n"
                "manager grants, up to 199, gives them back, and prints the count as the\n"
                "value for the host's MAX CACHE SIZE setting, with advice. On this system there\n"
                "is no expanded-memory manager, so the count is 0. Exit status 0.\n",
                stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("cacheprobe 8.00");
            return 0;
        }
    }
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
