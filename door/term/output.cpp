// Caller output (the contract is in output.h).
#include "door/term/output.h"

#include <cstring>

#include "door/hostdata/host_records.h"
#include "door/term/charset.h"
#include "door/term/input.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/video/console.h"

namespace term {

namespace {

constexpr uint8_t esc = 27;

uint8_t g_last_to_caller = 0;

// Rule Q: one byte on the caller's line.
void put_byte(uint8_t byte) {
    for (;;) {
        if (!carrier_present())
            return;
        async::PortBlock *p = port();
        if (!p)
            return;
        if (async::port_put(*p, byte))
            return;
        idle(); // the ring is full: wait for the line to take bytes
    }
}

// One byte to the caller, a bare LF as CR LF, in the screen's character set.
void queue_byte(uint8_t byte) {
    if (byte == '\n' && g_last_to_caller != '\r')
        put_byte('\r');
    uint8_t shown[3];
    const int n = screen_bytes(byte, shown);
    for (int i = 0; i < n; ++i)
        put_byte(shown[i]);
    g_last_to_caller = byte;
}

// Rule Q for a run of bytes already in the screen's form: as many at once as the ring
// takes, waiting for room as put_byte does. A run longer than the ring's room fills the
// ring first, as byte by byte would, so that the ring leaves the door whole.
void put_bytes(const uint8_t *bytes, std::size_t n) {
    while (n > 0) {
        if (!carrier_present())
            return;
        async::PortBlock *p = port();
        if (!p)
            return;
        const std::size_t room = async::port_tx_room(*p);
        if (room > 0 && room < n && async::port_put_block(*p, bytes, room)) {
            bytes += room;
            n -= room;
            continue;
        }
        if (async::port_put_block(*p, bytes, n))
            return;
        if (n > 1) { // no room for the whole run: queue it in halves, as room comes
            const std::size_t half = n / 2;
            put_bytes(bytes, half);
            bytes += half;
            n -= half;
            continue;
        }
        idle(); // the ring is full: wait for the line to take bytes
    }
}

// A whole text to the caller, bare LFs as CR LF, in the screen's character set, gathered
// in pieces so that a text costs a few ring operations instead of one per byte.
void queue_text(const char *text) {
    uint8_t piece[192];
    std::size_t used = 0;
    if (screen_charset() == Charset::cp437) {
        // A cp437 screen takes the text's own bytes: they go in runs between the bare LFs.
        const char *const end = text + std::strlen(text);
        const char *run = text;
        for (const char *c = text; (c = static_cast<const char *>(
                                        std::memchr(c, '\n', static_cast<std::size_t>(end - c))));
             ++c) {
            const auto before = c > text ? static_cast<uint8_t>(c[-1]) : g_last_to_caller;
            if (before == '\r')
                continue;
            put_bytes(reinterpret_cast<const uint8_t *>(run), static_cast<std::size_t>(c - run));
            const uint8_t cr = '\r';
            put_bytes(&cr, 1);
            run = c;
        }
        if (end > run)
            put_bytes(reinterpret_cast<const uint8_t *>(run), static_cast<std::size_t>(end - run));
        if (end > text)
            g_last_to_caller = static_cast<uint8_t>(end[-1]);
        return;
    }
    for (const char *c = text; *c; ++c) {
        const auto byte = static_cast<uint8_t>(*c);
        if (byte == '\n' && g_last_to_caller != '\r')
            piece[used++] = '\r';
        used += static_cast<std::size_t>(screen_bytes(byte, piece + used));
        g_last_to_caller = byte;
        if (used > sizeof piece - 4) {
            put_bytes(piece, used);
            used = 0;
        }
    }
    if (used > 0)
        put_bytes(piece, used);
}

bool colour_mode() {
    return hostdata::user_record().colour();
}

} // namespace

void send_text(const char *text) {
    if (!text)
        return;
    if (colour_mode()) {
        video::con_write_text(text);
        queue_text(text);
        return;
    }
    for (const char *c = text; *c; ++c) {
        if (static_cast<uint8_t>(*c) == esc) {
            const char *m = c + 1;
            while (*m && *m != 'm')
                ++m;
            if (!*m)
                return; // no "m" after the ESC: the rest of the text is not shown
            c = m;
            continue;
        }
        video::con_write_char(static_cast<uint8_t>(*c));
        queue_byte(static_cast<uint8_t>(*c));
    }
}

void send_remote_byte(uint8_t byte) {
    queue_byte(byte);
}

void echo_char(int16_t c) {
    video::con_write_char(static_cast<uint8_t>(c));
    if (hostdata::user_record().high_ascii() == 0 && (c > 126 || c < 0))
        c = ' ';
    queue_byte(static_cast<uint8_t>(c));
}

void backspace_echo() {
    send_text("\b \b");
}

void erase_line() {
    int row = 0, col = 0;
    video::con_cursor(row, col);
    int n = col < 79 ? col + 2 : 80;
    send_remote_byte('\r');
    video::con_write_char('\r');
    for (int i = 0; i < n; ++i)
        echo_char(' ');
    send_remote_byte('\r');
    video::con_write_char('\r');
}

void clear_screen() {
    const hostdata::UserRecord &user = hostdata::user_record();
    switch (user.clear_method()) {
    case 1: {
        static const uint8_t ansi_clear[] = {esc, '[', 'H', esc, '[', '2', 'J'};
        while (carrier_present()) {
            async::PortBlock *p = port();
            if (!p || async::port_put_block(*p, ansi_clear, sizeof ansi_clear))
                break;
            idle(); // all seven bytes or none: wait for room
        }
        g_last_to_caller = ansi_clear[sizeof ansi_clear - 1];
        video::con_clear();
        break;
    }
    case 2:
        queue_byte(12);
        video::con_clear();
        break;
    default: {
        int lines = user.screen_lines() > 25 ? 51 : 26;
        for (int i = 0; i < lines; ++i)
            send_text("\r\n");
        break;
    }
    }
}

void press_return() {
    send_text("\r\n\033[0;1;37mPress [\033[1;33mRETURN\033[0;1;37m] to continue...\033[0m");
    char answer[81] = {};
    input_line(answer, sizeof answer, {.accept = "\r", .max_length = 78, .hot_keys = true});
    erase_line();
}

} // namespace term
