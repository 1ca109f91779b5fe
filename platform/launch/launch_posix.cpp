// The program launcher on POSIX: fork, exec the interpreter with -c, watch, reap.
//
// Everything the child needs (argv, environment, /dev/null) is built before fork, so the
// child branch only makes async-signal-safe calls: setpgid, tcsetpgrp, dup2, close_range,
// sigaction, sigprocmask, execve, _exit. All signals are blocked across fork so that none
// of the door's handlers can run in the child before its dispositions are reset.
#include "platform/launch/launch.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char **environ;

namespace launch {
namespace {

std::string g_adapter_dir;

constexpr int tick_ms = 10;
constexpr int64_t kill_grace_ms = 5000;
constexpr int64_t drain_limit_ms = 30000;
constexpr int64_t drain_stall_ms = 500;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool is_executable_file(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

// COMSPEC when set and not empty, else /bin/sh. A bare name is looked up on PATH here,
// in the parent, because the child may not search (execvp allocates).
std::string interpreter_path() {
    const char *comspec = std::getenv("COMSPEC");
    if (comspec == nullptr || *comspec == '\0')
        return "/bin/sh";
    std::string name = comspec;
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        start = end + 1;
    }
    return name; // execve fails in the child: 127, reported as -1
}

// The door's environment with the adapter directory first on PATH.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    std::string old_path;
    bool had_path = false;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            if (!had_path)
                old_path = *e + 5;
            had_path = true;
            continue;
        }
        env.emplace_back(*e);
    }
    if (g_adapter_dir.empty()) {
        if (had_path)
            env.push_back("PATH=" + old_path);
    } else {
        env.push_back("PATH=" + g_adapter_dir + ":" +
                      (had_path && !old_path.empty()
                           ? old_path
                           : std::string("/usr/local/bin:/usr/bin:/bin")));
    }
    return env;
}

// Clears O_NONBLOCK on a descriptor the child inherits (the line is serviced
// non-blocking, and transfer drivers expect blocking standard input and output);
// returns the flags to put back, -1 when nothing is to be restored.
int make_blocking(int fd) {
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0)
        return -1;
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

void restore_flags(int fd, int flags) {
    if (fd >= 0 && flags >= 0)
        fcntl(fd, F_SETFL, flags);
}

void close_from(int lowest) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0)
        return;
#endif
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd < 0 || max_fd > 65536)
        max_fd = 65536;
    for (int fd = lowest; fd < max_fd; ++fd)
        close(fd);
}

[[noreturn]] void child_branch(const char *interpreter, char *const argv[], char *const envp[],
                               int io_fd, int err_fd, int null_fd, bool take_terminal) {
    setpgid(0, 0);
    // SIGTTOU is still blocked here, so a background group may take the terminal.
    if (take_terminal)
        tcsetpgrp(io_fd, getpid());
    int in_out = fcntl(io_fd >= 0 ? io_fd : null_fd, F_DUPFD, 3);
    int err = fcntl(err_fd >= 0 ? err_fd : null_fd, F_DUPFD, 3);
    if (in_out < 0 || err < 0)
        _exit(127);
    if (dup2(in_out, 0) < 0 || dup2(in_out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    close_from(3);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(interpreter, argv, envp);
    _exit(127);
}

// True when fd is the controlling terminal and the door's group is in its foreground:
// the child's group must then become the foreground one, or reading it would stop it.
bool owns_foreground(int fd) {
    if (fd < 0 || !isatty(fd))
        return false;
    pid_t fg = tcgetpgrp(fd);
    return fg > 0 && fg == getpgrp();
}

void take_terminal_back(int fd) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetpgrp(fd, getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Bytes the child wrote to the line that the kernel has not sent yet (0 when unknown).
int unsent_bytes(int fd) {
    int queued = 0;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        return 0;
    if (S_ISCHR(st.st_mode) && isatty(fd)) {
        if (ioctl(fd, TIOCOUTQ, &queued) != 0)
            return 0;
    } else if (S_ISSOCK(st.st_mode)) {
        if (ioctl(fd, SIOCOUTQ, &queued) != 0)
            return 0;
    }
    return queued;
}

// Waits until the kernel has sent what the child wrote to fd, so that the door's purge of
// the line when it takes it back cannot cut a child's last bytes on a slow serial line;
// gives up once the queue has not shrunk for a while (nobody is reading the other end).
void wait_for_line_output(int fd, const std::function<bool()> &keep_going, const WaitHook &wait) {
    const int64_t start_ms = monotonic_ms();
    int64_t progress_ms = start_ms;
    int queued = unsent_bytes(fd);
    while (queued > 0) {
        const int64_t now_ms = monotonic_ms();
        if (now_ms - progress_ms >= drain_stall_ms || now_ms - start_ms >= drain_limit_ms)
            return;
        if (keep_going && !keep_going())
            return;
        if (wait)
            wait(-1, tick_ms);
        else
            poll(nullptr, 0, tick_ms);
        const int left = unsent_bytes(fd);
        if (left < queued)
            progress_ms = monotonic_ms();
        queued = left;
    }
}

// The read end of the child's standard-error pipe, cut into lines for the caller's sink.
class ErrorReader {
  public:
    ErrorReader(int fd, const ErrorLines *sink) : fd_(fd), sink_(sink) {}
    ~ErrorReader() {
        if (fd_ >= 0)
            close(fd_);
    }
    ErrorReader(const ErrorReader &) = delete;
    ErrorReader &operator=(const ErrorReader &) = delete;

    int fd() const { return fd_; }
    // Takes what the pipe has now, without blocking.
    void drain() {
        char buf[4096];
        while (fd_ >= 0) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                take(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0) {
                close(fd_); // every write end has gone
                fd_ = -1;
            }
            return;
        }
    }
    // After the child: what is there at once, and the unfinished last line.
    void finish() {
        drain();
        if (!line_.empty() && sink_ && *sink_)
            (*sink_)(line_);
        line_.clear();
    }

  private:
    void take(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                hand_over();
                continue;
            }
            line_ += p[i];
            if (line_.size() >= err_line_bytes)
                hand_over();
        }
    }
    void hand_over() {
        if (sink_ && *sink_)
            (*sink_)(line_);
        line_.clear();
    }

    int fd_;
    const ErrorLines *sink_;
    std::string line_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool child_has_ended(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        return poll(&pfd, 1, 0) > 0;
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Waits one tick for the child to end; true when it has ended (not yet reaped). The
// child's standard error (err, when read here) is taken as it comes.
bool child_ended_within_tick(pid_t pid, int pidfd, const WaitHook &wait, ErrorReader *err) {
    if (wait) {
        // The hook may return early and often (each time it has moved bytes).
        const int64_t tick_end_ms = monotonic_ms() + tick_ms;
        for (;;) {
            const int64_t left_ms = tick_end_ms - monotonic_ms();
            wait(pidfd, left_ms > 0 ? static_cast<int>(left_ms) : 0);
            if (err)
                err->drain();
            if (child_has_ended(pid, pidfd))
                return true;
            if (monotonic_ms() >= tick_end_ms)
                return false;
        }
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd >= 0)
        fds[n++] = pollfd{pidfd, POLLIN, 0};
    const int err_at = err && err->fd() >= 0 ? static_cast<int>(n) : -1;
    if (err_at >= 0)
        fds[n++] = pollfd{err->fd(), POLLIN, 0};
    if (pidfd < 0) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
    }
    const int r = poll(n > 0 ? fds : nullptr, n, tick_ms);
    if (err_at >= 0 && r > 0 && fds[err_at].revents != 0)
        err->drain();
    if (pidfd >= 0)
        return r > 0 && fds[0].revents != 0;
    return child_has_ended(pid, pidfd);
}

} // namespace

void set_adapter_dir(const std::string &dir) {
    g_adapter_dir = dir;
}
const std::string &adapter_dir() {
    return g_adapter_dir;
}

std::string default_adapter_dir() {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return std::string();
    std::string exe(buf.data(), static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    // Built in one expression: assigning "/" afterwards trips GCC 12's -Wrestrict.
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : exe.substr(0, slash);
    std::string in_tree = dir + "/libexec/juxdoor";
    if (access(in_tree.c_str(), F_OK) == 0)
        return in_tree;
    return dir + "/../libexec/juxdoor";
}

int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going) {
    return run(command_line, io_fd, err_fd, keep_going, WaitHook());
}

namespace {

int run_child(const std::string &command_line, int io_fd, int err_fd, ErrorReader *err,
              const std::function<bool()> &keep_going, const WaitHook &wait) {
    const std::string interpreter = interpreter_path();
    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = interpreter, arg1 = "-c", arg2 = command_line;
    char *argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 && (io_fd < 0 || err_fd < 0)) {
        if (err != nullptr)
            close(err_fd);
        return -1;
    }
    const int io_flags = make_blocking(io_fd);
    const int err_flags = err_fd != io_fd && err == nullptr ? make_blocking(err_fd) : -1;
    const bool hand_terminal = owns_foreground(io_fd);

    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t pid = fork();
    if (pid == 0)
        child_branch(interpreter.c_str(), argv, envp.data(), io_fd, err_fd, null_fd, hand_terminal);
    if (pid > 0)
        setpgid(pid, pid); // also here, so the watchdog never misses the group
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (err != nullptr)
        close(err_fd); // the child has its copy: the pipe ends with the child's

    int result = -1;
    if (pid > 0) {
        int pidfd = open_pidfd(pid);
        bool term_sent = false, kill_sent = false;
        int64_t term_at_ms = 0;
        for (;;) {
            if (child_ended_within_tick(pid, pidfd, wait, err))
                break;
            if (!term_sent && keep_going && !keep_going()) {
                kill(-pid, SIGTERM);
                term_sent = true;
                term_at_ms = monotonic_ms();
            } else if (term_sent && !kill_sent && monotonic_ms() - term_at_ms >= kill_grace_ms) {
                kill(-pid, SIGKILL);
                kill_sent = true;
            }
        }
        // The ended child is still a zombie here, so its group id cannot have been
        // reused: whatever it left running after a watchdog end goes with it.
        if (term_sent)
            kill(-pid, SIGKILL);
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (pidfd >= 0)
            close(pidfd);
        if (hand_terminal)
            take_terminal_back(io_fd);
        if (!term_sent)
            wait_for_line_output(io_fd, keep_going, wait);
        if (r == pid && !term_sent && WIFEXITED(status)) {
            int code = WEXITSTATUS(status);
            result = (code == 126 || code == 127) ? -1 : code;
        }
    }
    restore_flags(io_fd, io_flags);
    if (err == nullptr)
        restore_flags(err_fd, err_flags);
    if (null_fd >= 0)
        close(null_fd);
    return result;
}

} // namespace

int run(const std::string &command_line, int io_fd, int err_fd,
        const std::function<bool()> &keep_going, const WaitHook &wait) {
    return run_child(command_line, io_fd, err_fd, nullptr, keep_going, wait);
}

int run(const std::string &command_line, int io_fd, const ErrorLines &on_stderr,
        const std::function<bool()> &keep_going, const WaitHook &wait) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    ErrorReader err(p[0], &on_stderr);
    const int code = run_child(command_line, io_fd, p[1], &err, keep_going, wait);
    err.finish();
    return code;
}

} // namespace launch
