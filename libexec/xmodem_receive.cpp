// xmodem-receive: the receiving half of the xmodem adapter.
//
//   xmodem-receive WORKDIR x|y|z LIMIT OUTPUT
//
// Receives one file from the caller over standard input and output (the line) into
// WORKDIR with lrzsz: `rx -c` for XMODEM and XMODEM-1K, `rb` for YMODEM, `rz` for ZMODEM.
// The receiver talks to the line through pipes and this program pumps them: on a terminal
// lrzsz flushes the line's queues after each answer, which on a pty or a fast link throws
// away the other side's next block. Pumping also lets it see what the caller sends before
// the receiver does:
// - a ZMODEM header from the caller (a sender that starts on its own) always switches to
//   rz, handed the header, whatever receiver was started;
// - the first XMODEM block tells XMODEM (block 1, rx) from YMODEM (block 0, rb); a wrong
//   guess is corrected by starting the right receiver, whose first request makes the
//   sender repeat the block;
// - a ZMODEM start (mode z) listens for the sender's ZMODEM request, which sz sends the
//   moment it starts, and hands it to rz. rz is not started before: an XMODEM or YMODEM
//   sender takes rz's greeting for a cancel. When no request comes within a moment, rb
//   asks for blocks instead (a late ZMODEM request still switches to rz).
// Once the protocol is known the bytes are only carried, with one addition: a ZMODEM
// sender ends with "OO" and at once flushes its terminal, which can throw those two bytes
// away; rz, which has the whole file by then, would wait 30 s for them. When rz has sent
// its closing ZFIN header and no 'O' follows within 300 ms, rz is handed the "OO".
//
// Every file the receiver writes is held to LIMIT bytes (RLIMIT_FSIZE: the write past it
// ends the receiver; the sender is then told to stop). On success the first file received
// (rz and rb may take several) is renamed to OUTPUT; nothing else is kept.
//
// Exit status: 0 when OUTPUT was received; 2 for a usage error; 92 when the file was
// larger than LIMIT; the receiver's status (128 for a failed or timed-out transfer), 143
// when ended by SIGTERM, or 1 otherwise. Messages go to standard error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int status_too_large = 92;
constexpr int over_and_out_ms = 300;
// How long a ZMODEM start listens for a ZMODEM sender before rb asks for blocks.
constexpr int zmodem_quiet_ms = 5000;

volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) {
    g_signal = sig;
}

enum class Receiver { none, rx, rb, rz };

const char *name_of(Receiver r) {
    switch (r) {
    case Receiver::rx:
        return "rx";
    case Receiver::rb:
        return "rb";
    case Receiver::rz:
        return "rz";
    default:
        return "none";
    }
}

struct Child {
    pid_t pid = -1;
    int to = -1;   // its standard input
    int from = -1; // its standard output
    Receiver kind = Receiver::none;
};

uint64_t g_limit = 0;

// The most line bytes a file of g_limit bytes can take: XMODEM and YMODEM add 5 bytes to
// each 128-byte block (less to a 1024-byte one); ZMODEM escapes at most every byte. Room
// is left for blocks a noisy line makes the sender repeat.
uint64_t line_bound(Receiver kind) {
    if (kind == Receiver::rz)
        return 2 * g_limit + 65536;
    return g_limit / 128 * 133 + g_limit / 16 + 65536;
}

// rz's ZFIN as a hex header: ZDLE 'B' then the frame type 08.
bool contains_zfin(const uint8_t *p, std::size_t n) {
    static const uint8_t zfin[] = {0x18, 'B', '0', '8'};
    for (std::size_t i = 0; i + sizeof zfin <= n; ++i)
        if (std::memcmp(p + i, zfin, sizeof zfin) == 0)
            return true;
    return false;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR && g_signal == 0)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool start(Child &c, Receiver kind) {
    int in[2], out[2];
    if (::pipe(in) != 0)
        return false;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        // One byte past the limit is what tells a file that was too large.
        rlimit fsize{};
        fsize.rlim_cur = fsize.rlim_max = static_cast<rlim_t>(g_limit + 1);
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        // A write past the limit ends the receiver by SIGXFSZ, which says why for certain
        // (a receiver left to see the write fail would remove its file and say nothing
        // more precise than a failure); no core file is left behind.
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit core{};
        ::setrlimit(RLIMIT_CORE, &core);
        ::signal(SIGPIPE, SIG_DFL);
        switch (kind) {
        case Receiver::rx:
            ::execlp("rx", "rx", "-c", "--", "xmodem.data", (char *)nullptr);
            break;
        case Receiver::rb:
            ::execlp("rb", "rb", "-R", (char *)nullptr);
            break;
        default:
            ::execlp("rz", "rz", "-R", (char *)nullptr);
            break;
        }
        std::fprintf(stderr, "xmodem: cannot run %s: %s\n", name_of(kind), std::strerror(errno));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    c.pid = pid;
    c.to = in[1];
    c.from = out[0];
    c.kind = kind;
    return true;
}

void close_pipes(Child &c) {
    if (c.to >= 0)
        ::close(c.to);
    if (c.from >= 0)
        ::close(c.from);
    c.to = c.from = -1;
}

void remove_files();

// Ends a receiver that guessed the protocol wrong; nothing it still says reaches the line,
// and nothing it made is taken for the packet.
void discard(Child &c) {
    if (c.pid < 0)
        return;
    ::kill(c.pid, SIGKILL);
    close_pipes(c);
    int st = 0;
    while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
    c.kind = Receiver::none;
    remove_files();
}

// What the caller's first bytes say. Before the decision bytes are held back; `at` is
// where the deciding header starts.
enum class Seen { undecided, zmodem, block0, block1 };

Seen classify(const std::vector<uint8_t> &b, std::size_t &at, std::size_t &keep_from) {
    keep_from = b.size();
    for (std::size_t i = 0; i < b.size(); ++i) {
        const uint8_t c = b[i];
        if (c == '*') {
            // ZPAD [ZPAD] ZDLE then A, B or C: a binary or hex ZMODEM header.
            std::size_t j = i + 1;
            if (j < b.size() && b[j] == '*')
                ++j;
            if (j >= b.size()) {
                keep_from = i;
                return Seen::undecided;
            }
            if (b[j] != 0x18)
                continue;
            if (j + 1 >= b.size()) {
                keep_from = i;
                return Seen::undecided;
            }
            const uint8_t t = b[j + 1];
            if (t == 'A' || t == 'B' || t == 'C') {
                at = i;
                return Seen::zmodem;
            }
        } else if (c == 0x01 || c == 0x02) {
            if (i + 2 >= b.size()) {
                keep_from = i;
                return Seen::undecided;
            }
            if (b[i + 1] == 0x00 && b[i + 2] == 0xFF) {
                at = i;
                return Seen::block0;
            }
            if (b[i + 1] == 0x01 && b[i + 2] == 0xFE) {
                at = i;
                return Seen::block1;
            }
        }
    }
    return Seen::undecided;
}

void restore_line(const termios *saved) {
    if (saved != nullptr)
        ::tcsetattr(0, TCSADRAIN, saved);
}

// After a failed receive the sender may still be sending: tell it to stop, and let what it
// had in flight go by, so it never reaches the door as keys.
void stop_sender() {
    static const uint8_t cancel[] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
                                     0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};
    write_all(1, cancel, sizeof cancel);
    const int64_t limit = now_ms() + 3000;
    int64_t quiet_until = now_ms() + 500;
    uint8_t buf[4096];
    while (g_signal == 0) {
        const int64_t now = now_ms();
        if (now >= quiet_until || now >= limit)
            break;
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet_until - now)) <= 0)
            continue;
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        quiet_until = now_ms() + 500;
    }
}

struct Entry {
    std::string name;
    timespec changed;
    off_t size;
};

std::vector<Entry> received_files() {
    std::vector<Entry> files;
    DIR *d = ::opendir(".");
    if (d == nullptr)
        return files;
    while (dirent *e = ::readdir(d)) {
        struct stat st {};
        if (::lstat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.push_back({e->d_name, st.st_ctim, st.st_size});
    }
    ::closedir(d);
    return files;
}

void remove_files() {
    for (const Entry &e : received_files())
        ::unlink(e.name.c_str());
}

// The name of the first file the receiver has begun, once there is one.
std::string first_file_begun() {
    std::vector<Entry> files = received_files();
    if (files.empty())
        return "";
    const Entry *first = &files[0];
    for (const Entry &e : files)
        if (e.changed.tv_sec < first->changed.tv_sec ||
            (e.changed.tv_sec == first->changed.tv_sec &&
             e.changed.tv_nsec < first->changed.tv_nsec))
            first = &e;
    return first->name;
}

int usage(const char *why) {
    std::fprintf(stderr, "xmodem-receive: %s\nusage: xmodem-receive WORKDIR x|y|z LIMIT OUTPUT\n",
                 why);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5)
        return usage("needs four arguments");
    const std::string mode = argv[2];
    if (mode != "x" && mode != "y" && mode != "z")
        return usage("the mode is x, y or z");
    char *end = nullptr;
    errno = 0;
    const unsigned long long limit = std::strtoull(argv[3], &end, 10);
    if (argv[3][0] < '0' || argv[3][0] > '9' || *end != '\0' || errno != 0)
        return usage("LIMIT is a number of bytes");
    g_limit = limit;
    const std::string output = argv[4];
    if (::chdir(argv[1]) != 0) {
        std::fprintf(stderr, "xmodem: cannot enter %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The line raw while the receiver has it; given back as it was found.
    termios saved{}, raw{};
    const bool is_tty = ::tcgetattr(0, &saved) == 0;
    if (is_tty) {
        raw = saved;
        ::cfmakeraw(&raw);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        ::tcsetattr(0, TCSANOW, &raw);
    }
    const termios *to_restore = is_tty ? &saved : nullptr;

    Child child;
    const Receiver first = mode == "z" ? Receiver::none : mode == "y" ? Receiver::rb : Receiver::rx;
    if (first != Receiver::none && !start(child, first)) {
        restore_line(to_restore);
        std::fprintf(stderr, "xmodem: cannot start the receiver: %s\n", std::strerror(errno));
        return 1;
    }
    bool decided = false;
    std::vector<uint8_t> held;
    const int64_t zmodem_give_up = now_ms() + zmodem_quiet_ms;
    bool line_open = true;
    int status = 1;
    std::string first_name; // the file the sender sent first
    bool too_large = false;
    uint64_t forwarded = 0; // line bytes handed to the receiver that has the transfer
    int64_t zfin_sent = -1; // when rz sent its closing header, until an 'O' came
    uint8_t buf[8192];

    for (;;) {
        if (g_signal != 0)
            break;
        // rz and rb may take several files; the first one begun is the packet.
        if (decided && first_name.empty())
            first_name = first_file_begun();
        if (child.kind == Receiver::none && !line_open)
            break;
        pollfd fds[2] = {{child.from, POLLIN, 0}, {line_open ? 0 : -1, POLLIN, 0}};
        int timeout = -1;
        if (!decided && child.kind == Receiver::none) {
            const int64_t left = zmodem_give_up - now_ms();
            if (left <= 0) {
                // No ZMODEM sender spoke up: ask for blocks; a ZMODEM request still counts.
                if (!start(child, Receiver::rb))
                    break;
                continue;
            }
            timeout = static_cast<int>(left);
        }
        if (zfin_sent >= 0) {
            const int64_t left = zfin_sent + over_and_out_ms - now_ms();
            if (left <= 0) {
                static const uint8_t over_and_out[] = {'O', 'O'};
                if (child.to >= 0)
                    write_all(child.to, over_and_out, sizeof over_and_out);
                zfin_sent = -1;
                continue;
            }
            timeout = static_cast<int>(left);
        }
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(child.from, buf, sizeof buf);
            if (n > 0) {
                if (child.kind == Receiver::rz && zfin_sent < 0 &&
                    contains_zfin(buf, static_cast<std::size_t>(n)))
                    zfin_sent = now_ms();
                if (!write_all(1, buf, static_cast<std::size_t>(n)))
                    line_open = false;
            } else if (n == 0 || errno != EINTR) {
                // The receiver has said everything: it has ended.
                ::close(child.from);
                child.from = -1;
                int st = 0;
                while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
                }
                child.pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                if (WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ)
                    too_large = true;
                break;
            }
        }
        if (line_open && fds[1].revents != 0) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                // The caller is gone: the receiver sees its input end and gives up.
                line_open = false;
                if (child.to >= 0)
                    ::close(child.to);
                child.to = -1;
                continue;
            }
            if (decided) {
                if (zfin_sent >= 0 && std::memchr(buf, 'O', static_cast<std::size_t>(n)) != nullptr)
                    zfin_sent = -1;
                // The line's bytes bound the file too, before the receiver's buffered
                // writes reach the limit: an XMODEM or YMODEM sender that has had every
                // block acknowledged waits for the answer to its end of file deaf to a
                // cancel, so it must be stopped while it still sends blocks.
                forwarded += static_cast<uint64_t>(n);
                if (forwarded > line_bound(child.kind)) {
                    discard(child);
                    too_large = true;
                    break;
                }
                if (child.to >= 0 && !write_all(child.to, buf, static_cast<std::size_t>(n))) {
                    ::close(child.to);
                    child.to = -1;
                }
                continue;
            }
            held.insert(held.end(), buf, buf + n);
            std::size_t at = 0, keep_from = 0;
            const Seen seen = classify(held, at, keep_from);
            Receiver wanted = Receiver::none;
            switch (seen) {
            case Seen::zmodem:
                wanted = Receiver::rz;
                break;
            case Seen::block0:
                wanted = Receiver::rb;
                break;
            case Seen::block1:
                wanted = Receiver::rx;
                break;
            default:
                break;
            }
            if (seen == Seen::undecided) {
                // Carry what cannot start a header (a caller's Ctrl-X reaches the receiver;
                // before there is one, two of them end the receive).
                if (child.to < 0) {
                    bool cancelled = false;
                    for (std::size_t i = 1; i < keep_from; ++i)
                        if (held[i] == 0x18 && held[i - 1] == 0x18)
                            cancelled = true;
                    if (cancelled) {
                        status = 128;
                        break;
                    }
                } else if (keep_from > 0) {
                    write_all(child.to, held.data(), keep_from);
                }
                held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(keep_from));
                continue;
            }
            decided = true;
            std::size_t pass_from = 0;
            if (wanted != child.kind) {
                std::fprintf(stderr, "xmodem: the caller sends %s; receiving with %s\n",
                             seen == Seen::zmodem   ? "ZMODEM"
                             : seen == Seen::block0 ? "YMODEM"
                                                    : "XMODEM",
                             name_of(wanted));
                discard(child);
                if (!start(child, wanted))
                    break;
                // rz answers the header it is handed; rx and rb ask for the block again.
                pass_from = seen == Seen::zmodem ? at : held.size();
            }
            if (pass_from < held.size())
                write_all(child.to, held.data() + pass_from, held.size() - pass_from);
            held.clear();
        }
    }

    if (g_signal != 0) {
        discard(child);
        restore_line(to_restore);
        return 128 + g_signal;
    }
    if (child.pid >= 0) {
        discard(child);
        status = 1;
    }
    close_pipes(child);

    std::vector<Entry> files = received_files();
    for (const Entry &e : files)
        if (static_cast<uint64_t>(e.size) > g_limit)
            too_large = true;
    if (too_large) {
        std::fprintf(stderr,
                     "xmodem: the reply packet is larger than %llu bytes (JUX_UPLOAD_LIMIT_BYTES); "
                     "receive stopped\n",
                     static_cast<unsigned long long>(g_limit));
        status = status_too_large;
    }
    if (status != 0) {
        if (line_open)
            stop_sender();
        restore_line(to_restore);
        return status;
    }
    restore_line(to_restore);
    if (files.empty()) {
        std::fprintf(stderr, "xmodem: the receiver reported success but left no file\n");
        return 1;
    }
    std::string chosen = first_name;
    bool there = false;
    for (const Entry &e : files)
        if (e.name == chosen)
            there = true;
    if (!there)
        chosen = first_file_begun();
    if (files.size() > 1)
        std::fprintf(stderr, "xmodem: %zu files received; only the first is the reply packet\n",
                     files.size());
    if (::rename(chosen.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "xmodem: cannot move the received file to %s: %s\n", output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
