// Running outside programs (the contract is in run_command.h).
//
// The command line is never cut to a length: a line cut short could run something other
// than what was built.
//
// Why the child never has a telnet socket or a pty itself: on telnet it would see the
// caller's negotiation, and its 0xFF bytes would be read as commands; on a pty its
// closing flush would throw its last bytes away. The relay carries its bytes instead.
//
// Why the line settles after a transfer driver, and for how long: see
// settle_after_transfer below.
#include "door/transfer/run_command.h"

#include "door/base/call_clock.h"
#include "door/base/call_log.h"
#include "door/base/door.h"
#include "door/term/input.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/launch/launch.h"
#include "platform/video/console.h"

namespace transfer {

namespace {

constexpr int32_t settle_quiet_hundredths = 50;
constexpr int32_t ended_quiet_hundredths = 10;
constexpr int32_t settle_limit_hundredths = 300;

// settle_after_transfer: takes the line back cleanly after a transfer driver. What the
// caller's side still sends is discarded until the line has been quiet long enough: half a
// second (at most three seconds in all), or a tenth of a second when the driver ended with
// 0 on a relayed line. A driver that ends with 0 has had the receiver's closing frames
// (ZMODEM's ZFIN before its "OO", the acknowledgement of the batch's end) and the relay
// has carried its last bytes before run_command returns, so all the caller's side still
// does is end its receiver, which flushes its input as it goes; a prompt waits that
// long, not to be thrown away unread. Anything arriving meanwhile means the caller's
// side is not done: from then on the half-second rule holds. On a serial device the
// driver's last frames may still sit in the device's queues when it exits, and a
// receiver's closing frames (lrzsz's rz repeats its ZFIN header, which ends in CR and
// holds a 'd') would otherwise answer the RETURN prompt and reach the menu as commands:
// there the half-second rule always holds.
void settle_after_transfer(int16_t driver_code, bool relayed) {
    async::PortBlock *p = term::port();
    if (p == nullptr)
        return;
    int32_t quiet = driver_code == 0 && relayed ? ended_quiet_hundredths : settle_quiet_hundredths;
    const int32_t limit = base::clock_ahead(settle_limit_hundredths);
    int32_t quiet_until = base::clock_ahead(quiet);
    while (!base::deadline_passed(quiet_until) && !base::deadline_passed(limit)) {
        if (!term::carrier_present())
            return;
        if (async::port_rx_waiting(*p)) {
            async::port_purge_rx(*p);
            quiet = settle_quiet_hundredths;
            quiet_until = base::clock_ahead(quiet);
        }
        term::idle_until(quiet_until, limit);
    }
    async::port_purge_rx(*p);
}

bool caller_still_there() {
    const base::Settings &s = base::settings();
    if (async::terminate_requested())
        return false;
    if (base::deadline_passed(s.call_deadline))
        return false;
    async::PortBlock *p = term::port();
    const bool carrier = p != nullptr && async::port_released_carrier(*p);
    if (s.local_mode != 0)
        return !term::local_call_abandoned();
    return carrier;
}

// The child on the relay of a telnet or pty line; -1 when the relay cannot be had.
int run_through_relay(async::PortBlock &p, const std::string &command_line,
                      const launch::ErrorLines &on_stderr) {
    const int child_fd = async::port_relay_open(p);
    if (child_fd < 0)
        return -1;
    const int code = launch::run(
        command_line, child_fd, on_stderr,
        [] { return caller_still_there() && !async::terminate_requested(); },
        [&p](int wake_fd, int timeout_ms) { async::port_relay_pump(p, wake_fd, timeout_ms); });
    async::port_relay_close(p);
    return code;
}

} // namespace

int16_t run_command(const std::string &command_line, const StderrLines &on_stderr) {
    static bool adapters_set = false;
    if (!adapters_set) {
        launch::set_adapter_dir(launch::default_adapter_dir());
        adapters_set = true;
    }
    async::PortBlock *p = term::port();
    const int io_fd = p != nullptr ? async::port_fd(*p) : -1;
    // The child's standard error is the local screen's and the call log's (never the
    // caller's line), and the caller's to keep.
    const launch::ErrorLines to_screen = [&on_stderr](const std::string &line) {
        video::con_write_text(line.c_str());
        video::con_write_char('\n');
        base::call_log::outside_program_stderr(line + "\n");
        if (on_stderr)
            on_stderr(line);
    };
    video::con_suspend();
    int code = p != nullptr && async::port_relays_children(*p)
                   ? run_through_relay(*p, command_line, to_screen)
                   : launch::run(command_line, io_fd, to_screen, caller_still_there);
    video::con_resume();
    if (code != 0)
        base::call_log::event("outside program failed (exit code " + std::to_string(code) +
                              "): " + command_line);
    return static_cast<int16_t>(code);
}

int16_t launch(const std::string &command_line, After after, const StderrLines &on_stderr) {
    term::drain_output();
    term::pause_seconds(3);
    term::release_port();
    async::PortBlock *p = term::port();
    const bool relayed = p != nullptr && async::port_relays_children(*p);
    int16_t code = run_command(command_line, on_stderr);
    term::reopen_port();
    if (after == After::transfer)
        settle_after_transfer(code, relayed);
    return code;
}

} // namespace transfer
