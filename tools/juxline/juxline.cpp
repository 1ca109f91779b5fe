// juxline: the line broker beside a BBS under an emulator, and its hand-over client.
//
//   juxline serve --control PATH --pty-dir DIR --nodes N [--listen [HOST:]PORT] [--raw]
//                 [--announce TEXT] [--serial NODE=DEVICE[@SPEED]]...
//   juxline handover [--control PATH] NODE -- COMMAND [ARG]...
#include "tools/juxline/broker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One text serves both cases: main prints it on standard output for --help, usage_error prints it
// on standard error after its message.
const char usage[] =
    "usage: juxline serve --control PATH --pty-dir DIR --nodes N [--listen [HOST:]PORT]\n"
    "                     [--raw] [--announce TEXT] [--serial NODE=DEVICE[@SPEED]]...\n"
    "       juxline handover [--control PATH] NODE -- COMMAND [ARG]...\n"
    "The control socket defaults to $JUXLINE_CONTROL.\n";

// Returns 2, so a caller can report and leave in one statement. The hand-over's own failures give
// 1.
int usage_error(const std::string &what) {
    std::fprintf(stderr, "juxline: %s\n%s", what.c_str(), usage);
    return 2;
}

// Takes plain digits alone, so a sign or a space fails. Nine digits at most keep atoi within int
// (999999999). Note that value is already overwritten when the range check fails: "1000" for 1 to
// 999 returns false and leaves 1000 behind.
bool parse_number(const std::string &text, int low, int high, int &value) {
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    value = std::atoi(text.c_str());
    return value >= low && value <= high;
}

// The B constants are termios codes and need not equal the rate they name, so a number from the
// command line must pass through here. 0 means that the rate is not in the list.
speed_t speed_constant(int bps) {
    switch (bps) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return 0;
    }
}

// The environment gives the default control path and --control overrides it. A repeated option
// replaces the earlier value, except --serial, which adds a line each time. Checks that depend on
// several options wait until the loop has seen them all.
int serve(int argc, char **argv) {
    juxline::BrokerOptions o;
    if (const char *c = std::getenv("JUXLINE_CONTROL"))
        o.control_path = c;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // With nothing left it returns false; no later branch matches the name either, and the
        // last else reports the option as incomplete.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--raw") {
            o.telnet = false;
        } else if (a == "--control" && value(v)) {
            o.control_path = v;
        } else if (a == "--pty-dir" && value(v)) {
            o.pty_dir = v;
        } else if (a == "--listen" && value(v)) {
            o.listen = v;
        } else if (a == "--announce" && value(v)) {
            o.announce = v;
        } else if (a == "--nodes" && value(v)) {
            if (!parse_number(v, 1, 999, o.nodes))
                return usage_error("--nodes takes 1 to 999");
        } else if (a == "--serial" && value(v)) {
            juxline::SerialLine s;
            // The first '=' splits node from device, so the device path may itself contain one.
            // "2=/dev/ttyS0@9600" gives node 2, device /dev/ttyS0 and speed B9600.
            std::size_t eq = v.find('=');
            if (eq == std::string::npos || !parse_number(v.substr(0, eq), 1, 999, s.node))
                return usage_error("--serial takes NODE=DEVICE[@SPEED]");
            s.device = v.substr(eq + 1);
            // Whatever follows the last '@' must be a speed: a device path that contains '@' is
            // refused unless a listed speed comes after it.
            std::size_t at = s.device.rfind('@');
            if (at != std::string::npos) {
                int bps = 0;
                // The range lets 14400 through, but speed_constant has no entry for it and the
                // second test refuses it.
                if (!parse_number(s.device.substr(at + 1), 1, 115200, bps) ||
                    speed_constant(bps) == 0)
                    return usage_error("unknown speed in --serial " + v);
                // What is stored is the termios constant, not bits per second.
                s.speed = static_cast<int>(speed_constant(bps));
                s.device.resize(at);
            }
            if (s.device.empty())
                return usage_error("--serial takes NODE=DEVICE[@SPEED]");
            o.serial.push_back(s);
        } else {
            return usage_error("unknown or incomplete option: " + a);
        }
    }
    if (o.control_path.empty())
        return usage_error("no control socket (--control or JUXLINE_CONTROL)");
    if (o.pty_dir.empty())
        return usage_error("no --pty-dir");
    // parse_number accepts no 0 for --nodes, so 0 here means that the option was not given.
    if (o.nodes == 0)
        return usage_error("no --nodes");
    if (o.listen.empty() && o.serial.empty())
        return usage_error("nothing to answer: --listen or --serial");
    // Checked after the loop because --nodes may come after --serial on the command line.
    for (const juxline::SerialLine &s : o.serial)
        if (s.node > o.nodes)
            return usage_error("--serial names node " + std::to_string(s.node) + " beyond --nodes");
    return juxline::run_broker(o);
}

// The order is fixed: --control, if given, comes first, then the node, then "--". What follows
// "--" goes to the command untouched, its own options included. The tests on i guarantee at least
// one word there, which run_handover relies on when it uses command[0].
int handover(int argc, char **argv) {
    std::string control;
    if (const char *c = std::getenv("JUXLINE_CONTROL"))
        control = c;
    int i = 0;
    if (i < argc && std::strcmp(argv[i], "--control") == 0) {
        if (i + 1 >= argc)
            return usage_error("--control needs a path");
        control = argv[i + 1];
        i += 2;
    }
    int node = 0;
    if (i >= argc || !parse_number(argv[i], 1, 999, node))
        return usage_error("handover needs a node number");
    ++i;
    if (i >= argc || std::strcmp(argv[i], "--") != 0)
        return usage_error("handover needs -- before the command");
    ++i;
    if (i >= argc)
        return usage_error("handover needs a command");
    if (control.empty())
        return usage_error("no control socket (--control or JUXLINE_CONTROL)");
    return juxline::run_handover(control, node, std::vector<std::string>(argv + i, argv + argc));
}

} // namespace

namespace juxline {

namespace {

// Shared with the signal handler, which can take no argument of ours. It is -1 until the fork.
pid_t child_pid = -1;

// The test matters: kill with -1 would signal every process it may reach, and with 0 the whole
// process group.
void forward_signal(int sig) {
    if (child_pid > 0)
        ::kill(child_pid, sig);
}

} // namespace

// Asks the broker for the line, starts the command with it, and stays as the parent until the
// command ends. The control socket must remain open for all that time, since its closing is what
// gives the line back.
int run_handover(const std::string &control_path, int node,
                 const std::vector<std::string> &command) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the memset has already put there.
    if (control_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "juxline: control socket path too long: %s\n", control_path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, control_path.c_str(), control_path.size());
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "juxline: no broker answers on %s: %s\n", control_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::string request = "handover " + std::to_string(node) + "\n";
    // MSG_NOSIGNAL turns a broker that has gone into an error to report, where SIGPIPE would end
    // the process silently.
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "juxline: the broker took no request: %s\n", std::strerror(errno));
        return 1;
    }
    char answer[256];
    struct iovec iov {
        // One byte is held back for the zero written at answer[got].
        answer, sizeof answer - 1
    };
    // Room for one descriptor, aligned because the control header is read in place.
    alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t got;
    do
        got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        std::fprintf(stderr, "juxline: the broker gave no answer\n");
        return 1;
    }
    answer[got] = '\0';
    if (char *nl = std::strchr(answer, '\n'))
        *nl = '\0';
    int line = -1;
    // line stays -1 when no descriptor came, which the test below treats as a failure even if the
    // text says ok.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int)))
            std::memcpy(&line, CMSG_DATA(c), sizeof(int));
    const bool telnet = std::strcmp(answer, "ok telnet") == 0;
    if ((!telnet && std::strcmp(answer, "ok fd") != 0) || line < 0) {
        // "error busy" is shown as "busy"; an answer of another form is shown whole.
        const char *why = std::strncmp(answer, "error ", 6) == 0 ? answer + 6 : answer;
        std::fprintf(stderr, "juxline: node %d: %s\n", node, why);
        if (line >= 0)
            ::close(line);
        return 1;
    }
    // The command inherits the connection, never the control socket: its end tells the
    // broker that the line is back, whichever way this process ends.
    const std::string value = std::string(telnet ? "telnet:" : "fd:") + std::to_string(line);
    // Without these handlers a signal would end this process and close the control socket while
    // the command still used the line. The signal is passed on instead, and this process keeps
    // waiting.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward_signal;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &sa, nullptr);
    child_pid = ::fork();
    if (child_pid < 0) {
        std::fprintf(stderr, "juxline: cannot start %s: %s\n", command[0].c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (child_pid == 0) {
        ::fcntl(line, F_SETFD, 0);
        ::setenv("JUXLINE", value.c_str(), 1);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        std::vector<char *> args;
        for (const std::string &a : command)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp failed. 127 is the shell's status for a command that cannot be
        // run.
        std::fprintf(stderr, "juxline: cannot run %s: %s\n", command[0].c_str(),
                     std::strerror(errno));
        ::_exit(127);
    }
    ::close(line);
    int status = 0;
    // No SA_RESTART was set, so a forwarded signal interrupts the wait; it has to resume, or the
    // line would go back too early.
    while (::waitpid(child_pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(sock);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A command ended by SIGTERM (15) gives 143.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

} // namespace juxline

// Each subcommand gets its arguments without the program name and its own name, so its index
// starts at 0.
int main(int argc, char **argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "handover") == 0)
        return handover(argc - 2, argv + 2);
    return usage_error(argc >= 2 ? std::string("unknown command: ") + argv[1] : "no command");
}
