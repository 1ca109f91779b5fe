// Start-up: the command line, the environment, key.def, the port, the host records and
// the local console, in that order; then the main menu.
//
// Before the port is open an end leaves no trace: exit code 0, nothing shown, the lock
// file untouched, one line on standard error naming the reason. From the opened port on,
// every end goes through exit_door.
//
// --help and --version answer before anything else and touch no file. A start-up error
// line quotes the switch and its value as they were typed and says what is accepted, so
// a sysop can fix the BBS's door entry from the line alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/base/environment.h"
#include "door/base/file_layer.h"
#include "door/base/sweep.h"
#include "door/control/menu.h"
#include "door/hostdata/host_records.h"
#include "door/term/charset.h"
#include "door/term/input.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/dos/files.h"
#include "platform/video/console.h"

namespace control {

namespace {

// A switch value: leading blanks, an optional sign, digits up to the first non-digit; no
// digits give 0. Kept in 16 bits as the settings are (38400 reads as -27136).
int16_t switch_value(const char *text) {
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    uint16_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        v = static_cast<uint16_t>(v * 10u + static_cast<uint16_t>(*text - '0'));
    if (negative)
        v = static_cast<uint16_t>(0u - v);
    return static_cast<int16_t>(v);
}

// The local console is the terminal on standard input and output (the console kit takes
// it only when both are terminals), unless that terminal is the caller's line itself: a
// stdio line, or the caller's tty handed to the door as its standard input or output.
bool local_terminal_wanted() {
    async::PortBlock *p = term::port();
    int line_fd = p ? async::port_fd(*p) : -1;
    if (line_fd < 0)
        return true;
    if (line_fd <= 1 || (p && async::port_out_fd(*p) == 1))
        return false;
    return !async::same_file(line_fd, 0) && !async::same_file(line_fd, 1);
}

// What the command line said for one value-taking switch, as typed.
struct TypedSwitch {
    bool given = false;
    std::string text;       // the switch argument, "/B" or "/B19200"
    std::string value;      // the argument after it
    bool has_value = false; // false when the switch came last
};

TypedSwitch g_typed_speed, g_typed_port;

// "/P 1": the switch and its value as typed, for an error line.
std::string as_typed(const TypedSwitch &t) {
    return t.has_value ? t.text + " " + t.value : t.text;
}

// For "/P1": the value was glued to the switch, but a switch's value is the next argument.
std::string glued_hint(const TypedSwitch &t) {
    if (t.text.size() < 3 || t.text[2] < '0' || t.text[2] > '9')
        return "";
    return "; the value is the next argument: " + t.text.substr(0, 2) + " " + t.text.substr(2) +
           ", not " + t.text;
}

// A speed from COM<n> locks the line's rate: /B is not needed then.
bool locked_rate_given(int port_index) {
    std::string value;
    if (port_index < 0 || port_index > 7 ||
        base::find_env_value(("COM" + std::to_string(port_index + 1)).c_str(), value) != 0)
        return false;
    return std::atol(value.c_str()) != 0;
}

// The switches the port is opened with, checked before it is: the kit would only say
// that "0N81" or "COM0" is refused.
void check_switches() {
    const base::Settings &s = base::settings();
    if (s.port_number < 0 || s.port_number > 7) {
        if (!g_typed_port.given)
            base::early_end("port number out of range: COM" + std::to_string(s.port_number + 1) +
                            " (1 to 8)");
        base::early_end("port number out of range: " + as_typed(g_typed_port) + " gives COM" +
                        std::to_string(s.port_number + 1) + "; /P takes 1 to 8" +
                        glued_hint(g_typed_port));
    }
    if (s.port_speed > 0 || locked_rate_given(s.port_number))
        return;
    const std::string com = "COM" + std::to_string(s.port_number + 1);
    const std::string accepted =
        "/B takes 1 to 32767 bits per second; higher speeds (up to 115200) through " + com +
        "=<speed>";
    if (!g_typed_speed.given)
        base::early_end("speed refused: no /B given; " + accepted);
    if (!g_typed_speed.has_value)
        base::early_end("speed refused: " + g_typed_speed.text + " without a value; " + accepted +
                        glued_hint(g_typed_speed));
    std::string typed = g_typed_speed.value;
    const long wanted = std::atol(typed.c_str());
    if (wanted > 32767)
        base::early_end("speed refused: " + as_typed(g_typed_speed) + " is above 32767; " + com +
                        "=" + std::to_string(wanted) + " gives that speed (115200 at most)");
    base::early_end("speed refused: " + as_typed(g_typed_speed) + "; " + accepted);
}

void check_directory(const char *variable, const std::string &dir) {
    dos::PathInfo info;
    const int r = dos::look_up(dir, true, info);
    if (r == 0 && info.type == dos::FileType::directory)
        return;
    const std::string named = std::string(variable) + " names " + dir;
    if (r != 0 && !dos::is_absence(r))
        base::early_end(named + ", which cannot be looked up: " + dos::last_failure_reason() +
                        " (DOS error " + std::to_string(r) + ")");
    base::early_end(named + ", which is not a directory" + (r == 0 ? "" : " (it does not exist)"));
}

// The host directory must be there before any of its files is looked for, and the
// message bases' too: without them every download would find nothing new, in silence.
void check_host_dir() {
    const base::Settings &s = base::settings();
    if (s.host_dir.empty())
        base::early_end("VANTOR is empty: it must name the host directory");
    check_directory("VANTOR", s.host_dir);
    if (!s.text_dir.empty())
        check_directory("TXT", s.text_dir);
    if (!s.header_dir.empty() && s.header_dir != s.text_dir)
        check_directory("HDR", s.header_dir);
}

// How the call ended when nobody said: asked by the call log at the end.
const char *guess_call_end() {
    if (async::terminate_requested())
        return "SIGTERM";
    if (base::deadline_passed(base::settings().call_deadline))
        return "time up";
    async::PortBlock *p = term::port();
    if (base::settings().local_mode == 0 && p && async::port_is_open(*p) &&
        !async::carrier_present(*p))
        return "carrier lost";
    return nullptr;
}

// JUXCHARSET, read before the line is opened so that a wrong value ends without a trace.
term::CharsetSetting read_charset_setting() {
    std::string value;
    term::CharsetSetting setting = term::CharsetSetting::cp437;
    if (base::find_env_value("JUXCHARSET", value) == 0 &&
        !term::parse_charset_setting(value, setting))
        base::early_end("JUXCHARSET=" + value + ": takes cp437, utf-8 or auto");
    return setting;
}

// "call start: line ..., speed, minutes left, screen ...", once the records are loaded.
void log_call_start(const std::string &screen) {
    const base::Settings &s = base::settings();
    std::string line;
    if (base::find_env_value("JUXLINE", line) != 0)
        line = "/dev/ttyS" + std::to_string(s.port_number);
    const int32_t rate = term::locked_rate() != 0 ? term::locked_rate() : s.port_speed;
    base::call_log::set_caller(hostdata::user_record().user_name());
    // What the port was opened with (COM index and settings text), as the kit was handed it.
    std::string opened;
    if (const async::PortBlock *p = term::port()) {
        const async::PortRequest &r = async::port_request(*p);
        opened = " (COM" + std::to_string(r.com_index + 1) + " " + r.settings + ")";
    }
    base::call_log::event("call start: line " + line + opened + ", " + std::to_string(rate) +
                          " bps, " + std::to_string(base::minutes_until(s.call_deadline)) +
                          " minutes left" + (s.local_mode ? ", local mode" : "") + ", screen " +
                          screen);
}

const char usage_text[] =
    "usage: juxdoor /N node /P port /B speed\n"
    "       juxdoor --help | --version\n"
    "\n"
    "The offline-mail door for one caller on one node of a Vantor SE host. The BBS starts\n"
    "it in the node's directory (out<n>.qbs, user<n>.qbs).\n"
    "\n"
    "Switches (/ or -, either case; the value is the next argument):\n"
    "  /N n   node number\n"
    "  /P n   COM port, 1 to 8 (the node record's port replaces it once the line is open)\n"
    "  /B n   line speed, 1 to 32767 bits per second; COM<n>=speed locks a higher one\n"
    "\n"
    "JUXLINE, the caller's line:\n"
    "  (absent)     COM n is the serial device /dev/ttyS<n-1>\n"
    "  /dev/...     a serial device or a pty slave\n"
    "  stdio        the door's standard input and output (no local console)\n"
    "  fd:N         an inherited, connected descriptor (socket or tty)\n"
    "  telnet:N     an inherited socket that speaks telnet\n"
    "  none         no line: local console only\n"
    "\n"
    "Environment:\n"
    "  VANTOR       host directory (required)\n"
    "  TXT          message texts (required); HDR message headers (default: TXT)\n"
    "  COM1..COM8   locked line speed of that port\n"
    "  COMSPEC      command interpreter for outside programs (default /bin/sh)\n"
    "  JUXLINE      the caller's line (above)\n"
    "  JUXLOG       append a call log to this file (off when unset)\n"
    "  JUXCHARSET   the caller's screen: cp437 (default), utf-8, or auto (measure the\n"
    "               terminal at start-up on a colour-mode call; no answer: cp437)\n"
    "  JUX_UNZIP_LIMIT_BYTES    most a reply archive may unpack to (default 64 MiB)\n"
    "  JUX_UNZIP_LIMIT_ENTRIES  most entries a reply archive may hold (default 1000)\n"
    "  JUX_REPLY_LIMIT  most messages one upload handles (1-2000, default 2000)\n"
    "  JUX_SYNC     off: flush nothing (a disk that survives a power cut); default on\n"
    "  JUXDOSEMU    dosemu2's lock directory[:door prefix=dosemu2 prefix], to share\n"
    "               host files with DOS programs under dosemu2\n"
    "\n"
    "The exit code is always 0; start-up problems are one line on standard error.\n"
    "See juxdoor(1).\n";

// --help and --version, given anywhere: the answer, and nothing else happens.
void answer_help_or_version(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage_text, stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("juxdoor 8.00");
            std::fflush(stdout);
            std::exit(0);
        }
    }
}

void load_key_table() {
    std::string path = base::join_path(base::settings().host_dir, "key.def");
    const int there = base::file_look_up(path);
    if (there == dos::error::file_not_found)
        base::early_end("no key.def in " + base::settings().host_dir);
    if (there != 0)
        base::early_end(base::file_error_line("cannot look up", path, there));
    base::FileHandle h = base::no_handle;
    base::file_open(path, 0, h); // a file that cannot be opened ends the call in the file layer
    auto &table = term::key_table();
    table.fill(0);
    uint32_t got = 0;
    const int rc = base::file_read(h, static_cast<uint32_t>(table.size()), table.data(), got);
    base::file_close(h);
    if (rc != 0) // a blank table would pass every key through unfiltered
        base::early_end(base::file_error_line("cannot read", path, rc));
}

} // namespace

void read_command_line(int argc, char **argv) {
    base::Settings &s = base::settings();
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '/' && arg[0] != '-')
            continue;
        char letter = arg[1];
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        if (letter != 'B' && letter != 'N' && letter != 'P')
            continue;
        if (letter != 'N') {
            TypedSwitch &t = letter == 'B' ? g_typed_speed : g_typed_port;
            t.given = true;
            t.text = arg;
            t.has_value = i + 1 < argc;
            t.value = t.has_value ? argv[i + 1] : "";
        }
        if (i + 1 >= argc)
            continue; // no value after it: the setting stays as it was
        int16_t v = switch_value(argv[i + 1]);
        if (letter == 'B')
            s.port_speed = v;
        else if (letter == 'N')
            s.node_number = v;
        else
            s.port_number = static_cast<int16_t>(v - 1);
        // The value itself is examined next as an argument of its own.
    }
}

void run_door(int argc, char **argv) {
    answer_help_or_version(argc, argv);
    base::work_file().clear();
    read_command_line(argc, argv);
    base::call_log::start();
    base::call_log::set_end_guess(guess_call_end);
    base::Settings &s = base::settings();
    if (base::find_env_value("VANTOR", s.host_dir) == 99)
        base::early_end("VANTOR is not set");
    if (base::find_env_value("TXT", s.text_dir) == 99)
        base::early_end("TXT is not set");
    if (base::find_env_value("HDR", s.header_dir) == 99)
        s.header_dir = s.text_dir;
    check_host_dir();
    load_key_table();
    base::sweep_leftovers(); // what a door of this node left when it was killed

    check_switches();
    const term::CharsetSetting charset = read_charset_setting();
    term::open_port();
    hostdata::load_host_records();
    term::check_node_line();

    video::con_init(local_terminal_wanted());
    video::con_set_window(0, 0, 24, 79);
    base::add_exit_step(video::con_restore);
    log_call_start(term::choose_screen_charset(charset));

    main_menu();
}

} // namespace control
