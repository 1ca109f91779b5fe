// The character set of the caller's screen (the contract is in charset.h).
#include "door/term/charset.h"

#include "door/base/call_clock.h"
#include "door/hostdata/host_records.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/video/screen.h"

namespace term {

namespace {

Charset g_charset = Charset::cp437;

constexpr int32_t answer_wait_hundredths = 50;

std::string lower(const std::string &text) {
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Bytes straight to the caller, untranslated: the measurement must reach the terminal as
// written whatever the screen's character set.
void send_raw(const char *bytes, std::size_t n) {
    while (carrier_present()) {
        async::PortBlock *p = port();
        if (p == nullptr || async::port_put_block(*p, reinterpret_cast<const uint8_t *>(bytes), n))
            return;
        idle();
    }
}

// Picks the column out of cursor-position reports (ESC [ row ; column R) among whatever
// else the caller sends meanwhile.
class ReportReader {
  public:
    // The column of a report this byte completes, else -1.
    int feed(uint8_t b) {
        switch (state_) {
        case State::text:
            if (b == 27)
                state_ = State::escape;
            return -1;
        case State::escape:
            state_ = b == '[' ? State::row : State::text;
            value_ = 0;
            return -1;
        case State::row:
            if (b >= '0' && b <= '9')
                return -1;
            state_ = b == ';' ? State::column : State::text;
            return -1;
        case State::column:
            if (b >= '0' && b <= '9') {
                value_ = value_ < 1000 ? value_ * 10 + (b - '0') : value_;
                return -1;
            }
            state_ = State::text;
            return b == 'R' ? value_ : -1;
        }
        return -1;
    }

  private:
    enum class State { text, escape, row, column };
    State state_ = State::text;
    int value_ = 0;
};

// The columns the terminal advanced over one two-byte UTF-8 character: 1 on a UTF-8
// terminal, 2 on one that draws a glyph per byte, -1 without two reports in time.
int measure_columns() {
    // CR first, so the character cannot wrap; a report before and after it.
    static const char probe[] = "\r\033[6n\xC3\xA9\033[6n";
    send_raw(probe, sizeof probe - 1);
    async::PortBlock *p = port();
    ReportReader reader;
    int columns[2] = {0, 0};
    int reports = 0;
    const int32_t deadline = base::clock_ahead(answer_wait_hundredths);
    while (p != nullptr && reports < 2 && carrier_present() && !base::deadline_passed(deadline)) {
        const int b = async::port_get(*p);
        if (b < 0) {
            idle_until(deadline);
            continue;
        }
        const int column = reader.feed(static_cast<uint8_t>(b));
        if (column >= 0)
            columns[reports++] = column;
    }
    // Blank both cells a code page 437 terminal drew, and back to column 1.
    static const char erase[] = "\r  \r";
    send_raw(erase, sizeof erase - 1);
    // What the terminal sent besides (a key typed meanwhile, a late report) is not an
    // answer to the menu that follows.
    if (p != nullptr && carrier_present())
        async::port_purge_rx(*p);
    return reports == 2 ? columns[1] - columns[0] : -1;
}

} // namespace

bool parse_charset_setting(const std::string &value, CharsetSetting &setting) {
    const std::string v = lower(value);
    if (v == "cp437")
        setting = CharsetSetting::cp437;
    else if (v == "utf-8" || v == "utf8")
        setting = CharsetSetting::utf8;
    else if (v == "auto")
        setting = CharsetSetting::measure;
    else
        return false;
    return true;
}

Charset screen_charset() {
    return g_charset;
}

void set_screen_charset(Charset charset) {
    g_charset = charset;
}

std::string choose_screen_charset(CharsetSetting setting) {
    switch (setting) {
    case CharsetSetting::cp437:
        set_screen_charset(Charset::cp437);
        return "cp437";
    case CharsetSetting::utf8:
        set_screen_charset(Charset::utf8);
        return "utf-8";
    case CharsetSetting::measure:
        break;
    }
    set_screen_charset(Charset::cp437);
    // A plain-mode terminal may not know the report; asking would leave the question on
    // its screen.
    if (!hostdata::user_record().colour())
        return "cp437 (auto: plain mode)";
    if (!carrier_present())
        return "cp437 (auto: no caller on the line)";
    const int columns = measure_columns();
    if (columns == 1) {
        set_screen_charset(Charset::utf8);
        return "utf-8 (auto: measured)";
    }
    if (columns < 0)
        return "cp437 (auto: no answer)";
    return "cp437 (auto: measured)";
}

int screen_bytes(uint8_t b, uint8_t out[3]) {
    if (g_charset == Charset::cp437 || b < 0x7F) {
        out[0] = b;
        return 1;
    }
    std::string utf8;
    video::append_utf8(utf8, video::cp437_to_unicode(b));
    int n = 0;
    for (char c : utf8)
        out[n++] = static_cast<uint8_t>(c);
    return n;
}

int KeyFromUtf8::feed(uint8_t byte) {
    if (need_ > 0 && (byte & 0xC0) != 0x80)
        need_ = 0; // a new character begins: the broken one is dropped
    if (need_ == 0) {
        if (byte < 0x80)
            return byte;
        if ((byte & 0xE0) == 0xC0) {
            code_ = byte & 0x1F;
            need_ = 1;
            min_ = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            code_ = byte & 0x0F;
            need_ = 2;
            min_ = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            code_ = byte & 0x07;
            need_ = 3;
            min_ = 0x10000;
        }
        return -1; // a lead byte, or a stray continuation or invalid byte (dropped)
    }
    code_ = (code_ << 6) | (byte & 0x3F);
    if (--need_ > 0)
        return -1;
    if (code_ < min_ || code_ > 0x10FFFF)
        return -1;
    return video::unicode_to_cp437(code_);
}

} // namespace term
