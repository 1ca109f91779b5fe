// The caller's port over the serial kit.
//
// Contract:
// - open_port reads <host_dir>/comport.dat (96 bytes: eight 12-byte entries of decimal
//   text fields base address 6, IRQ mask 3, interrupt vector 3, each ended by a zero byte
//   within its width), takes the entry of settings().port_number, looks up the locked rate
//   in COM<n>, builds the settings text and opens the line through the kit with 1024-byte
//   rings, both directions purged, CTS flow on. Its failures (no comport.dat, a port
//   number outside 0-7, no memory, the kit refusing the speed or the line) end the program
//   at once through control::early_end: exit code 0, one line on standard error, no exit
//   path. A failed reopen_port ends the same way.
// - The settings text is "%ldN81" of the locked rate when it is non-zero, else "%dN81" of
//   the signed 16-bit port_speed: a speed above 32767 prints negative and is refused, so
//   such speeds come only through COM<n>.
// - carrier_present and idle turn a SIGTERM (async::terminate_requested) into
//   control::exit_door, the one way a call ends once the port is open. So do they a
//   hang-up of the line in local mode when the node has no local console: local mode
//   ignores the carrier for the sysop's sake, and without a console there is no sysop.
#include "door/term/port.h"

#include "door/control/call_clock.h"
#include "door/control/door.h"
#include "door/control/environment.h"
#include "door/control/file_layer.h"
#include "platform/dos/clock.h"
#include "platform/video/console.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace term {

namespace {

constexpr std::size_t port_table_bytes = 96;
constexpr std::size_t port_entry_bytes = 12;
constexpr int port_count = 8;
constexpr std::size_t ring_bytes = 1024;
constexpr std::size_t com_value_chars = 29; // the door's field for COM<n> holds 29
constexpr int tx_burst_bytes = 12;
constexpr int rx_trigger_bytes = 1;

using PortPtr = std::unique_ptr<async::PortBlock, void (*)(async::PortBlock *)>;

PortPtr &port_block() {
    static PortPtr p{nullptr, nullptr};
    return p;
}

// comport.dat as last read; bytes a short file did not supply keep their earlier value.
std::array<uint8_t, port_table_bytes> g_port_table{};
int32_t g_locked_rate = 0;
bool g_exit_step_added = false;
bool g_ending_on_terminate = false; // the exit path has begun from here (either reason)

// The leading decimal digits of a text field, never reading past its width.
uint32_t field_value(std::size_t offset, std::size_t width) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const uint8_t c = g_port_table[offset + i];
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        if (v > 0xFFFFFFu)
            break; // wider than any field's 16 bits already; stop before overflow
    }
    return v;
}

// A decimal number as the door reads one: leading blanks, a sign, digits; 0 without digits.
// A value beyond 32 bits saturates, so the kit refuses it instead of a wrapped speed.
int32_t decimal_value(const std::string &text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > INT32_MAX)
            return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -v : v);
}

void read_port_table(const std::string &path) {
    control::FileHandle h = control::no_handle;
    control::file_open(path, 0, h); // a file that cannot be opened ends the call in there
    std::array<uint8_t, port_table_bytes> bytes{};
    uint32_t got = 0;
    control::file_read(h, port_table_bytes, bytes.data(), got);
    control::file_close(h);
    for (uint32_t i = 0; i < got && i < port_table_bytes; ++i)
        g_port_table[i] = bytes[i];
}

void look_up_locked_rate(int port_number) {
    std::string value;
    const std::string name = "COM" + std::to_string(port_number + 1);
    if (control::find_env_value(name.c_str(), value) != 0)
        return; // not found: the rate stays what an earlier opening found
    if (value.size() > com_value_chars)
        value.resize(com_value_chars);
    g_locked_rate = decimal_value(value);
}

std::string settings_text(int16_t port_speed) {
    char text[32];
    if (g_locked_rate != 0)
        std::snprintf(text, sizeof text, "%ldN81", static_cast<long>(g_locked_rate));
    else
        std::snprintf(text, sizeof text, "%dN81", static_cast<int>(port_speed));
    return text;
}

// Steps shared by open_port and reopen_port; `first` adds allocation and the rings.
void open_line(bool first) {
    const control::Settings &s = control::settings();
    const std::string what = first ? "" : "reopening the port: ";
    const std::string path = control::join_path(s.host_dir, "comport.dat");
    if (!control::file_exists(path))
        control::early_end(what + "no comport.dat in " + s.host_dir);
    read_port_table(path);

    const int n = s.port_number;
    if (n < 0 || n >= port_count)
        control::early_end(what + "port number out of range: COM" + std::to_string(n + 1) +
                           " (1 to 8)");
    const std::size_t at = port_entry_bytes * static_cast<std::size_t>(n);
    const auto base_address = static_cast<uint16_t>(field_value(at, 6));
    const auto irq_mask = static_cast<uint8_t>(field_value(at + 6, 3));
    const auto int_vector = static_cast<uint8_t>(field_value(at + 9, 3));

    PortPtr &p = port_block();
    if (first) {
        p = async::port_allocate();
        if (!p)
            control::early_end("no memory for the port");
    }
    look_up_locked_rate(n);
    const std::string text = settings_text(s.port_speed);
    if (first && async::port_attach_buffers(*p, ring_bytes, ring_bytes) != 0)
        control::early_end("no memory for the port buffers");

    const int r = async::port_open(*p, n, base_address, irq_mask, int_vector, text.c_str());
    if (r == async::port_err_settings)
        control::early_end(what + "speed refused: " + async::port_error_text(*p));
    if (r != 0)
        control::early_end(what + "line cannot be opened: COM" + std::to_string(n + 1) + ": " +
                           async::port_error_text(*p));

    async::port_purge_rx(*p);
    async::port_purge_tx(*p);
    async::port_set_flow(*p, true);
    async::port_tx_burst(*p, tx_burst_bytes);
    async::port_rx_trigger(*p, rx_trigger_bytes);
    if (!g_exit_step_added) {
        control::add_exit_step(close_port);
        g_exit_step_added = true;
    }
}

// A SIGTERM ends the call the way every other end does, once: exit steps that test the
// carrier on their way out must not start the exit path again.
void end_if_terminated() {
    if (g_ending_on_terminate || (!async::terminate_requested() && !local_call_abandoned()))
        return;
    g_ending_on_terminate = true;
    control::exit_door();
}

} // namespace

void open_port() {
    async::install_signal_rules();
    open_line(true);
}

void reopen_port() {
    if (!port_block())
        return open_port();
    open_line(false);
}

void release_port() {
    if (async::PortBlock *p = port())
        async::port_release(*p); // DTR stays raised for the child
}

void close_port() {
    async::PortBlock *p = port();
    if (p != nullptr && async::port_is_open(*p))
        async::port_close(*p);
}

void drop_dtr() {
    if (async::PortBlock *p = port())
        async::port_set_dtr(*p, false);
}

bool carrier_present() {
    end_if_terminated();
    async::PortBlock *p = port();
    if (p == nullptr || g_ending_on_terminate)
        return false;
    return async::carrier_present(*p);
}

bool local_call_abandoned() {
    async::PortBlock *p = port();
    return control::settings().local_mode != 0 && !video::con_has_terminal() && p != nullptr &&
           async::port_hung_up(*p);
}

bool caller_present() {
    return carrier_present() || control::settings().local_mode != 0;
}

int32_t locked_rate() {
    return g_locked_rate;
}

async::PortBlock *port() {
    return port_block().get();
}

void idle() {
    end_if_terminated();
    async::set_idle_extra_fd(video::con_keyboard_fd());
    async::idle_wait(port());
    end_if_terminated(); // a SIGTERM cuts the wait short: act on it at once
}

void idle_until(int32_t deadline) {
    idle_until(deadline, deadline);
}

void idle_until(int32_t first, int32_t second) {
    end_if_terminated();
    int timeout_ms = async::idle_tick_ms; // a clock of its own moves only as it is read:
    if (dos::system_time_source()) {      // it is not read here, so each pass moves it alike
        int32_t left = control::hundredths_until(first);
        if (second != first) {
            const int32_t other = control::hundredths_until(second);
            left = other < left ? other : left;
        }
        timeout_ms = left <= 0 ? 0 : left > INT32_MAX / 10 ? INT32_MAX : left * 10;
    }
    const int console_ms = video::con_wait_ms();
    if (console_ms >= 0 && console_ms < timeout_ms)
        timeout_ms = console_ms;
    async::set_idle_extra_fd(video::con_keyboard_fd());
    async::idle_wait(port(), timeout_ms);
    end_if_terminated();
}

} // namespace term
