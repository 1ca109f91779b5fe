// End-to-end harness: see harness.h for the contract.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

// Builds a scratch host installation on disk and runs the door against it as a child process, with
// the test playing the caller and, if wanted, the sysop. HostFixture writes the record files
// first; Door then opens the line, forks and execs the program, and starts one reader thread that
// gathers the door's output into per-stream buffers. Those buffers, the pause flag and the stop
// flag are shared under mu_, and cv_ tells waiting test code that something changed. An
// OutsideProgram borrows the caller's end of the line, so the reader is kept off it until that
// program has been waited for.
extern char **environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t hundredths_per_day = hostdata::hundredths_per_day;
// Day numbers start at 1, so the week runs from 8640000 to 69119999 and not from zero;
// call_clock_in_minutes() wraps into this range.
constexpr int32_t week_low = hundredths_per_day;          // Monday 00:00:00.00
constexpr int32_t week_high = 8 * hundredths_per_day - 1; // Sunday 23:59:59.99
constexpr int line_fd_in_child = 5;                       // JUXLINE=fd:5

// The fallback is for an unset variable only: one that is set but empty comes back as an empty
// string.
std::string getenv_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// Keeps a descriptor out of the programs started here. A child that inherited the master side
// would hold the line open, and closing it in drop_carrier() would then no longer hang it up.
void set_cloexec(int fd) {
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Turns off echo, line editing and the CR/LF translations, so bytes cross the pty unchanged. A
// descriptor that is not a terminal fails tcgetattr and is left as it was.
void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

// Writes everything, retrying short writes and EINTR; false when the descriptor failed.
bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // The line is normally non-blocking, so a full buffer shows up as EAGAIN. It waits up
            // to 100 ms for room and tries again from the same place, so no byte is lost or sent
            // twice.
            if (errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Resolves a program name through PATH before fork (nothing is allocated in the child).
std::string resolve_program(const std::string &name) {
    // A name with a slash is already a path and skips the search, as in a shell.
    if (name.find('/') != std::string::npos)
        return name;
    std::stringstream path(getenv_or("PATH", "/usr/bin:/bin"));
    std::string dir;
    while (std::getline(path, dir, ':')) {
        // An empty PATH element means the current directory, which is why it becomes "." here.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Nothing executable was found: the bare name goes to execve as it is, and if that fails the
    // child exits with 127.
    return name;
}

// Folds a raw wait status into one number: exit code 3 gives 3, and death by SIGKILL (9) gives
// -137, so a signal can't be mistaken for an ordinary exit code, which is never negative.
int decode_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -(128 + WTERMSIG(status));
    return no_exit;
}

// Called by number, so no C library wrapper is needed. It gives -1 where the kernel can't supply
// the descriptor, and wait_child() then polls by time instead.
int pidfd_for(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits for a child to end; true and its raw status when it did within timeout_ms.
bool wait_child(pid_t pid, int timeout_ms, int &status) {
    // A pidfd becomes readable when the process ends, so the poll below wakes at once, with no
    // SIGCHLD handler and no busy loop. Each path out of the function has to close it.
    int pfd = pidfd_for(pid);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked before the deadline, so a child that has already ended is reported even with a
        // timeout of 0.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pfd >= 0)
                close(pfd);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            if (pfd >= 0)
                close(pfd);
            status = 0;
            return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        // The sleep is cut into slices of at most 1000 ms with a pidfd; without one nothing wakes
        // the poll, so it looks again every 5 ms.
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 5)));
        }
    }
    if (pfd >= 0)
        close(pfd);
    return false;
}

// argv / envp arrays that stay valid across fork.
struct CArgs {
    // ptrs points into the buffers of these strings, so they must not be changed or moved once the
    // constructor has run, and the object must live until after the fork.
    std::vector<std::string> strings;
    std::vector<char *> ptrs;
    explicit CArgs(std::vector<std::string> s) : strings(std::move(s)) {
        for (auto &x : strings)
            ptrs.push_back(x.data());
        // execve finds the end of argv and envp by this null pointer.
        ptrs.push_back(nullptr);
    }
    char **get() { return ptrs.data(); }
};

} // namespace

// ---- call clock -------------------------------------------------------------------------

int32_t call_clock_of(const std::tm &local, int hundredths) {
    // tm_wday counts Sunday as 0, while the call clock counts Monday as 1 through Sunday as 7.
    int day = local.tm_wday == 0 ? 7 : local.tm_wday;
    return hostdata::call_clock_value(day, local.tm_hour, local.tm_min, local.tm_sec, hundredths);
}

int32_t call_clock_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm local{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    // A hundredth of a second is 10,000,000 ns, so the largest tv_nsec, 999,999,999, gives 99 and
    // never 100.
    return call_clock_of(local, static_cast<int>(ts.tv_nsec / 10000000));
}

// Adds in 64 bits and wraps round the week, forwards or backwards. Sunday 23:30 is 68940000; 60
// minutes add 360000 and give 69300000, which is past week_high, so one week of 60480000 comes off
// and leaves 8820000, Monday 00:30.
int32_t call_clock_in_minutes(int minutes) {
    int64_t v = static_cast<int64_t>(call_clock_now()) + static_cast<int64_t>(minutes) * 6000;
    const int64_t week = 7LL * hundredths_per_day;
    while (v > week_high)
        v -= week;
    while (v < week_low)
        v += week;
    return static_cast<int32_t>(v);
}

// ---- records ----------------------------------------------------------------------------

hostdata::UserRecord make_user_record(const User &u) {
    hostdata::UserRecord r;
    r.set_user_name(u.name);
    r.set_display_flags(u.colour ? 1 : 0);
    r.set_high_ascii(u.high_ascii);
    r.set_screen_lines(u.screen_lines);
    r.set_clear_method(u.clear_method);
    r.set_protocol_number(u.protocol_number);
    r.set_security_level(u.security_level);
    r.set_access_flags(u.access_flags);
    r.set_carried_word(u.carried_word);
    // Conferences beyond the record's capacity are dropped without a word, so the count written
    // always matches the slots filled below.
    int n = static_cast<int>(
        std::min<std::size_t>(u.conferences.size(), hostdata::UserRecord::max_conferences));
    r.set_conf_count(static_cast<uint16_t>(n));
    // Slots in the record count from 1, the vector from 0.
    for (int i = 1; i <= n; ++i) {
        r.set_conf_number(i, u.conferences[i - 1].number);
        r.set_last_read(i, u.conferences[i - 1].last_read);
    }
    return r;
}

hostdata::NodeRecord make_node_record(const Node &n) {
    hostdata::NodeRecord r;
    r.set_port_speed(n.port_speed);
    r.set_port_number(n.port_number);
    // A deadline of 0 in the Node means "not given" and becomes one hour from now, so a test that
    // doesn't care about time isn't cut off.
    r.set_call_deadline(n.call_deadline != 0 ? n.call_deadline : call_clock_in_minutes(60));
    r.set_local_mode(n.local_mode);
    r.set_carried_word(n.carried_word);
    return r;
}

hostdata::ConferenceRecord make_conference_record(const Conference &c) {
    hostdata::ConferenceRecord r;
    r.set_name(c.name);
    r.set_write_level(c.write_level);
    r.set_write_flags(c.write_flags);
    r.set_kind(c.kind);
    return r;
}

hostdata::MessageHeader make_message_header(const Message &m, uint16_t conference,
                                            uint32_t text_offset) {
    hostdata::MessageHeader h;
    h.set_from_name(m.from);
    h.set_to_name(m.to);
    h.set_subject(m.subject);
    h.set_extra_text(m.extra);
    h.set_flag_byte1(m.flag_byte1);
    h.set_flag_byte2(m.flag_byte2);
    // A message may name a conference of its own; 0 takes that of the base it is written into.
    h.set_conference(m.conference != 0 ? m.conference : conference);
    h.set_text_offset(text_offset);
    h.set_text_length(static_cast<int32_t>(m.text.size()));
    h.set_id_a(m.id_a);
    h.set_id_b(m.id_b);
    h.set_id_c(m.id_c);
    return h;
}

hostdata::ProtocolRecord make_protocol(const std::string &name, const std::string &program,
                                       const std::string &arguments, int16_t rate_2400,
                                       int16_t rate_9600) {
    hostdata::ProtocolRecord r;
    r.set_name(name);
    r.set_program(program);
    r.set_arguments(arguments);
    r.set_rate_2400(rate_2400);
    r.set_rate_9600(rate_9600);
    return r;
}

// ---- HostFixture ------------------------------------------------------------------------

HostFixture::HostFixture(Layout layout, int node) : node_(node) {
    std::string tmpl = getenv_or("TMPDIR", "/tmp") + "/juxe2e.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy ending in a NUL, not the
    // string itself.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
        root_ = tmpl;
    } else {
        root_ = buf.data();
    }
    host_dir_ = root_ + "/host";
    node_dir_ = root_ + "/node";
    if (layout == Layout::separate) {
        text_dir_ = root_ + "/text";
        header_dir_ = root_ + "/hdr";
    } else {
        // Texts and headers then share the host's directory. Their names differ (txt and hdr
        // prefixes), so they don't collide.
        text_dir_ = header_dir_ = host_dir_;
    }
    for (const auto &d : {host_dir_, node_dir_, text_dir_, header_dir_})
        std::filesystem::create_directories(d);
}

HostFixture::~HostFixture() {
    // Setting JUX_KEEP_TMP to any value, even an empty one, leaves the files for inspection and
    // prints where they are.
    if (std::getenv("JUX_KEEP_TMP")) {
        std::fprintf(stderr, "kept host fixture: %s\n", root_.c_str());
        return;
    }
    // The error_code form is used because an exception leaving a destructor would end the whole
    // test run.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string HostFixture::host_path(const std::string &name) const {
    return host_dir_ + "/" + name;
}
std::string HostFixture::node_path(const std::string &name) const {
    return node_dir_ + "/" + name;
}
std::string HostFixture::lock_path() const {
    return host_path("LOCK" + std::to_string(node_) + ".PRG");
}

void HostFixture::standard(const User &user, const Node &node) {
    write_sysinfo();
    write_comport();
    write_key_def();
    write_lock();
    write_node(node);
    write_user(user);
    // An existing conference file is kept, so add_conference() may be called before or after
    // standard().
    if (!exists(host_path("msgboard.qbs")))
        write_file(host_path("msgboard.qbs"), std::string());
}

void HostFixture::write_sysinfo() {
    write_file(host_path("sysinfo.qbs"), std::vector<uint8_t>(256, 0));
}

void HostFixture::write_comport() {
    hostdata::PortTable table;
    // Even entries get one set of values and odd entries the other, so neighbouring ports always
    // differ.
    for (int k = 0; k < hostdata::PortTable::ports; ++k) {
        const bool odd = (k % 2) != 0;
        table.set_entry(k, odd ? "760" : "1016", odd ? "8" : "16", odd ? "11" : "12");
    }
    write_file(host_path("comport.dat"),
               std::vector<uint8_t>(table.bytes.begin(), table.bytes.end()));
}

void HostFixture::write_key_def() {
    write_key_def(std::vector<uint8_t>(256, 1));
}
void HostFixture::write_key_def(const std::vector<uint8_t> &table) {
    write_file(host_path("key.def"), table);
}

void HostFixture::write_lock() {
    write_file(lock_path(), std::string("node busy\r\n"));
}

// Conferences sit in the file as 220-byte slots in number order, counted from 1, so number must be
// at least 1. Number 3 goes to offset 440 and the file grows to at least 660 bytes; slots skipped
// on the way are zeros. Adding the same number again overwrites its slot and leaves the others
// alone.
void HostFixture::add_conference(uint16_t number, const Conference &c) {
    std::string path = host_path("msgboard.qbs");
    std::vector<uint8_t> bytes = exists(path) ? read_file(path) : std::vector<uint8_t>{};
    std::size_t off = (static_cast<std::size_t>(number) - 1) * 220;
    if (bytes.size() < off + 220)
        bytes.resize(off + 220, 0);
    auto rec = make_conference_record(c);
    std::copy(rec.bytes.begin(), rec.bytes.end(), bytes.begin() + static_cast<long>(off));
    write_file(path, bytes);
}

// Writes a base as two files: the base header followed by one header per message, and the message
// texts run together. Each header's offset is the size of the texts before it, so texts of 10 and
// 5 bytes get offsets 0 and 10. Both files are replaced whole on each call.
void HostFixture::write_messages(uint16_t conference, const std::vector<Message> &messages) {
    hostdata::BaseHeader base;
    base.set_high_msg(static_cast<uint16_t>(messages.size()));
    // Message numbers count from 1; an empty base has both its low and high number at 0.
    base.set_low_msg(messages.empty() ? 0 : 1);
    std::vector<uint8_t> headers(base.bytes.begin(), base.bytes.end());
    std::string texts;
    for (const auto &m : messages) {
        auto h = make_message_header(m, conference, static_cast<uint32_t>(texts.size()));
        headers.insert(headers.end(), h.bytes.begin(), h.bytes.end());
        texts += m.text;
    }
    write_file(header_dir_ + "/hdr" + std::to_string(conference) + ".sys", headers);
    write_file(text_dir_ + "/txt" + std::to_string(conference) + ".sys", texts);
}

void HostFixture::write_user(const User &u) {
    write_user(make_user_record(u));
}
void HostFixture::write_user(const hostdata::UserRecord &r) {
    write_file(node_path("user" + std::to_string(node_) + ".qbs"),
               std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()));
}
void HostFixture::write_node(const Node &n) {
    write_node(make_node_record(n));
}
void HostFixture::write_node(const hostdata::NodeRecord &r) {
    write_file(node_path("out" + std::to_string(node_) + ".qbs"),
               std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()));
}

void HostFixture::write_protocols(const std::vector<hostdata::ProtocolRecord> &records) {
    std::vector<uint8_t> bytes;
    for (const auto &r : records)
        bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
    write_file(host_path("protocol.cfg"), bytes);
}

void HostFixture::write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f)
        ADD_FAILURE() << "cannot write " << path;
}
void HostFixture::write_file(const std::string &path, const std::string &bytes) {
    write_file(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
std::vector<uint8_t> HostFixture::read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f),
                                std::istreambuf_iterator<char>());
}
// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool HostFixture::exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
void HostFixture::remove_file(const std::string &path) {
    ::unlink(path.c_str());
}
// Sorted because a directory iterator promises no order. A directory that can't be read gives an
// empty list, not an exception.
std::vector<std::string> HostFixture::list_dir(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Door -------------------------------------------------------------------------------

std::string build_path(const std::string &name) {
    return std::string(JUX_BUILD_DIR) + "/" + name;
}

// Runs the command through the shell and returns its standard output; standard error goes wherever
// the test's own goes unless the command redirects it. The status is the raw one from pclose, so 0
// means success but an exit code of 1 is not 1. It is left untouched when popen fails, so callers
// should preset it.
std::string run_capture(const std::string &command, int *status) {
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int st = pclose(f);
    if (status)
        *status = st;
    return out;
}

// Makes a byte stream readable in a failure message: a BEL becomes \x07 and ESC becomes \e. The
// backslash is doubled, so escapes made here can't be confused with text the door really sent.
std::string printable(const std::string &bytes) {
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case 27:
            out += "\\e";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 32 || c > 126) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

Door::Door(const HostFixture &fx, const DoorOptions &opt) : fx_(fx) {
    // Typing on a line the door has already closed must fail the write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Both ends are non-blocking: wake() must not hang on a full pipe, and the reader empties it
    // by reading until nothing is left.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        ADD_FAILURE() << "pipe2";

    // The caller's line.
    int child_line = -1; // what the child gets for the line (slave or socket end)
    std::string juxline;
    bool line_is_stdio = false;
    if (opt.line == Line::pty || opt.line == Line::stdio) {
        char name[256] = {};
        if (openpty(&caller_fd_, &caller_slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
        }
        set_cloexec(caller_fd_);
        set_cloexec(caller_slave_);
        // Done before the door starts, so nothing typed early is echoed back or translated by the
        // terminal driver and taken for the door's output.
        make_raw(caller_slave_);
        if (opt.line == Line::pty) {
            // The door opens this slave by its path. The test keeps its own slave descriptor as
            // well, so the master doesn't report a hang-up before the door has opened the line,
            // and wait_pending() can count unread input.
            juxline = name;
        } else {
            juxline = "stdio";
            line_is_stdio = true;
            child_line = caller_slave_;
        }
    } else if (opt.line == Line::socket) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        }
        caller_fd_ = sv[0];
        child_line = sv[1];
        juxline = "fd:" + std::to_string(line_fd_in_child);
    } else if (opt.line == Line::none) {
        juxline = "none";
    }

    if (opt.line == Line::pty && opt.line_on_stdio) {
        line_is_stdio = true; // standard input and output as well as JUXLINE's path
        child_line = caller_slave_;
    }

    // The sysop's terminal.
    bool sysop = opt.sysop_terminal && !line_is_stdio;
    if (sysop) {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&sysop_fd_, &sysop_slave_, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "openpty (sysop): " << std::strerror(errno);
        }
        set_cloexec(sysop_fd_);
        set_cloexec(sysop_slave_);
    }

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // With a terminal on standard output there is nothing to pipe, and stdout_text() stays empty.
    if (!sysop && !line_is_stdio)
        pipe2(out_pipe, O_CLOEXEC);
    pipe2(err_pipe, O_CLOEXEC);
    int dev_null = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    // Environment.
    std::vector<std::string> env;
    // The environment is built from nothing, so variables of the test run don't leak into the door
    // beyond those named here. omit_env removes only these defaults; entries in opt.env are
    // appended as given.
    auto omitted = [&](const std::string &name) {
        return std::find(opt.omit_env.begin(), opt.omit_env.end(), name) != opt.omit_env.end();
    };
    auto add_default = [&](const std::string &name, const std::string &value) {
        if (!omitted(name))
            env.push_back(name + "=" + value);
    };
    add_default("PATH", getenv_or("PATH", "/usr/bin:/bin"));
    add_default("HOME", getenv_or("HOME", "/"));
    if (sysop)
        add_default("TERM", "xterm");
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
        if (const char *v = std::getenv(name))
            add_default(name, v);
    if (opt.host_env) {
        add_default("VANTOR", fx.host_dir());
        add_default("TXT", fx.text_dir());
        add_default("HDR", fx.header_dir());
    }
    // Line::unset leaves the variable out altogether, unlike Line::none, which sets it to "none".
    if (opt.line != Line::unset)
        add_default("JUXLINE", juxline);
    for (const auto &e : opt.env)
        env.push_back(e);

    // A wrapper goes in front and becomes argv[0], so it is what gets resolved and run, with the
    // door's path and arguments after it.
    std::vector<std::string> argv = opt.wrapper;
    argv.push_back(opt.program.empty() ? build_path("juxdoor") : opt.program);
    for (const auto &a : opt.args)
        argv.push_back(a);
    std::string exe = resolve_program(argv[0]);
    std::string cwd = opt.cwd.empty() ? fx.node_dir() : opt.cwd;
    // Built before the fork: another thread may hold the allocator's lock at that moment, and a
    // child that allocated memory could then wait for ever.
    CArgs cargv(argv), cenv(env);

    int in_fd = sysop ? sysop_slave_ : line_is_stdio ? child_line : dev_null;
    int out_fd = sysop ? sysop_slave_ : line_is_stdio ? child_line : out_pipe[1];
    int ctty = sysop ? sysop_slave_ : line_is_stdio ? child_line : -1;
    int socket_fd = opt.line == Line::socket ? child_line : -1;

    // Taken before the fork for the child's check: if the test died before prctl took effect, no
    // death signal would come, but getppid() would already differ.
    const pid_t test_pid = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // A new session has no controlling terminal, which TIOCSCTTY below requires.
        setsid();
        // A test killed outright (a timeout, ^C) takes its door with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test_pid)
            _exit(125);
        if (ctty >= 0)
            ioctl(ctty, TIOCSCTTY, 0);
        // The socket end is close-on-exec. dup2 gives a copy without that flag, but does nothing
        // when both numbers are the same, so in that case the flag has to be cleared by hand.
        if (socket_fd >= 0) {
            if (socket_fd == line_fd_in_child)
                fcntl(socket_fd, F_SETFD, 0);
            else
                dup2(socket_fd, line_fd_in_child);
        }
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_pipe[1], 2);
        // Ignored signals and the signal mask survive execve, so the SIG_IGN set for the test and
        // any blocked signals are undone here; the door starts with the usual state.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // 126 means the directory could not be entered and 127 that the program could not be run,
        // so tests can tell these apart from 125, the test having gone.
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(exe.c_str(), cargv.get(), cenv.get());
        _exit(127);
    }
    if (pid_ < 0)
        ADD_FAILURE() << "fork: " << std::strerror(errno);

    // The parent keeps the master sides and its slave copy of the caller's pty.
    if (opt.line == Line::socket && child_line >= 0)
        close(child_line);
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    if (err_pipe[1] >= 0)
        close(err_pipe[1]);
    if (dev_null >= 0)
        close(dev_null);

    caller_.fd = caller_fd_;
    sysop_.fd = sysop_fd_;
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
    for (int fd : {caller_fd_, sysop_fd_, out_.fd, err_.fd})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Started last, when the descriptors it reads are set and the fork is over.
    reader_ = std::thread([this] { reader_loop(); });
}

// The order matters: the child is killed and reaped, the reader is told to stop and joined, and
// only then are descriptors closed. Closing earlier could leave the thread polling a number that
// has been reused for something else.
Door::~Door() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_exit(10000);
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    wake();
    if (reader_.joinable())
        reader_.join();
    for (int fd : {caller_fd_, caller_slave_, sysop_fd_, sysop_slave_, out_.fd, err_.fd,
                   wake_pipe_[0], wake_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

void Door::wake() {
    char c = 1;
    // The result is ignored on purpose: if the pipe is full, a wake-up is already waiting to be
    // read.
    if (wake_pipe_[1] >= 0)
        (void)!::write(wake_pipe_[1], &c, 1);
}

// One thread reads every stream the door writes, so the door never waits on a full pty.
void Door::reader_loop() {
    std::vector<Stream *> streams = {&caller_, &sysop_, &out_, &err_};
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Stream *> which;
        {
            // The set of descriptors is chosen afresh under the lock on each pass, so a pause, a
            // stop or a closed stream takes effect at the next one.
            std::unique_lock<std::mutex> lk(mu_);
            if (stop_)
                return;
            bool use_caller = !caller_paused_ && caller_.fd >= 0;
            // Set only here, between reads, so once it is true the thread is neither polling nor
            // reading the caller's line. pause_caller() relies on this.
            caller_idle_ = !use_caller;
            cv_.notify_all();
            for (Stream *s : streams) {
                if (s->fd < 0)
                    continue;
                if (s == &caller_ && !use_caller)
                    continue;
                fds.push_back({s->fd, POLLIN, 0});
                which.push_back(s);
            }
        }
        // The wake pipe is always last, which is why the loop below stops one short of the end.
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), 1000);
        if (n < 0 && errno != EINTR)
            return;
        if (fds.back().revents & POLLIN) {
            char drain[64];
            while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            // Read without the lock, so test code can look at the buffers meanwhile; the lock is
            // taken only to append.
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::lock_guard<std::mutex> lk(mu_);
            if (r > 0) {
                which[i]->data.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of a pipe, or a pty master whose slave is gone: stop reading it.
                if (which[i] != &caller_) {
                    close(which[i]->fd);
                    which[i]->fd = -1;
                } else {
                    caller_.fd = -1; // the descriptor itself stays for type()
                }
            }
            cv_.notify_all();
        }
    }
}

// Pausing returns only when the reader has confirmed that it is off the line; the wake-up gets it
// out of its poll at once. It is a plain flag and not a count, so one resume undoes any number of
// pauses.
void Door::pause_caller(bool paused) {
    std::unique_lock<std::mutex> lk(mu_);
    caller_paused_ = paused;
    if (paused) {
        wake();
        cv_.wait(lk, [this] { return caller_idle_ || stop_; });
    } else {
        wake();
    }
}

std::string Door::received() {
    std::lock_guard<std::mutex> lk(mu_);
    return caller_.data;
}
std::size_t Door::received_size() {
    std::lock_guard<std::mutex> lk(mu_);
    return caller_.data.size();
}
// A mark is taken with received_size() before typing, so that older output can't satisfy a later
// check. A mark at or past the end gives an empty string.
std::string Door::received_since(std::size_t mark) {
    std::lock_guard<std::mutex> lk(mu_);
    return mark < caller_.data.size() ? caller_.data.substr(mark) : std::string();
}
std::string Door::local_output() {
    std::lock_guard<std::mutex> lk(mu_);
    return sysop_.data;
}
std::string Door::stdout_text() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_.data;
}
std::string Door::stderr_text() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_.data;
}

::testing::AssertionResult Door::wait_in(Stream Door::*which, const std::string &text,
                                         int timeout_ms, std::size_t from, const char *what) {
    // Searches what has arrived, then sleeps until more comes, and gives up at the deadline or
    // shortly after the door has ended. The search comes first in each pass, so text already there
    // succeeds even with a timeout of 0.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Clock::time_point gone{};
    std::unique_lock<std::mutex> lk(mu_);
    // Each pass looks only at what arrived since the last one (and the text's length
    // before it): a long stream searched whole at every read holds the reader back.
    std::size_t searched = from;
    for (;;) {
        const std::string &data = (this->*which).data;
        // A start beyond the data is allowed: nothing is searched until the stream has grown that
        // far.
        if (searched <= data.size()) {
            if (data.find(text, searched) != std::string::npos)
                return ::testing::AssertionSuccess();
            // The step back catches text split between two reads. After 100 bytes a 5-byte text is
            // next sought from 96, so a match using the last 4 old bytes is found; max keeps the
            // start from falling below the caller's mark.
            if (data.size() >= text.size())
                searched = std::max(searched, data.size() - text.size() + 1);
        }
        auto now = Clock::now();
        bool ended = false;
        if (now >= deadline)
            break;
        // The lock is released while the process is checked, so the reader can go on storing data.
        lk.unlock();
        ended = !running();
        lk.lock();
        // Once the door has ended, what it wrote arrives within moments.
        if (ended) {
            if (gone == Clock::time_point{})
                gone = now;
            else if (now - gone > std::chrono::milliseconds(1500))
                break;
        }
        // The 100 ms limit is needed because neither the door's exit nor the deadline signals cv_;
        // it also bounds the delay if a notice came while the lock was free.
        cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    const std::string &data = (this->*which).data;
    auto r = ::testing::AssertionFailure();
    r << "waiting for \"" << printable(text) << "\" on " << what << " (from byte " << from
      << "), not received; so far: \""
      << printable(from <= data.size() ? data.substr(from) : std::string()) << "\"";
    return r;
}

::testing::AssertionResult Door::wait_for(const std::string &text, int timeout_ms,
                                          std::size_t from) {
    return wait_in(&Door::caller_, text, timeout_ms, from, "the caller's line");
}
::testing::AssertionResult Door::wait_local(const std::string &text, int timeout_ms,
                                            std::size_t from) {
    return wait_in(&Door::sysop_, text, timeout_ms, from, "the sysop's terminal");
}
std::size_t Door::local_size() {
    std::lock_guard<std::mutex> lk(mu_);
    return sysop_.data.size();
}

// Returns once the caller's line has been silent for quiet_ms, or at timeout_ms without saying
// which. Bytes on other streams also signal cv_, so the size is compared and not the wake-up
// trusted. With quiet_ms at 300 and the last byte after 200 ms, it returns at about 500 ms.
void Door::settle(int quiet_ms, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t last = received_size();
    auto last_change = Clock::now();
    while (Clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait_for(lk, std::chrono::milliseconds(50));
        }
        std::size_t now = received_size();
        if (now != last) {
            last = now;
            last_change = Clock::now();
        } else if (Clock::now() - last_change >= std::chrono::milliseconds(quiet_ms)) {
            return;
        }
    }
}

void Door::type(const std::string &keys) {
    if (caller_fd_ < 0) {
        ADD_FAILURE() << "type: the caller's line is closed";
        return;
    }
    if (!write_all(caller_fd_, keys.data(), keys.size()))
        ADD_FAILURE() << "type: " << std::strerror(errno);
}

void Door::type_local(const std::string &keys) {
    if (sysop_fd_ < 0) {
        ADD_FAILURE() << "type_local: no sysop terminal";
        return;
    }
    if (!write_all(sysop_fd_, keys.data(), keys.size()))
        ADD_FAILURE() << "type_local: " << std::strerror(errno);
}

// Hangs up as a lost call would. The reader is moved off the line first, since it may be polling
// the descriptor about to close. What was received so far stays readable, and a second call does
// nothing.
void Door::drop_carrier() {
    if (caller_fd_ < 0)
        return;
    pause_caller(true);
    {
        std::lock_guard<std::mutex> lk(mu_);
        close(caller_fd_);
        caller_fd_ = -1;
        caller_.fd = -1;
        // The test's own slave copy goes too; from here wait_pending() counts nothing for the
        // caller.
        if (caller_slave_ >= 0) {
            close(caller_slave_);
            caller_slave_ = -1;
        }
    }
    pause_caller(false);
}

void Door::send_signal(int sig) {
    // Once reaped, the process number may belong to someone else, so nothing is sent.
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, sig);
}

::testing::AssertionResult Door::stop(int timeout_ms) {
    // SIGSTOP takes effect some time after kill returns, so the process state is watched until it
    // really reads as stopped.
    send_signal(SIGSTOP);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
    while (Clock::now() < deadline) {
        std::ifstream f(stat_path);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself hold spaces or a ')', so the last
        // one is taken. In "1234 (juxdoor) T 1" the state letter is two characters after it.
        std::size_t close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T')
            return ::testing::AssertionSuccess();
        ::poll(nullptr, 0, 2);
    }
    return ::testing::AssertionFailure() << "the door did not stop";
}

void Door::resume() {
    send_signal(SIGCONT);
}

::testing::AssertionResult Door::wait_pending(std::size_t caller_bytes, std::size_t local_bytes,
                                              int timeout_ms) {
    // Counts the bytes typed but not yet read, as seen from the slave side. A missing slave counts
    // as 0, so on a socket line only a request for 0 caller bytes can succeed. The count is steady
    // only while the door isn't reading, for example after stop().
    auto pending = [](int fd) {
        int n = 0;
        return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    };
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (pending(caller_slave_) >= caller_bytes && pending(sysop_slave_) >= local_bytes)
            return ::testing::AssertionSuccess();
        ::poll(nullptr, 0, 1);
    }
    return ::testing::AssertionFailure()
           << "typed bytes not pending: caller " << pending(caller_slave_) << ", local "
           << pending(sysop_slave_);
}

// Asking also reaps: the kernel hands out an exit status once, so it is saved in status_ for
// wait_exit() to decode later.
bool Door::running() {
    if (pid_ <= 0 || reaped_)
        return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        status_ = st;
        reaped_ = true;
        return false;
    }
    return true;
}

// May be called again after the door has ended and gives the same answer. On a timeout it returns
// no_exit and leaves the door running.
int Door::wait_exit(int timeout_ms) {
    if (pid_ <= 0)
        return no_exit;
    if (!reaped_) {
        int st = 0;
        if (!wait_child(pid_, timeout_ms, st))
            return no_exit;
        status_ = st;
        reaped_ = true;
    }
    return decode_status(status_);
}

// Runs a program at the caller's end of the line, as the caller's side of a file transfer would.
// Until the returned object has been waited for or destroyed, the caller's buffer stops growing,
// so wait_for() sees nothing new. The object refers back to this Door and must not outlive it.
std::unique_ptr<OutsideProgram> Door::start_on_line(const std::vector<std::string> &argv,
                                                    const std::string &cwd) {
    if (caller_fd_ < 0 || argv.empty()) {
        ADD_FAILURE() << "start_on_line: no line or no program";
        return nullptr;
    }
    std::string exe = resolve_program(argv[0]);
    std::string dir = cwd.empty() ? fx_.root() : cwd;
    CArgs cargv(argv);
    // Standard error goes to an unnamed temporary file and not a pipe, so the program can write
    // any amount without anybody reading. The dup keeps the file alive after fclose.
    FILE *err = std::tmpfile();
    int err_fd = err ? dup(fileno(err)) : -1;
    if (err)
        std::fclose(err);
    set_cloexec(err_fd);
    int line = caller_fd_;

    // Must come before the fork, or the reader would take bytes meant for the program.
    pause_caller(true);
    // The line as the program expects it: blocking.
    fcntl(line, F_SETFL, fcntl(line, F_GETFL) & ~O_NONBLOCK);
    const pid_t test_pid = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test_pid)
            _exit(125);
        dup2(line, 0);
        dup2(line, 1);
        if (err_fd >= 0)
            dup2(err_fd, 2);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        // Unlike the door, this program gets the test's whole environment.
        execve(exe.c_str(), cargv.get(), environ);
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        // Undoes the two changes made to the line, since no object will exist to do it.
        fcntl(line, F_SETFL, fcntl(line, F_GETFL) | O_NONBLOCK);
        pause_caller(false);
        if (err_fd >= 0)
            close(err_fd);
        return nullptr;
    }
    return std::unique_ptr<OutsideProgram>(new OutsideProgram(*this, pid, err_fd));
}

int Door::run_on_line(const std::vector<std::string> &argv, const std::string &cwd, int timeout_ms,
                      std::string *stderr_out) {
    auto prog = start_on_line(argv, cwd);
    if (!prog)
        return no_exit;
    int rc = prog->wait(timeout_ms);
    // On a timeout the program is killed and waited for again, which gives the line back to the
    // reader; the result is still no_exit.
    if (rc == no_exit) {
        prog->kill(SIGKILL);
        prog->wait(10000);
    }
    if (stderr_out)
        *stderr_out = prog->stderr_text();
    return rc;
}

// ---- OutsideProgram ---------------------------------------------------------------------

int OutsideProgram::wait(int timeout_ms) {
    // The first wait that sees the end collects the output and gives the line back; later calls
    // only return the saved status. A timeout changes nothing, so the call can be repeated.
    if (!done_) {
        int st = 0;
        if (!wait_child(pid_, timeout_ms, st))
            return no_exit;
        status_ = decode_status(st);
        done_ = true;
        if (err_fd_ >= 0) {
            // The file offset is shared with the program's descriptor 2 and stands where it last
            // wrote, so it has to be rewound before reading.
            lseek(err_fd_, 0, SEEK_SET);
            char buf[4096];
            ssize_t r;
            while ((r = ::read(err_fd_, buf, sizeof buf)) > 0)
                err_.append(buf, static_cast<std::size_t>(r));
            close(err_fd_);
            err_fd_ = -1;
        }
        // The line must be non-blocking again before the reader and type() use it. It may be gone
        // by now if the carrier was dropped meanwhile.
        if (door_.caller_fd_ >= 0)
            fcntl(door_.caller_fd_, F_SETFL, fcntl(door_.caller_fd_, F_GETFL) | O_NONBLOCK);
        door_.pause_caller(false);
    }
    return status_;
}

void OutsideProgram::kill(int sig) {
    if (!done_)
        ::kill(pid_, sig);
}

// Empty until wait() has seen the program end, since the file is read only then.
std::string OutsideProgram::stderr_text() {
    return err_;
}

// A program still running is killed and reaped, and that wait() also resumes the reader, so a test
// that leaves early doesn't keep the line paused.
OutsideProgram::~OutsideProgram() {
    if (!done_) {
        ::kill(pid_, SIGKILL);
        wait(10000);
    }
    if (err_fd_ >= 0)
        close(err_fd_);
}

} // namespace e2e
