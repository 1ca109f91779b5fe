// The caller's port over the serial kit (the contract is in port.h).
#include "door/term/port.h"

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/base/environment.h"
#include "door/base/file_layer.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/records.h"
#include "platform/dos/clock.h"
#include "platform/video/console.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace term {

namespace {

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
hostdata::PortTable g_port_table;
int32_t g_locked_rate = 0;
std::string g_locked_text; // the COM<n> value as the environment gave it
bool g_exit_step_added = false;
bool g_ending_on_terminate = false; // the exit path has begun from here (either reason)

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
    base::FileHandle h = base::no_handle;
    base::file_open(path, 0, h); // a file that cannot be opened ends the call in there
    hostdata::PortTable read;
    uint32_t got = 0;
    const int rc = base::file_read(h, hostdata::PortTable::size, read.data(), got);
    base::file_close(h);
    if (rc != 0) // the port would be opened at addresses nobody wrote
        base::early_end(base::file_error_line("cannot read", path, rc));
    for (uint32_t i = 0; i < got && i < hostdata::PortTable::size; ++i)
        g_port_table.bytes[i] = read.bytes[i];
}

void look_up_locked_rate(int port_number) {
    std::string value;
    const std::string name = "COM" + std::to_string(port_number + 1);
    if (base::find_env_value(name.c_str(), value) != 0)
        return; // not found: the rate stays what an earlier opening found
    if (value.size() > com_value_chars)
        value.resize(com_value_chars);
    g_locked_rate = decimal_value(value);
    g_locked_text = value;
}

std::string settings_text(int16_t port_speed) {
    char text[32];
    if (g_locked_rate != 0)
        std::snprintf(text, sizeof text, "%ldN81", static_cast<long>(g_locked_rate));
    else
        std::snprintf(text, sizeof text, "%dN81", static_cast<int>(port_speed));
    return text;
}

// Before a long wait that is no idle pass (a sharing conflict): what was gathered leaves.
void send_gathered() {
    if (async::PortBlock *p = port(); p != nullptr && async::port_is_open(*p))
        async::port_service(*p);
}

// Steps shared by open_port and reopen_port; `first` adds allocation and the rings.
void open_line(bool first) {
    const base::Settings &s = base::settings();
    const std::string what = first ? "" : "reopening the port: ";
    const std::string path = base::join_path(s.host_dir, "comport.dat");
    const int there = base::file_look_up(path);
    if (there == dos::error::file_not_found)
        base::early_end(what + "no comport.dat in " + s.host_dir);
    if (there != 0)
        base::early_end(what + base::file_error_line("cannot look up", path, there));
    read_port_table(path);

    const int n = s.port_number;
    if (n < 0 || n >= hostdata::PortTable::ports)
        base::early_end(what + "port number out of range: COM" + std::to_string(n + 1) +
                        " (1 to 8)");
    const auto base_address = static_cast<uint16_t>(g_port_table.base_address(n));
    const auto irq_mask = static_cast<uint8_t>(g_port_table.irq_mask(n));
    const auto int_vector = static_cast<uint8_t>(g_port_table.int_vector(n));

    PortPtr &p = port_block();
    if (first) {
        p = async::port_allocate();
        if (!p)
            base::early_end("no memory for the port");
    }
    look_up_locked_rate(n);
    const std::string text = settings_text(s.port_speed);
    if (first && async::port_attach_buffers(*p, ring_bytes, ring_bytes) != 0)
        base::early_end("no memory for the port buffers");

    const int r = async::port_open(*p, n, base_address, irq_mask, int_vector, text.c_str());
    if (r == async::port_err_settings && (g_locked_rate < 0 || g_locked_rate > 115200))
        // The sysop typed this one in the environment: quote it as typed.
        base::early_end(what + "speed refused: COM" + std::to_string(n + 1) + "=" + g_locked_text +
                        "; a locked speed takes 1 to 115200 bits per second");
    if (r == async::port_err_settings)
        base::early_end(what + "speed refused: " + async::port_error_text(*p));
    if (r != 0)
        base::early_end(what + "line cannot be opened: COM" + std::to_string(n + 1) + ": " +
                        async::port_error_text(*p));

    async::port_purge_rx(*p);
    async::port_purge_tx(*p);
    async::port_set_flow(*p, true);
    async::port_tx_burst(*p, tx_burst_bytes);
    async::port_rx_trigger(*p, rx_trigger_bytes);
    if (!g_exit_step_added) {
        base::set_before_sharing_wait(send_gathered);
        base::add_exit_step(close_port);
        g_exit_step_added = true;
    }
}

// A SIGTERM ends the call the way every other end does, once: exit steps that test the
// carrier on their way out must not start the exit path again.
void end_if_terminated() {
    if (g_ending_on_terminate || (!async::terminate_requested() && !local_call_abandoned()))
        return;
    g_ending_on_terminate = true;
    base::exit_door();
}

// Readies the local keyboard for a wait of timeout_ms and says how long it may be. The
// keyboard is read to the end first: a key typed after the waiting loop last looked, and
// before the wait begins, must still end the wait, and the wait cannot tell such a key from
// one a loop leaves unread on purpose unless nothing is left unread. Keys just taken in
// end the wait at once, since the loop has not seen them.
int keyboard_wait(int timeout_ms) {
    const video::Gathered gathered = video::con_gather_keys();
    async::set_idle_extra_fd(video::con_keyboard_fd());
    if (gathered != video::Gathered::not_read)
        async::idle_extra_fd_drained();
    return gathered == video::Gathered::new_keys ? 0 : timeout_ms;
}

} // namespace

void open_port() {
    async::install_signal_rules();
    open_line(true);
}

void check_node_line() {
    const base::Settings &s = base::settings();
    const std::string record = "node record " + hostdata::node_record_path() + ": ";
    const int n = s.port_number;
    if (n < 0 || n >= hostdata::PortTable::ports)
        base::end_call(record + "port number " + std::to_string(n) + " (COM" +
                       std::to_string(n + 1) + ") is out of range: 0 to " +
                       std::to_string(hostdata::PortTable::ports - 1) + " (COM1 to COM" +
                       std::to_string(hostdata::PortTable::ports) + ")");
    // The rate of the reopening after an outside program: COM<n> of that port, else the
    // node's speed, which must not be found wrong only once a packet is made.
    std::string value;
    const std::string com = "COM" + std::to_string(n + 1);
    int32_t locked = 0;
    if (base::find_env_value(com.c_str(), value) == 0) {
        if (value.size() > com_value_chars)
            value.resize(com_value_chars);
        locked = decimal_value(value);
    }
    if (locked != 0) {
        if (locked < 0 || locked > 115200)
            base::end_call(
                "speed refused: " + com + "=" + value +
                " (the node record's port); a locked speed takes 1 to 115200 bits per second");
        return;
    }
    if (s.port_speed <= 0)
        base::end_call(record + "speed " + std::to_string(s.port_speed) +
                       " refused; it takes 1 to 32767 bits per second (" + com +
                       "=<speed> locks a higher one)");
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
    return base::settings().local_mode != 0 && !video::con_has_terminal() && p != nullptr &&
           async::port_hung_up(*p);
}

bool caller_present() {
    return carrier_present() || base::settings().local_mode != 0;
}

bool caller_present_now() {
    if (async::PortBlock *p = port(); p != nullptr && async::port_is_open(*p))
        async::port_service(*p);
    return caller_present();
}

int32_t locked_rate() {
    return g_locked_rate;
}

async::PortBlock *port() {
    return port_block().get();
}

void idle() {
    end_if_terminated();
    async::idle_wait(port(), keyboard_wait(async::idle_tick_ms));
    end_if_terminated(); // a SIGTERM cuts the wait short: act on it at once
}

void idle_until(int32_t deadline) {
    idle_until(deadline, deadline);
}

void idle_until(int32_t first, int32_t second) {
    end_if_terminated();
    // The clock says how long real time may pass before the nearer deadline can have come.
    const int64_t real_ms = dos::real_ms_until([first, second] {
        int32_t left = base::hundredths_until(first);
        if (second != first) {
            const int32_t other = base::hundredths_until(second);
            left = other < left ? other : left;
        }
        return int64_t{left} * 10;
    });
    int timeout_ms = real_ms > INT32_MAX ? INT32_MAX : static_cast<int>(real_ms);
    timeout_ms = keyboard_wait(timeout_ms);
    const int console_ms = video::con_wait_ms();
    if (console_ms >= 0 && console_ms < timeout_ms)
        timeout_ms = console_ms;
    async::idle_wait(port(), timeout_ms);
    end_if_terminated();
}

} // namespace term
