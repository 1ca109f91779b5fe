// The caller's ZMODEM receiver for the end-to-end tests: lrzsz's rz behind a relay.
//
//   zmodem_caller [rz arguments...]
//
// Standard input and output are the caller's side of the line. rz runs on a socketpair;
// every byte is relayed unchanged both ways. One thing is added, as a caller's terminal
// program would: lrzsz's sz writes its closing "OO" and at once flushes its terminal, so
// on a pty those two bytes are sometimes lost, and rz then waits ten seconds for them,
// reading (and answering) whatever the door writes meanwhile. Once rz has sent its ZFIN
// header and no 'O' has come back within 300 ms, the relay hands rz the "OO" itself.
// Exit status: rz's (128 + n when a signal n ended it).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 125;
    std::vector<char *> args;
    std::string rz = "rz";
    args.push_back(rz.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t child = fork();
    if (child < 0)
        return 125;
    if (child == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        close(sv[0]);
        close(sv[1]);
        signal(SIGPIPE, SIG_DFL);
        execvp("rz", args.data());
        _exit(127);
    }
    close(sv[1]);
    const int rz_fd = sv[0];

    const std::string zfin = "\x18"
                             "B08"; // a hex ZFIN header, as rz sends it
    std::string rz_tail;            // the last bytes from rz, for matches across reads
    int64_t zfin_at_ms = -1;        // rz's last ZFIN with no 'O' seen since
    char buf[8192];
    bool line_open = true;
    for (;;) {
        pollfd fds[2] = {{line_open ? 0 : -1, POLLIN, 0}, {rz_fd, POLLIN, 0}};
        int r = poll(fds, 2, 50);
        if (r < 0 && errno != EINTR)
            break;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(rz_fd, buf, sizeof buf);
            if (n <= 0)
                break; // rz has ended
            if (!write_all(1, buf, static_cast<std::size_t>(n)))
                break;
            rz_tail.append(buf, static_cast<std::size_t>(n));
            if (rz_tail.find(zfin) != std::string::npos) {
                zfin_at_ms = now_ms();
                rz_tail.clear();
            } else if (rz_tail.size() > zfin.size()) {
                rz_tail.erase(0, rz_tail.size() - zfin.size());
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                shutdown(rz_fd, SHUT_WR); // the line is gone: rz sees its end of input
                line_open = false;
            } else {
                if (std::string(buf, static_cast<std::size_t>(n)).find('O') != std::string::npos)
                    zfin_at_ms = -1;
                if (!write_all(rz_fd, buf, static_cast<std::size_t>(n)))
                    break;
            }
        }
        if (zfin_at_ms >= 0 && now_ms() - zfin_at_ms >= 300) {
            write_all(rz_fd, "OO", 2);
            zfin_at_ms = -1;
        }
    }
    close(rz_fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}
