// juxtool: the sysop's companion to juxdoor.
#include "tools/juxtool/juxtool.h"

#include <cstdio>
#include <cstring>

namespace juxtool {

int fail(const std::string &message) {
    std::fprintf(stderr, "juxtool: %s\n", message.c_str());
    return 1;
}

} // namespace juxtool

namespace {

const char usage[] =
    "usage: juxtool COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  make-demo DIR [--minutes N]  make a complete demo host directory in DIR\n"
    "  show-packet FILE             list a packet or reply file, an OFF/JUX archive,\n"
    "                               or a configuration file (.@@@ or .CTL)\n"
    "  show-base DIR N              base header and messages of conference N in DIR\n"
    "                               (N = H for the holding files HDRH.SYS/TXTH.SYS)\n"
    "  show-user FILE               a user record: name, settings, conference list\n"
    "\n"
    "juxtool COMMAND --help shows the help of one command.\n";

struct Command {
    const char *name;
    int (*run)(const juxtool::Args &);
    const char *help;
};

const Command commands[] = {
    {"make-demo", juxtool::make_demo,
     "usage: juxtool make-demo DIR [--minutes N]\n"
     "\n"
     "Makes a complete host directory for trying juxdoor in local mode on node 1:\n"
     "sysinfo.qbs, msgboard.qbs, protocol.cfg, comport.dat and key.def in DIR;\n"
     "message bases in DIR/msgs; the node directory DIR/node1 with out1.qbs, user1.qbs\n"
     "(the caller's time ends N minutes from now, default 60) and a sample reply archive\n"
     "JUX001.ZIP; DIR/downloads, where the local Copy protocol puts packets; and\n"
     "DIR/start-node1.sh, which starts the door on this terminal.\n"},
    {"show-packet", juxtool::show_packet,
     "usage: juxtool show-packet FILE\n"
     "\n"
     "Lists the messages of a packet (.PKT) or reply (.JUX) file as a table: conference,\n"
     "from, to, subject, size. For an OFF/JUX ZIP archive, lists each member and the\n"
     "messages or configuration entries inside. For a configuration file (.@@@ or .CTL),\n"
     "lists its entries: conference number and name.\n"},
    {"show-base", juxtool::show_base,
     "usage: juxtool show-base DIR N\n"
     "\n"
     "Shows the base header (high and low message numbers) and the message list of\n"
     "conference N from DIR/hdrN.sys. N = H shows the holding file DIR/HDRH.SYS.\n"},
    {"show-user", juxtool::show_user,
     "usage: juxtool show-user FILE\n"
     "\n"
     "Shows a user record (user<n>.qbs): the caller's name, level, flags, display\n"
     "settings, protocol, and the conference list with last-read pointers.\n"},
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto &c : commands) {
        if (std::strcmp(argv[1], c.name) != 0) continue;
        juxtool::Args args(argv + 2, argv + argc);
        for (const auto &a : args) {
            if (a == "--help" || a == "-h") {
                std::fputs(c.help, stdout);
                return 0;
            }
        }
        return c.run(args);
    }
    std::fprintf(stderr, "juxtool: unknown command '%s'\n\n%s", argv[1], usage);
    return 2;
}
