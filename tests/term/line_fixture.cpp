// The caller's line for the terminal layer's unit tests: see line_fixture.h.
#include "tests/term/line_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "door/base/call_clock.h"
#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/term/input.h"
#include "door/term/port.h"
#include "platform/async/line.h"
#include "platform/dos/clock.h"
#include "platform/video/console.h"

namespace termtest {

namespace {

// The caller's end of the socket pair, -1 until the line is open. In a forked child it is replaced
// by the end of that child's own pair.
int g_peer = -1;
std::string g_host_dir;

constexpr int64_t wednesday_noon_utc = 1704283200; // 2024-01-03 12:00:00
// The fake clock's state lives here, outside the FakeClock object, because the time source
// captures nothing. Only one FakeClock can therefore be in use at a time.
int64_t g_elapsed = 0;
int32_t g_step = 0;
std::function<void(int64_t)> g_hook;

void write_comport(const std::string &path) {
    // Eight records of 12 bytes, each with decimal texts at offsets 0, 6 and 9 in fields of 6, 3
    // and 3 bytes. The sizes given to snprintf include the zero, so no field runs into the next.
    std::vector<char> bytes(96, 0);
    for (int k = 0; k < 8; ++k) {
        std::snprintf(&bytes[12 * k], 6, "%d", k % 2 ? 760 : 1016);
        std::snprintf(&bytes[12 * k + 6], 3, "%d", k % 2 ? 8 : 16);
        std::snprintf(&bytes[12 * k + 9], 3, "%d", k % 2 ? 11 : 12);
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// The descriptor must be non-blocking: the loop stops only when read has nothing more to give, and
// a blocking one would hang there.
void read_available(int fd, std::string &out) {
    char buf[4096];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            out.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return;
    }
}

[[noreturn]] void exit_in_test() {
    // Throwing unwinds out of the terminal code and keeps the test process alive, where a real
    // exit would end the whole run.
    throw std::runtime_error("exit_door reached");
}

} // namespace

void open_line_once() {
    if (term::port())
        return;
    setenv("TZ", "UTC0", 1);
    tzset();
    // $TMPDIR first: the test command gives each run a directory of its own.
    std::string tmpl_path =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/juxterm.XXXXXX";
    char *tmpl = tmpl_path.data();
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_host_dir = tmpl;
    write_comport(g_host_dir + "/comport.dat");
    // Runs only on a normal exit. Children leave through _exit, so they don't delete the directory
    // their parent still uses.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_host_dir, ec);
    });

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    g_peer = sv[1];
    fcntl(g_peer, F_SETFD, FD_CLOEXEC);
    fcntl(g_peer, F_SETFL, fcntl(g_peer, F_GETFL) | O_NONBLOCK);
    // The variable, the settings and the exit override are all in place before open_port is called
    // below.
    setenv("JUXLINE", ("fd:" + std::to_string(sv[0])).c_str(), 1);

    auto &s = base::settings();
    s.host_dir = s.text_dir = s.header_dir = g_host_dir;
    s.node_number = 1;
    s.port_number = 0;
    s.port_speed = 2400;
    base::set_exit_override(exit_in_test);
    term::open_port();
    ASSERT_NE(term::port(), nullptr);
    video::con_init(false);
    video::con_set_window(0, 0, 24, 79);
}

int peer() {
    return g_peer;
}

void reset_call() {
    open_line_once();
    // The real clock must be back before the deadline is computed at the end of this function, or
    // it would be set from fake time.
    dos::set_time_source({});
    async::PortBlock &p = *term::port();
    for (int i = 0; i < 3; ++i) { // typed-ahead bytes of an earlier test, kernel and ring
        std::string junk;
        read_available(g_peer, junk);
        term::carrier_present();
        async::port_purge_rx(p);
        async::port_purge_tx(p);
    }
    video::con_clear();
    auto &user = hostdata::user_record();
    user.clear();
    user.set_display_flags(1);
    user.set_high_ascii(1);
    user.set_clear_method(1);
    user.set_screen_lines(25);
    term::key_table().fill(1);
    auto &s = base::settings();
    s.local_mode = 0;
    s.call_deadline = base::clock_ahead(360000);
}

// Writes as the caller. Keep the bytes within what the socket can hold: a full socket is retried
// in a loop, and nothing in that loop makes the door read.
void put(const std::string &bytes) {
    const char *p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        ssize_t w = ::write(g_peer, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        ASSERT_GT(w, 0) << "writing to the line";
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::string take() {
    std::string out;
    for (int pass = 0; pass < 3000; ++pass) { // bounded: 30 s of idle ticks at most
        read_available(g_peer, out);
        if (async::port_tx_idle(*term::port())) {
            // Bytes may have left between the first read and the idle check, so one more read is
            // needed once the line is known to be idle.
            read_available(g_peer, out);
            return out;
        }
        term::idle();
    }
    ADD_FAILURE() << "the line never became idle";
    return out;
}

FakeClock::FakeClock(int32_t step_hundredths) {
    g_elapsed = 0;
    g_step = step_hundredths;
    g_hook = nullptr;
    dos::set_time_source([] {
        // The clock advances first, then the hook runs, then the time is returned. With 150
        // hundredths elapsed the result is one second past the base and 500000000 nanoseconds.
        g_elapsed += g_step;
        if (g_hook)
            g_hook(g_elapsed);
        int64_t centis = wednesday_noon_utc * 100 + g_elapsed;
        return dos::Timestamp{centis / 100, static_cast<int32_t>((centis % 100) * 10000000)};
    });
    // The caller's time, on the fake clock: twelve hours left.
    base::settings().call_deadline = base::clock_ahead(4320000);
    // Computing the deadline may itself have read the clock, so the count starts again from zero
    // for the test.
    g_elapsed = 0;
}

FakeClock::~FakeClock() {
    // The deadline set by the constructor still lies in fake time, and reset_call is what moves it
    // back to real time.
    dos::set_time_source({});
    g_hook = nullptr;
}

int64_t FakeClock::elapsed_hundredths() const {
    return g_elapsed;
}

void FakeClock::on_reading(std::function<void(int64_t)> hook) {
    g_hook = std::move(hook);
}

int run_in_child(const std::function<int(int)> &body) {
    open_line_once();
    // Empties the stdio buffers before the fork, so that pending output is not printed by both
    // processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            _exit(90);
        int door_fd = async::port_fd(*term::port());
        // Puts a fresh socket under the descriptor number the open port already uses. The child
        // gets its own line without reopening the port, and hanging up there leaves the parent's
        // line intact.
        if (dup2(sv[0], door_fd) < 0)
            _exit(91);
        close(sv[0]);
        close(g_peer);
        g_peer = sv[1];
        fcntl(g_peer, F_SETFL, fcntl(g_peer, F_GETFL) | O_NONBLOCK);
        int rc = 1;
        try {
            reset_call();
            rc = body(g_peer);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "child: %s\n", e.what());
            rc = 92;
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by a signal reports 100 plus its number, so one ended by alarm (SIGALRM, 14
    // on Linux) gives 114, apart from the setup codes 90 to 92.
    return 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace termtest
