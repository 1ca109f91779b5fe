// The door's signal rules (see line.h). The handlers only set flags; the door acts on
// them at its next carrier test or idle pass. SA_RESTART keeps other blocking calls
// (file reads, waitpid) from failing with EINTR; poll() returns early all the same, so a
// signal cuts an idle pass short.
#include "platform/async/line.h"

#include <csignal>
#include <signal.h>

namespace async {

namespace {
volatile std::sig_atomic_t g_hangup = 0;
volatile std::sig_atomic_t g_terminate = 0;

extern "C" void on_hangup(int) {
    g_hangup = 1;
}
extern "C" void on_terminate(int) {
    g_terminate = 1;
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

} // namespace async
