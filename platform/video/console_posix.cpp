// The console kit on POSIX: the screen model, mirrored on the local terminal.
//
// The model (screen.h) is always fed; with a terminal attached, what it produces for the
// terminal is written there as well, and the keyboard is read through KeyDecoder.
//
// The terminal is used through descriptors of our own, opened again by the tty's name
// with O_NONBLOCK: the file descriptions of standard input and output are shared with
// the shell or BBS that started the door, and O_NONBLOCK set on those would leak into
// them. (Where the name cannot be opened, duplicates are used: reads still never block,
// as VMIN is 0, but a write may then wait for the terminal.) Only the termios of the tty
// itself is changed, and put back as found by con_restore, which is idempotent and uses
// nothing but write() and tcsetattr(), so the exit path may call it from a signal
// handler. atexit runs it too, and so does a handler for the terminating signals that
// nobody else handles.
//
// A terminal that stops taking output (a stalled remote session) holds the door for at
// most display_wait_ms once; output is then only kept in the model until the terminal
// takes bytes again, when it is repainted whole (at the next output or idle pass). A
// terminal that hangs up is dropped: the keyboard descriptor handed out for idle waits
// becomes a pipe that never reports anything, so waits stay quiet instead of waking at
// once for ever.
#include "platform/video/console.h"

#include "platform/video/keys.h"
#include "platform/video/screen.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace video {

namespace {

constexpr int display_wait_ms = 2000;
constexpr int stall_retry_ms = 100; // a stalled display is tried again this often while idle

struct Terminal {
    int in_fd = -1;    // our own description of the keyboard's tty (termios set here)
    int out_fd = -1;   // our own description of the display's tty
    int quiet_fd = -1; // write end of the pipe standing in for a hung-up keyboard
    termios saved{};   // the keyboard tty's mode as found
    termios raw{};
    bool attached = false;  // a terminal is ours (raw, or handed to a child)
    bool suspended = false; // handed to a child in its own mode
    bool keyboard_gone = false;
    bool display_gone = false;
    bool stalled = false; // the display stopped taking bytes: repaint once it does
};

Screen g_screen;
Screen g_shown; // what the terminal showed when it was handed to a child
KeyDecoder g_keys;
Terminal g_term;
int g_ready_key = -1;
// Raw mode is in force: con_restore has work to do. Read by signal handlers.
volatile sig_atomic_t g_raw = 0;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Our own description of the tty on fd; a shared duplicate when it cannot be reopened.
int open_own(int fd) {
    char name[256];
    if (ttyname_r(fd, name, sizeof name) == 0) {
        const int own = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) {
            struct stat a {
            }, b{};
            if (fstat(own, &a) == 0 && fstat(fd, &b) == 0 && a.st_rdev == b.st_rdev)
                return own;
            close(own);
        }
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Writes all of data unless the display stalls or has gone.
void write_display(const char *data, std::size_t n) {
    std::size_t done = 0;
    const int64_t give_up = now_ms() + display_wait_ms;
    while (done < n) {
        const ssize_t w = write(g_term.out_fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int64_t left = give_up - now_ms();
            if (left <= 0) {
                g_term.stalled = true;
                return;
            }
            pollfd p{g_term.out_fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & (POLLERR | POLLNVAL))) {
                g_term.display_gone = true;
                return;
            }
            continue;
        }
        g_term.display_gone = true; // EIO and the like: the terminal has hung up
        return;
    }
}

bool display_live() {
    return g_raw && !g_term.display_gone;
}

// After a stall: once the terminal takes bytes again, repaint it whole (the model holds
// everything that was not shown). True when the terminal is up to date.
bool catch_up() {
    if (!g_term.stalled)
        return true;
    pollfd p{g_term.out_fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT))
        return false;
    g_term.stalled = false;
    std::string whole;
    g_screen.repaint(whole);
    write_display(whole.data(), whole.size());
    return false; // the repaint already holds what the caller was about to send
}

// Sends what the model produced.
void emit(const std::string &out) {
    if (!display_live() || out.empty())
        return;
    if (catch_up())
        write_display(out.data(), out.size());
}

// The keyboard hung up: its descriptor number becomes a pipe that never gets data.
void drop_keyboard() {
    g_term.keyboard_gone = true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    if (dup3(p[0], g_term.in_fd, O_CLOEXEC) >= 0)
        g_term.quiet_fd = p[1]; // held open, so the pipe never reports a hang-up either
    else
        close(p[1]);
    close(p[0]);
}

// Moves what the keyboard has sent into the decoder, without blocking. True when bytes
// were taken in.
bool pump_keyboard() {
    if (g_term.keyboard_gone)
        return false;
    pollfd p{g_term.in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (!(p.revents & POLLIN)) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            drop_keyboard();
        return false;
    }
    uint8_t buf[256];
    bool got = false;
    for (bool first = true;; first = false) {
        const ssize_t r = read(g_term.in_fd, buf, sizeof buf);
        if (r > 0) {
            g_keys.feed(buf, static_cast<std::size_t>(r), now_ms());
            got = true;
            if (static_cast<std::size_t>(r) < sizeof buf)
                return got;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if ((r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) || (r == 0 && !first))
            return got;  // all read (0 is "nothing more" with VMIN 0 on a shared description)
        drop_keyboard(); // end of file right after POLLIN, or EIO: hung up
        return got;
    }
}

void write_quietly(int fd, const char *s, std::size_t n) {
    const ssize_t r = write(fd, s, n); // best effort: the exit path cannot wait
    (void)r;
}

// Appends n in decimal; no allocation, for the signal-safe paths.
std::size_t put_number(char *out, std::size_t at, int n) {
    char digits[12];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && k < 11);
    while (k > 0)
        out[at++] = digits[--k];
    return at;
}

// The terminal scrolls within the door's 25 rows only: a sysop's window is usually taller,
// and a line feed on the model's bottom row must scroll the terminal as it scrolls the
// model, or the two part and every later repaint shows rows a second time. Setting the
// region homes the cursor, so it goes back to the model's position (or, with `release`,
// the whole terminal scrolls again for whoever has it next). Signal-safe.
void set_scroll_region(bool release) {
    char out[40];
    std::size_t n = 0;
    const char *region = release ? "\x1b[r\x1b[" : "\x1b[1;25r\x1b[";
    for (const char *c = region; *c; ++c)
        out[n++] = *c;
    n = put_number(out, n, g_screen.row() + 1);
    out[n++] = ';';
    n = put_number(out, n, g_screen.col() + 1);
    out[n++] = 'H';
    write_quietly(g_term.out_fd, out, n);
}

void restore_and_reraise(int sig) {
    const int saved_errno = errno;
    con_restore();
    raise(sig); // the handler was reset: the signal's own action follows on return
    errno = saved_errno;
}

// Terminating signals that nobody handles would leave the terminal raw.
void install_fallback_handlers() {
    static const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT,
                                  SIGBUS, SIGFPE, SIGILL,  SIGSEGV};
    for (int sig : signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
}

void detach() {
    con_restore();
    close_fd(g_term.in_fd);
    close_fd(g_term.out_fd);
    close_fd(g_term.quiet_fd);
    g_term = Terminal{};
}

bool attach() {
    if (!isatty(0) || !isatty(1))
        return false;
    Terminal &t = g_term;
    t.in_fd = open_own(0);
    t.out_fd = open_own(1);
    if (t.in_fd < 0 || t.out_fd < 0 || tcgetattr(t.in_fd, &t.saved) != 0) {
        detach();
        return false;
    }
    t.raw = t.saved;
    t.raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.raw.c_oflag &= ~OPOST; // LF is turned into CR LF by the model's terminal form
    t.raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN); // ^C is a key, no signal
    t.raw.c_cc[VMIN] = 0; // a read never blocks, even on a shared description
    t.raw.c_cc[VTIME] = 0;
    if (tcsetattr(t.in_fd, TCSANOW, &t.raw) != 0) {
        detach();
        return false;
    }
    t.attached = true;
    g_raw = 1;

    static bool hooks_installed = false;
    if (!hooks_installed) {
        hooks_installed = true;
        std::atexit(con_restore);
        install_fallback_handlers();
    }
    return true;
}

std::string *terminal_form(std::string &out) {
    return display_live() ? &out : nullptr;
}

} // namespace

void con_init(bool use_terminal) {
    if (g_term.attached)
        detach();
    g_screen.reset();
    g_keys.reset();
    g_ready_key = -1;
    if (!use_terminal || !attach())
        return;
    set_scroll_region(false);
    // The model starts blank; so must the terminal.
    std::string out = sgr_of_attr(default_attr);
    g_screen.clear(&out);
    emit(out);
}

void con_set_window(int top_row, int left_col, int bottom_row, int right_col) {
    std::string out;
    g_screen.set_window(top_row, left_col, bottom_row, right_col, terminal_form(out));
    emit(out);
}

void con_write_text(const char *text) {
    if (!text)
        return;
    std::string out;
    g_screen.feed(std::string_view(text), terminal_form(out));
    emit(out);
}

void con_write_char(int c) {
    std::string out;
    g_screen.feed(static_cast<uint8_t>(c & 0xFF), terminal_form(out));
    emit(out);
}

void con_clear() {
    std::string out;
    g_screen.clear(terminal_form(out));
    emit(out);
}

void con_cursor(int &row, int &col) {
    row = g_screen.row();
    col = g_screen.col();
}

bool con_key_waiting() {
    if (!g_raw)
        return false;
    if (g_term.stalled && !g_term.display_gone)
        catch_up(); // waits poll here, so a screen left behind is repainted while idle
    if (g_ready_key >= 0)
        return true;
    pump_keyboard();
    g_ready_key = g_keys.next(now_ms());
    return g_ready_key >= 0;
}

int con_read_key() {
    if (!con_key_waiting())
        return -1;
    const int key = g_ready_key;
    g_ready_key = -1;
    return key;
}

void con_restore() {
    if (!g_raw)
        return;
    if (!g_term.display_gone) {
        write_quietly(g_term.out_fd, "\x1b[0m", 4);
        set_scroll_region(true);
        if (g_screen.col() != 0) // the shell's prompt starts on a line of its own
            write_quietly(g_term.out_fd, "\r\n", 2);
    }
    if (!g_term.keyboard_gone)
        tcsetattr(g_term.in_fd, TCSANOW, &g_term.saved);
    g_raw = 0; // last: a signal arriving meanwhile restores again, harmlessly
}

void con_suspend() {
    if (!g_raw)
        return;
    g_shown = g_screen;
    if (!g_term.display_gone) {
        write_quietly(g_term.out_fd, "\x1b[0m", 4);
        set_scroll_region(true);
    }
    if (!g_term.keyboard_gone)
        tcsetattr(g_term.in_fd, TCSANOW, &g_term.saved);
    g_term.suspended = true;
    g_raw = 0;
}

void con_resume() {
    if (!g_term.attached || !g_term.suspended)
        return;
    g_term.suspended = false;
    if (!g_term.keyboard_gone) {
        tcflush(g_term.in_fd, TCIFLUSH); // what was typed to the child is not for the door
        tcsetattr(g_term.in_fd, TCSANOW, &g_term.raw);
    }
    g_raw = 1;
    g_keys.reset();
    g_ready_key = -1;
    if (!g_term.display_gone && !g_term.stalled)
        set_scroll_region(false);
    std::string out;
    if (g_term.stalled) { // the terminal never showed what went before: all of it
        g_term.stalled = false;
        g_screen.repaint(out);
    } else {
        // Only what was written to the model meanwhile (the child's standard error).
        g_screen.repaint_changed(g_shown, default_attr, out);
    }
    emit(out);
}

int con_wait_ms() {
    if (!g_raw)
        return -1;
    if (g_term.stalled && !g_term.display_gone)
        return stall_retry_ms; // no event says the display takes bytes again
    if (g_keys.holding())
        return static_cast<int>(KeyDecoder::esc_wait_ms); // a lone ESC is a key by then
    return -1;
}

bool con_has_terminal() {
    return g_term.attached;
}

int con_keyboard_fd() {
    return g_term.attached && !g_term.keyboard_gone ? g_term.in_fd : -1;
}

Gathered con_gather_keys() {
    if (!g_raw || g_term.keyboard_gone)
        return Gathered::not_read; // a child's keys stay for the child
    const bool got = pump_keyboard();
    if (g_term.keyboard_gone)
        return Gathered::not_read;
    return got ? Gathered::new_keys : Gathered::nothing_new;
}

std::string con_screen_text() {
    return g_screen.text();
}

} // namespace video
