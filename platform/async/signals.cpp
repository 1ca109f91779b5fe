// The door's signal rules (see line.h). The handlers only set flags and write one byte
// to a pipe; the door acts on the flags at its next carrier test or idle pass. SA_RESTART
// keeps other blocking calls (file reads, waitpid) from failing with EINTR. An idle wait
// may block for minutes, so a signal that arrives just before it enters poll() must still
// end it: the pipe's read end is among the descriptors every idle wait polls.
#include "platform/async/line.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace async {

namespace {
volatile std::sig_atomic_t g_hangup = 0;
volatile std::sig_atomic_t g_terminate = 0;
int g_wake[2] = {-1, -1};

void wake_waiter() {
    const int saved = errno;
    if (g_wake[1] >= 0) {
        const char b = 1;
        const ssize_t r = write(g_wake[1], &b, 1); // full pipe: a wake is pending anyway
        (void)r;
    }
    errno = saved;
}

extern "C" void on_hangup(int) {
    g_hangup = 1;
    wake_waiter();
}
extern "C" void on_terminate(int) {
    g_terminate = 1;
    wake_waiter();
}

void take(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}
} // namespace

void install_signal_rules() {
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wake[0] = g_wake[1] = -1; // no pipe: a wait then sees a signal at its time limit
    take(SIGPIPE, SIG_IGN);
    take(SIGHUP, on_hangup);
    take(SIGTERM, on_terminate);
}

bool terminate_requested() {
    return g_terminate != 0;
}
bool hangup_signalled() {
    return g_hangup != 0;
}

int signal_wake_fd() {
    return g_wake[0];
}

void clear_signal_wake() {
    char buf[64];
    while (g_wake[0] >= 0 && read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

} // namespace async
