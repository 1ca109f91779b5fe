// juxtool: the sysop's companion to juxdoor.
#include "tools/juxtool/juxtool.h"

#include <cstdio>
#include <cstring>

namespace juxtool {

// Runs one command per call: main finds the first argument in the commands table, passes the
// remaining words to that row's function and returns its result as the process's exit status. fail
// and refuse are how a command ends in an error: each prints one line on stderr and hands back the
// status, so that a command can return the call itself. The general usage text and the help of a
// single command are answered here, before a command function runs.
int fail(const std::string &message) {
    std::fprintf(stderr, "juxtool: %s\n", message.c_str());
    return 1;
}

// The line printed has the same form as that of fail; only the exit status tells a script which of
// the two happened.
int refuse(const std::string &message) {
    std::fprintf(stderr, "juxtool: %s\n", message.c_str());
    return 2;
}

} // namespace juxtool

namespace {

// Written by hand, not built from the commands table: a command added or renamed there must be
// changed here as well. It is printed through fputs or as a %s argument, never as a format, so a
// percent sign in it would need no doubling.
const char usage[] =
    "usage: juxtool COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  make-demo DIR [OPTIONS]      make a complete demo host directory in DIR (a new or\n"
    "                               empty directory)\n"
    "  show-packet FILE             list a packet or reply file, an OFF/JUX archive,\n"
    "                               or a configuration file (.@@@ or .CTL)\n"
    "  show-base DIR N              base header and messages of conference N in DIR\n"
    "                               (N = H for the holding files HDRH.SYS/TXTH.SYS)\n"
    "  show-user FILE               a user record: name, settings, conference list\n"
    "  show-node FILE               a node record (out<n>.qbs): speed, port, deadline\n"
    "  show-protocols FILE          the protocol table (protocol.cfg)\n"
    "  set-protocol FILE N OPTIONS  add or replace protocol record N\n"
    "  set-user FILE --protocol N   set the caller's protocol in a user record\n"
    "  make-reply ARCHIVE MESSAGES  make a reply archive to try an upload with\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 a wrong argument or a\n"
    "file that is not what the command expects.\n"
    "juxtool COMMAND --help shows the help of one command; juxtool --version the version.\n";

// One row of the command table. The pointers refer to string literals and functions, which last as
// long as the program, so nothing is owned or freed.
struct Command {
    // Compared whole and with case: neither "Show-node" nor "show-n" finds show-node.
    const char *name;
    // Gets only the words after the command name. Its return value becomes the exit status
    // unchanged, so it must keep to 0, 1 and 2 as the usage text promises.
    int (*run)(const juxtool::Args &);
    // Printed exactly as it stands, so it has to end with its own newline.
    const char *help;
};

// main searches from the top and stops at the first match. The help texts repeat limits that the
// command code checks for itself, such as the 8 and 121 characters of set-protocol, so a changed
// limit has to be changed in both places.
const Command commands[] = {
    {"make-demo", juxtool::make_demo,
     "usage: juxtool make-demo DIR [--minutes N] [--protocol P] [--line LINE] [--speed BPS]\n"
     "\n"
     "Makes a complete host directory for trying juxdoor on node 1: sysinfo.qbs,\n"
     "msgboard.qbs, protocol.cfg, comport.dat and key.def in DIR; message bases in\n"
     "DIR/msgs; the node directory DIR/node1 with out1.qbs, user1.qbs and a sample reply\n"
     "archive JUX001.ZIP; DIR/downloads, where the local copy protocol puts packets; and\n"
     "DIR/start-node1.sh, which starts the door (with the call log DIR/juxdoor.log).\n"
     "DIR must not exist or be empty: make-demo never writes over a directory in use.\n"
     "\n"
     "  --minutes N    the caller's time ends N minutes from now (1 to 1440, default 60)\n"
     "  --protocol P   the caller's protocol: copy (default, into DIR/downloads), zmodem,\n"
     "                 xmodem (XMODEM-1K) or ymodem, the last three through lrzsz\n"
     "  --line LINE    a remote caller: local mode off, and start-node1.sh sets JUXLINE to\n"
     "                 LINE (a device such as /dev/ttyS0 or a pty, stdio, fd:N, telnet:N);\n"
     "                 without it the node is in local mode on this terminal\n"
     "  --speed BPS    the node's line speed (default 2400; above 32767 through COM1)\n"},
    {"show-packet", juxtool::show_packet,
     "usage: juxtool show-packet FILE\n"
     "\n"
     "Lists the messages of a packet (.PKT) or reply (.JUX) file as a table: conference,\n"
     "from, to, subject, size. For an OFF/JUX ZIP archive, lists each member and the\n"
     "messages or configuration entries inside. For a configuration file (.@@@ or .CTL),\n"
     "lists its entries: conference number and name. An archive is held to the door's\n"
     "unpack limits (JUX_UNZIP_LIMIT_ENTRIES entries, JUX_UNZIP_LIMIT_BYTES inflated);\n"
     "a plain file may be as large as the byte limit.\n"},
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
    {"show-node", juxtool::show_node,
     "usage: juxtool show-node FILE\n"
     "\n"
     "Shows a node record (out<n>.qbs, 180 bytes): line speed, port, the end of the\n"
     "caller's time on the call clock, local mode.\n"},
    {"show-protocols", juxtool::show_protocols,
     "usage: juxtool show-protocols FILE\n"
     "\n"
     "Lists the protocol table (protocol.cfg, 156-byte records): number, name, command\n"
     "line (program and argument template), the rates for 2400 and 9600 bps, use count.\n"},
    {"set-protocol", juxtool::set_protocol,
     "usage: juxtool set-protocol FILE N [--name NAME] [--command 'PROGRAM ARGS']\n"
     "                                   [--rate-2400 CPS] [--rate-9600 CPS] [--force]\n"
     "\n"
     "Replaces the given fields of record N of the protocol table FILE, or adds record N\n"
     "when N is one past the last (a new record needs --name and --command). NAME and\n"
     "PROGRAM take up to 8 characters, ARGS up to 121 (macros such as *F, *B, *P); NAME\n"
     "must be printable. ARGS without *F (the file to send) are refused unless --force.\n"
     "The rates are bytes per second. Every other byte of the file stays as it was; the\n"
     "file (through a symbolic link, its target) is replaced atomically.\n"},
    {"make-reply", juxtool::make_reply,
     "usage: juxtool make-reply ARCHIVE [--from NAME] [--force]\n"
     "                          --conference N [--to NAME] [--subject TEXT]\n"
     "                          (--text TEXT | --text-file FILE) [--conference ...]\n"
     "\n"
     "Writes ARCHIVE, a ZIP archive holding REPLIES.JUX with one message for each\n"
     "--conference, as a caller's offline reader makes it: upload it with the door's U\n"
     "command (any name; the door stores it as JUX<nnn>.ZIP). Each message gets identity\n"
     "words of its own, so a new archive is never taken for one imported before, and\n"
     "uploading the same archive twice shows the duplicate line. Texts get CR LF line ends.\n"
     "The door enters the messages under the caller's name whatever --from says.\n"
     "\n"
     "  --conference N   starts a message for conference N (1 to 65535)\n"
     "  --to NAME        its addressee (default ALL); --subject TEXT its subject\n"
     "  --text TEXT      its text; --text-file FILE reads it from FILE\n"
     "  --from NAME      the writer named in every message (default SYSOP)\n"
     "  --force          replace ARCHIVE when it exists\n"},
    {"set-user", juxtool::set_user,
     "usage: juxtool set-user FILE --protocol N\n"
     "\n"
     "Sets the caller's protocol (record N of protocol.cfg) in the user record FILE.\n"
     "N must be in the host's table when one is found: $VANTOR/protocol.cfg, else\n"
     "protocol.cfg beside FILE or one directory up. Every other byte stays as it was;\n"
     "the file (through a symbolic link, its target) is replaced atomically.\n"},
};

} // namespace

// The general options are tested before the table is searched, so a command named "help" or
// "--version" could never be reached.
int main(int argc, char **argv) {
    // argc is tested first because argv[1] is a null pointer when no argument was given, and
    // strcmp must not get one.
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") ||
        !std::strcmp(argv[1], "help")) {
        // Help that was asked for is normal output: stdout and status 0. A missing command gets
        // the same text on stderr with status 2, so it does not end up in a pipe as if it were a
        // result.
        std::fputs(usage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (!std::strcmp(argv[1], "--version")) {
        std::puts("juxtool 8.00");
        return 0;
    }
    for (const auto &c : commands) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        // Skips the program and command names. argc is at least 2 here, so the range is valid;
        // with exactly 2 it is empty, and the command itself judges whether that is enough.
        juxtool::Args args(argv + 2, argv + argc);
        // A help word anywhere among the arguments wins, even where an option's value would stand:
        // "set-protocol FILE 1 --name --help" prints the help and changes nothing.
        for (const auto &a : args) {
            if (a == "--help" || a == "-h") {
                std::fputs(c.help, stdout);
                return 0;
            }
        }
        return c.run(args);
    }
    // The reason comes before the long usage text, and both go to stderr, leaving stdout empty for
    // a caller that reads it.
    std::fprintf(stderr, "juxtool: unknown command '%s'\n\n%s", argv[1], usage);
    return 2;
}
