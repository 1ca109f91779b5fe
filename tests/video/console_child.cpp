// A program that uses the console kit on whatever terminal it is given, for the terminal
// tests: they run it on a pty slave and play the sysop on the master.
//
//   keys             show a few code page 437 bytes, then report every key as "KEY <n>"
//                    until q arrives; restore and exit 0
//   sigterm-door     wait; SIGTERM is handled as the door does: con_restore, _exit(0)
//   sigterm-default  wait; SIGTERM has no handler of the program's own
//   atexit           wait for a key, then exit(0) without calling con_restore
//   suspend          show a coloured line, hand the terminal over, read one cooked line,
//                    take it back, then wait for q
//   headless         print what the console reports, on plain standard output
//   stall            flood a terminal that reads nothing, report "FLOODED" on fd 3, then
//                    show "AFTER" once a key arrives, and wait for q
//   hangup           SIGHUP ignored; once the terminal hangs up, report on fd 3 what the
//                    keyboard descriptor does then
// Every mode gives up after 60 seconds (exit 3) so that a failing test cannot hang.
#include "platform/video/console.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

time_t g_give_up;

void idle() {
    if (time(nullptr) > g_give_up)
        _exit(3);
    pollfd p{video::con_keyboard_fd(), POLLIN, 0};
    poll(&p, p.fd >= 0 ? 1 : 0, 10);
}

int wait_key() {
    for (;;) {
        if (video::con_key_waiting())
            return video::con_read_key();
        idle();
    }
}

void report_keys_until_q() {
    for (;;) {
        const int key = wait_key();
        const std::string line = "KEY " + std::to_string(key) + "\n";
        video::con_write_text(line.c_str());
        if (key == 'q')
            return;
    }
}

void on_sigterm(int) {
    video::con_restore();
    _exit(0);
}

void start() {
    video::con_init(true);
    video::con_set_window(0, 0, 24, 79);
}

} // namespace

int main(int argc, char **argv) {
    g_give_up = time(nullptr) + 60;
    const std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "keys") {
        start();
        video::con_write_text("\xC4\xB3\xC9\x82\n");
        video::con_write_text("READY\n");
        report_keys_until_q();
        video::con_restore();
        return 0;
    }
    if (mode == "sigterm-door" || mode == "sigterm-default") {
        if (mode == "sigterm-door")
            std::signal(SIGTERM, on_sigterm);
        start();
        video::con_write_text("READY\n");
        for (;;)
            idle();
    }
    if (mode == "atexit") {
        start();
        video::con_write_text("READY\n");
        wait_key();
        std::exit(0);
    }
    if (mode == "suspend") {
        start();
        video::con_write_text("\x1b[1;33mBEFORE\x1b[0m\n");
        video::con_suspend();
        const char note[] = "SUSPENDED\n";
        if (write(1, note, sizeof note - 1) < 0)
            return 4;
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            return 4;
        video::con_write_text("FROM THE CHILD\n"); // as a child's standard error comes in
        video::con_resume();
        video::con_write_text("AFTER\n");
        video::con_suspend(); // a child that wrote nothing
        video::con_resume();
        video::con_write_text("END\n");
        report_keys_until_q();
        video::con_restore();
        return 0;
    }
    if (mode == "stall") {
        start();
        video::con_write_text("READY\n");
        const std::string line(79, 'x');
        for (int i = 0; i < 4000; ++i) // far more than a pty buffers
            video::con_write_text((line + "\n").c_str());
        if (write(3, "FLOODED\n", 8) < 0)
            return 4;
        wait_key();
        video::con_write_text("AFTER\n");
        report_keys_until_q();
        video::con_restore();
        return 0;
    }
    if (mode == "hangup") {
        std::signal(SIGHUP, SIG_IGN);
        start();
        const int fd = video::con_keyboard_fd();
        video::con_write_text("READY\n");
        while (video::con_keyboard_fd() >= 0) {
            video::con_key_waiting();
            idle();
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 0);
        const std::string report = "GONE " + std::to_string(ready) + " " +
                                   std::to_string(video::con_key_waiting() ? 1 : 0) + "\n";
        if (write(3, report.data(), report.size()) < 0)
            return 4;
        video::con_write_text("still drawn\n"); // the display is gone too: no harm
        video::con_restore();
        return 0;
    }
    if (mode == "headless") {
        video::con_init(true);
        video::con_write_text("abc");
        std::printf("%d %d %d %s\n", video::con_keyboard_fd(), video::con_has_terminal() ? 1 : 0,
                    video::con_key_waiting() ? 1 : 0, video::con_screen_text().c_str());
        return 0;
    }
    return 2;
}
