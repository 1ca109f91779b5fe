// Caller input: the input editor, the Yes/No question, one received byte and the waits
// (the contract is in input.h).
#include "door/term/input.h"

#include <cstring>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/term/charset.h"
#include "door/term/output.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/video/console.h"

namespace term {

namespace {

constexpr int32_t inactivity_limit = 30000; // five minutes
constexpr int key_enter = 13;
constexpr int key_backspace = 8;
constexpr int accept_set_limit = 81;

int upper(int key) {
    return (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key;
}

bool local_mode() {
    return base::settings().local_mode != 0;
}

// A byte waits in the receive ring. Without carrier there is no caller to have sent it:
// such bytes are dropped so that the local keyboard gets its turn.
bool remote_key_waiting() {
    async::PortBlock *p = port();
    if (!p || !async::port_rx_waiting(*p))
        return false;
    if (!carrier_present()) {
        async::port_purge_rx(*p);
        return false;
    }
    return true;
}

// The caller's next key: one byte on a cp437 screen, one decoded character on a utf-8
// screen; -1 while a character is incomplete, was dropped, or went with the carrier.
int take_remote_key() {
    static KeyFromUtf8 decoder;
    const int b = get_remote_byte(0);
    if (b < 0 || screen_charset() == Charset::cp437)
        return b;
    return decoder.feed(static_cast<uint8_t>(b));
}

} // namespace

std::array<uint8_t, 256> &key_table() {
    static std::array<uint8_t, 256> table{};
    return table;
}

int in_accept_set(int key, const char *accept_set) {
    int k = upper(key);
    for (int i = 0; i < accept_set_limit && accept_set[i]; ++i)
        if (static_cast<uint8_t>(accept_set[i]) == k)
            return 1;
    return 0;
}

int key_allowed(uint8_t byte) {
    return key_table()[byte];
}

int get_remote_byte(uint16_t wait_seconds) {
    if (!carrier_present())
        return -1;
    async::PortBlock *p = port();
    if (!p)
        return -1;
    int b = async::port_get(*p);
    if (b >= 0)
        return b;
    int32_t deadline = base::clock_ahead(static_cast<int32_t>(wait_seconds) * 100);
    for (;;) {
        b = async::port_get(*p);
        if (b >= 0)
            return b;
        if (!carrier_present() || base::deadline_passed(deadline))
            return -1;
        // The carrier test services the line too: sleep only if it brought nothing.
        if (!async::port_rx_waiting(*p))
            idle_until(deadline);
    }
}

int input_line(char *buffer, std::size_t buffer_size, const InputOptions &options) {
    if (buffer_size < 2)
        return 0;
    const std::size_t room = buffer_size - 2; // a final CR or hot key, and the zero
    const std::size_t max_length = options.max_length < room ? options.max_length : room;
    char *const start = buffer;
    char *const end = buffer + max_length;
    char *ins = start + strnlen(start, max_length); // a preset text counts as typed
    const char *const accept_set = options.accept;
    const bool hot_key = options.hot_keys;
    const bool digit_entry = options.digits;
    const bool keep_cr = options.keep_cr;
    int32_t inactivity = base::clock_ahead(inactivity_limit);
    const bool hot_only = hot_key && !digit_entry; // Enter and Backspace act differently

    auto echo = [&](int key) { echo_char(static_cast<int16_t>(options.masked ? '#' : key)); };

    for (;;) {
        if (!carrier_present() && !local_mode())
            return 0;
        if (base::deadline_passed(inactivity))
            return 0;
        if (base::deadline_passed(base::settings().call_deadline))
            return 0;
        bool local_waiting = video::con_key_waiting();
        bool remote_waiting = remote_key_waiting();
        if (!remote_waiting && !local_waiting) {
            // Sleep right after the look that found nothing: any other port operation in
            // between may take a byte into the ring, which the sleep would not notice.
            idle_until(inactivity, base::settings().call_deadline);
            if (!caller_present())
                return 0;
            continue;
        }
        inactivity = base::clock_ahead(inactivity_limit); // any key counts, accepted or not
        int key = remote_waiting ? take_remote_key() : (video::con_read_key() & 0xFF);
        if (key < 0)
            continue; // part of a character, or the byte went with the carrier

        if (key == key_enter) {
            if (!hot_only) {
                if (keep_cr)
                    *ins++ = '\r';
                *ins = 0;
                return 1;
            }
            if (in_accept_set(key, accept_set)) {
                *ins = 0;
                return 1;
            }
        } else if (key == key_backspace) {
            if (ins > start && !hot_only) {
                --ins;
                backspace_echo();
            }
        } else if (digit_entry && key >= '0' && key <= '9') {
            if (ins < end) {
                *ins++ = static_cast<char>(key);
                if (ins == end && keep_cr) {
                    *ins = 0;
                    return 1;
                }
                echo(key);
            }
        } else if (hot_key) {
            if (in_accept_set(key, accept_set)) {
                *ins++ = static_cast<char>(key); // stored as it came; the end limit does not apply
                *ins = 0;
                echo(upper(key));
                return 1;
            }
        } else if (key_allowed(static_cast<uint8_t>(key)) && ins < end) {
            *ins++ = static_cast<char>(key);
            if (ins == end && keep_cr) {
                *ins = 0;
                return 1;
            }
            echo(key);
        }
        if (!caller_present())
            return 0;
    }
}

int ask_yes_no() {
    char answer[81] = {};
    input_line(answer, sizeof answer, {.accept = "YN\r", .max_length = 78, .hot_keys = true});
    int first = upper(static_cast<uint8_t>(answer[0]));
    backspace_echo();
    if (first == 'N') {
        send_text("No");
        return 0;
    }
    send_text("Yes");
    return 1;
}

void drain_output() {
    for (;;) {
        if (!carrier_present())
            return;
        async::PortBlock *p = port();
        if (!p || async::port_tx_idle(*p))
            break;
        idle();
    }
    int32_t settle = base::clock_ahead(50); // the modem's own buffer empties meanwhile
    while (!base::deadline_passed(settle))
        idle_until(settle);
}

void pause_seconds(uint16_t seconds) {
    int32_t deadline = base::clock_ahead(static_cast<int32_t>(seconds) * 100);
    while (!base::deadline_passed(deadline))
        idle_until(deadline);
}

} // namespace term
