// The main menu, its two banners and the time-left line.
//
// main_menu never returns: every pass clears the screen, shows the banner (colour or plain
// after the caller's display flag), the minutes left and the one-key prompt, then runs the
// command. The call ends through exit_door when the caller has gone, when the caller's time
// is up (a short line says so first), on H (after the hang-up) and on Q (line left up).
#include <cstdio>
#include <string>

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/config/config_file.h"
#include "door/control/menu.h"
#include "door/hostdata/host_records.h"
#include "door/packet/packet_builder.h"
#include "door/term/call_end.h"
#include "door/term/input.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "door/transfer/upload.h"

namespace control {

namespace {

// The product word in three rows of code page 437 double-line box characters. The first
// row starts two columns left of the others: its bar is the top of the J.
//   ══════╗ ║   ║ ╚╗ ╔╝
//       ║ ║   ║   ╬
//   ╚═══╝ ╚═══╝ ╔╝ ╚╗
#define JUX_ROW1 "\xCD\xCD\xCD\xCD\xCD\xCD\xBB \xBA   \xBA \xC8\xBB \xC9\xBC"
#define JUX_ROW2 "    \xBA \xBA   \xBA   \xCE"
#define JUX_ROW3 "\xC8\xCD\xCD\xCD\xBC \xC8\xCD\xCD\xCD\xBC \xC9\xBC \xC8\xBB"

const char *const colour_banner[] = {
    "\033[13C\033[0;1;33m" JUX_ROW1 "\r\n",
    "\033[31mWelcome to...  \033[33m" JUX_ROW2 "\r\n",
    "\033[15C" JUX_ROW3 "\033[5C\033[37m8.00\r\n\r\n",
    "   \033[36mThe JUX-Compatible Mail Door\r\n",
    "   for Vantor SE\r\n\r\n",
    "\033[33mCompile Date: \033[36m03-14-92 \033[33mat \033[36m03:01am\r\n\r\n",
    "\033[33mCommands: [\033[37mD\033[33m]ownload JUX packet\r\n",
    "\033[10C[\033[37mU\033[33m]pload JUX packet\r\n",
    "\033[10C[\033[37mG\033[33m]et NEW JUX Configuration file\r\n",
    "\033[10C[\033[37mH\033[33m]ang up, good bye\r\n",
    "\033[10C[\033[37mQ\033[33m]uit back to BBS\r\n\r\n",
};

const char *const plain_banner[] = {
    "             " JUX_ROW1 "\r\n",
    "Welcome to...  " JUX_ROW2 "\r\n",
    "               " JUX_ROW3 "     8.00\r\n\r\n",
    "   The JUX-Compatible Mail Door\r\n",
    "   for Vantor SE\r\n\r\n",
    "Compile Date: 03-14-92 at 03:01am\r\n\r\n",
    "Commands: [D]ownload JUX packet\r\n",
    "          [U]pload JUX packet\r\n",
    "          [G]et NEW JUX Configuration file\r\n",
    "          [H]ang up, good bye\r\n",
    "          [Q]uit back to BBS\r\n\r\n",
};

static_assert(sizeof colour_banner / sizeof colour_banner[0] == 11);
static_assert(sizeof plain_banner / sizeof plain_banner[0] == 11);

const char *const colour_prompt = "\033[1;33mJUX MENU [\033[37mD U G H Q\033[33m]: \033[0m";
const char *const plain_prompt = "JUX MENU [D U G H Q]: ";

} // namespace

void show_time_left() {
    char line[96];
    std::snprintf(line, sizeof line,
                  "\033[0;32mTime remaining \033[0;1;37m%d \033[0;32mminutes\033[0m\r\n\r\n",
                  static_cast<int>(base::minutes_until(base::settings().call_deadline)));
    term::send_text(line);
}

void main_menu() {
    for (;;) {
        term::clear_screen();
        bool colour = (hostdata::user_record().display_flags() & 1) != 0;
        for (const char *line : colour ? colour_banner : plain_banner)
            term::send_text(line);
        show_time_left();
        term::send_text(colour ? colour_prompt : plain_prompt);

        char answer[81] = {};
        int ended_by_key = term::input_line(
            answer, sizeof answer,
            {.accept = "DUGHQ", .max_length = 3, .hot_keys = true, .digits = true});
        if (!term::carrier_present() && base::settings().local_mode == 0) {
            base::call_log::set_call_end("carrier lost");
            base::exit_door();
        }
        // Past the caller's deadline every wait ends at once: redrawing would never stop.
        if (!ended_by_key && base::deadline_passed(base::settings().call_deadline)) {
            term::send_text("\r\nYour time is up.\r\n");
            term::drain_output();
            base::call_log::set_call_end("time up");
            base::exit_door();
        }

        int command = static_cast<unsigned char>(answer[0]);
        if (command >= 'a' && command <= 'z')
            command -= 'a' - 'A';
        if (command == 'D' || command == 'U' || command == 'G')
            base::call_log::event(std::string("menu: ") + static_cast<char>(command));
        switch (command) {
        case 'D':
            packet::download_packet();
            break;
        case 'U':
            transfer::upload_replies();
            break;
        case 'G':
            config::send_config_file();
            break;
        case 'H':
            base::call_log::set_call_end("H (hang-up)");
            term::hang_up();
        case 'Q':
            base::call_log::set_call_end("Q (back to the BBS)");
            base::exit_door(); // the carrier stays: the caller goes back to the BBS
        default:
            break; // an empty answer or a digit line: draw the menu again
        }
    }
}

} // namespace control
