// The line settings text ("2400N81"): speed, parity, data bits, stop bits.
//
// The kit reads at most 9 characters (115200N81 is the longest sensible text) and refuses
// a speed it could not program: none, 0, negative or above 115200 (the UART divisor is
// 115200 / speed). The fields after the speed may be left off from the right.
#include "platform/async/line.h"

#include <string>

namespace async {

namespace {
constexpr std::size_t max_settings_chars = 9;
constexpr long max_speed_bps = 115200;
} // namespace

int parse_line_settings(const char *text, LineSettings &out, std::string &why) {
    std::string s;
    if (text != nullptr)
        for (std::size_t i = 0; i < max_settings_chars && text[i] != '\0'; ++i)
            s += text[i];
    const std::string quoted = "\"" + s + "\"";

    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    long speed = 0;
    std::size_t digits = 0;
    // 9 characters hold at most 9 digits: no overflow in a long.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
        speed = speed * 10 + (s[i] - '0');
    if (digits == 0) {
        why = "settings " + quoted + " name no speed";
        return port_err_settings;
    }
    if (negative)
        speed = -speed;
    if (speed <= 0 || speed > max_speed_bps) {
        why = "speed " + std::to_string(speed) + " refused (settings " + quoted +
              "; 1 to 115200 bits per second)";
        return port_err_settings;
    }

    LineSettings r;
    r.speed_bps = speed;
    if (i < s.size()) {
        char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
        if (c != 'N' && c != 'E' && c != 'O') {
            why = "settings " + quoted + ": parity must be N, E or O";
            return port_err_settings;
        }
        r.parity = c;
        ++i;
    }
    if (i < s.size()) {
        if (s[i] < '5' || s[i] > '8') {
            why = "settings " + quoted + ": data bits must be 5 to 8";
            return port_err_settings;
        }
        r.data_bits = s[i++] - '0';
    }
    if (i < s.size()) {
        if (s[i] != '1' && s[i] != '2') {
            why = "settings " + quoted + ": stop bits must be 1 or 2";
            return port_err_settings;
        }
        r.stop_bits = s[i++] - '0';
    }
    if (i < s.size()) {
        why = "settings " + quoted + ": unexpected text after the stop bits";
        return port_err_settings;
    }
    out = r;
    return 0;
}

} // namespace async
