// Start-up: the command line, the environment, key.def, the port, the host records and
// the local console, in that order; then the main menu.
//
// Before the port is open an end leaves no trace: exit code 0, nothing shown, the lock
// file untouched, one line on standard error naming the reason. From the opened port on,
// every end goes through exit_door.
#include <string>

#include "door/control/door.h"
#include "door/control/environment.h"
#include "door/control/file_layer.h"
#include "door/control/menu.h"
#include "door/control/sweep.h"
#include "door/hostdata/host_records.h"
#include "door/term/input.h"
#include "door/term/port.h"
#include "platform/async/line.h"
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

void load_key_table() {
    std::string path = join_path(settings().host_dir, "key.def");
    if (!file_exists(path))
        early_end("no key.def in " + settings().host_dir);
    FileHandle h = no_handle;
    file_open(path, 0, h); // a file that cannot be opened ends the call in the file layer
    auto &table = term::key_table();
    table.fill(0);
    uint32_t got = 0;
    file_read(h, static_cast<uint32_t>(table.size()), table.data(), got);
    file_close(h);
}

} // namespace

void read_command_line(int argc, char **argv) {
    Settings &s = settings();
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '/' && arg[0] != '-')
            continue;
        char letter = arg[1];
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        if (letter != 'B' && letter != 'N' && letter != 'P')
            continue;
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
    work_file().clear();
    read_command_line(argc, argv);
    Settings &s = settings();
    if (find_env_value("VANTOR", s.host_dir) == 99)
        early_end("VANTOR is not set");
    if (find_env_value("TXT", s.text_dir) == 99)
        early_end("TXT is not set");
    if (find_env_value("HDR", s.header_dir) == 99)
        s.header_dir = s.text_dir;
    load_key_table();
    sweep_leftovers(); // what a door of this node left when it was killed

    term::open_port();
    hostdata::load_host_records();

    video::con_init(local_terminal_wanted());
    video::con_set_window(0, 0, 24, 79);
    add_exit_step(video::con_restore);

    main_menu();
}

} // namespace control
