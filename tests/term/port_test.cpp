// The door's port layer over the kit: comport.dat, the settings text, the COM<n> locked
// rate, the early ends, reopening from the node's values and SIGTERM through the exit path.
// Each case runs in a child process, as the door would: the early ends end the process.
#include "door/base/door.h"
#include "door/term/port.h"
#include "platform/async/line.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct HostDir {
    std::string path;
    HostDir() {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/juxport.XXXXXX";
        char *tmpl = tmpl_path.data();
        path = mkdtemp(tmpl);
    }
    ~HostDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(*this / name, std::ios::binary) << bytes;
    }
    bool exists(const std::string &name) const { return std::filesystem::exists(*this / name); }
};

// Eight entries, COM k+1 = base 1000+k, IRQ mask 10+k, vector 20+k, each field ended by a
// zero byte within its width.
std::string comport_dat() {
    std::string bytes(96, '\0');
    for (int k = 0; k < 8; ++k) {
        const std::string base = std::to_string(1000 + k), irq = std::to_string(10 + k),
                          vec = std::to_string(20 + k);
        bytes.replace(12 * k, base.size(), base);
        bytes.replace(12 * k + 6, irq.size(), irq);
        bytes.replace(12 * k + 9, vec.size(), vec);
    }
    return bytes;
}

struct Outcome {
    bool returned = false; // the body ran to its end (no early end)
    int exit_code = -1;
    std::string err;
};

// Runs body in a child whose standard error is captured.
Outcome in_door(const std::function<void()> &body) {
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        body();
        std::fflush(nullptr);
        _exit(42);
    }
    close(pipefd[1]);
    Outcome o;
    char buf[512];
    for (ssize_t r; (r = read(pipefd[0], buf, sizeof buf)) > 0;)
        o.err.append(buf, static_cast<std::size_t>(r));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.returned = o.exit_code == 42;
    return o;
}

// What the kit was handed, one line on standard error.
void report_request() {
    const async::PortRequest &r = async::port_request(*term::port());
    std::fprintf(stderr, "settings=%s com=%d base=%u irq=%u vec=%u rate=%d\n", r.settings.c_str(),
                 r.com_index, r.base_address, r.irq_mask, r.int_vector,
                 static_cast<int>(term::locked_rate()));
}

void door_settings(const HostDir &host, int16_t port_number, int16_t port_speed) {
    base::Settings &s = base::settings();
    s.host_dir = s.text_dir = s.header_dir = host.path;
    s.node_number = 1;
    s.port_number = port_number;
    s.port_speed = port_speed;
}

TEST(PortTest, OpenTakesTheEntrySpeedAndLockedRateOrEndsEarly) {
    const std::string long_rate = std::string(27, '0') + "2400" + "9"; // 29 read: "...024"
    struct Case {
        const char *what;
        int16_t port_number; // as the command line sets it: /P n gives n - 1
        int16_t port_speed;
        const char *com_name;
        const char *com_value; // nullptr: not in the environment
        const char *line;
        bool comport;
        bool opens;
        std::string says;
    } cases[] = {
        {"/P 2 /B 19200", 1, 19200, "COM2", nullptr, "none", true, true,
         "settings=19200N81 com=1 base=1001 irq=11 vec=21 rate=0"},
        {"/P 2 /B 38400", 1, -27136, "COM2", nullptr, "none", true, false,
         "speed refused: speed -27136 refused (settings \"-27136N81\""},
        {"/P 2 /B 38400 COM2=38400", 1, -27136, "COM2", "38400", "none", true, true,
         "settings=38400N81 com=1 base=1001 irq=11 vec=21 rate=38400"},
        {"no /B", 0, 0, "COM1", nullptr, "none", true, false, "speed refused"},
        {"no /B COM1=9600", 0, 0, "COM1", "9600", "none", true, true,
         "settings=9600N81 com=0 base=1000 irq=10 vec=20 rate=9600"},
        {"COM2 not a number", 1, 2400, "COM2", "fast", "none", true, true,
         "settings=2400N81 com=1 base=1001 irq=11 vec=21 rate=0"},
        {"COM2 of 32 characters", 1, 2400, "COM2", long_rate.c_str(), "none", true, true,
         "settings=24N81 com=1"},
        {"COM2 beyond 32 bits", 1, 2400, "COM2", "4294969696", "none", true, false,
         "speed refused"},
        {"/P 8", 7, 2400, "COM8", nullptr, "none", true, true, "com=7 base=1007 irq=17 vec=27"},
        {"/P 9", 8, 2400, "COM9", nullptr, "none", true, false, "port number out of range"},
        {"/P 0", -1, 2400, "COM0", nullptr, "none", true, false, "port number out of range"},
        {"no comport.dat", 1, 2400, "COM2", nullptr, "none", false, false, "no comport.dat"},
        {"no such line", 1, 2400, "COM2", nullptr, "/nonexistent/tty", true, false,
         "line cannot be opened: COM2: cannot open line /nonexistent/tty"},
    };
    for (const Case &c : cases) {
        HostDir host;
        if (c.comport)
            host.write("comport.dat", comport_dat());
        host.write("LOCK1.PRG", "");
        const Outcome o = in_door([&] {
            door_settings(host, c.port_number, c.port_speed);
            setenv("JUXLINE", c.line, 1);
            if (c.com_value != nullptr)
                setenv(c.com_name, c.com_value, 1);
            else
                unsetenv(c.com_name);
            term::open_port();
            report_request();
        });
        EXPECT_EQ(o.returned, c.opens) << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        if (!c.opens) {
            EXPECT_EQ(o.exit_code, 0) << c.what;
            EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.what << ": one line: " << o.err;
            EXPECT_TRUE(host.exists("LOCK1.PRG")) << c.what << ": the exit path was taken";
        }
    }
}

TEST(PortTest, FieldsAreReadWithinTheirWidthAndAShortFileKeepsEarlierBytes) {
    HostDir host;
    // Record 1 with every field filling its width: no terminator to stop at.
    std::string bytes = comport_dat();
    bytes.replace(12, 12, "000760008011");
    host.write("comport.dat", bytes);
    const Outcome o = in_door([&] {
        door_settings(host, 1, 2400);
        setenv("JUXLINE", "none", 1);
        unsetenv("COM2");
        term::open_port();
        report_request();
        // A file of record 0 alone: record 0 is read anew, record 1 keeps what the first
        // reading gave.
        host.write("comport.dat", std::string("2000\0\0"
                                              "30\0"
                                              "40\0",
                                              12));
        base::settings().port_number = 0;
        term::release_port();
        term::reopen_port();
        report_request();
        base::settings().port_number = 1;
        term::release_port();
        term::reopen_port();
        report_request();
    });
    ASSERT_TRUE(o.returned) << o.err;
    EXPECT_EQ(o.err, "settings=2400N81 com=1 base=760 irq=8 vec=11 rate=0\n"
                     "settings=2400N81 com=0 base=2000 irq=30 vec=40 rate=0\n"
                     "settings=2400N81 com=1 base=760 irq=8 vec=11 rate=0\n");
}

TEST(PortTest, ReopenUsesTheNodeValuesAndKeepsTheLockedRate) {
    HostDir host;
    host.write("comport.dat", comport_dat());
    host.write("LOCK1.PRG", "");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    const Outcome o = in_door([&] {
        door_settings(host, 1, 19200);
        setenv("JUXLINE", slave.c_str(), 1);
        unsetenv("COM1");
        unsetenv("COM2");
        term::open_port();
        report_request();
        const int fd = async::port_fd(*term::port());
        // The node record says COM1 at 2400.
        base::settings().port_number = 0;
        base::settings().port_speed = 2400;
        term::release_port();
        term::reopen_port();
        report_request();
        setenv("COM1", "57600", 1);
        term::release_port();
        term::reopen_port();
        report_request();
        unsetenv("COM1"); // not found again: the rate stays
        term::release_port();
        term::reopen_port();
        report_request();
        std::fprintf(stderr, "same line=%d carrier=%d\n", async::port_fd(*term::port()) == fd,
                     term::carrier_present());
        base::settings().port_number = 9;
        term::release_port();
        term::reopen_port(); // ends the door
    });
    EXPECT_FALSE(o.returned);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.err, "settings=19200N81 com=1 base=1001 irq=11 vec=21 rate=0\n"
                     "settings=2400N81 com=0 base=1000 irq=10 vec=20 rate=0\n"
                     "settings=57600N81 com=0 base=1000 irq=10 vec=20 rate=57600\n"
                     "settings=57600N81 com=0 base=1000 irq=10 vec=20 rate=57600\n"
                     "same line=1 carrier=1\n"
                     "juxdoor: reopening the port: port number out of range: COM10 (1 to 8)\n");
    EXPECT_TRUE(host.exists("LOCK1.PRG"));
    close(master);
}

TEST(PortTest, CallerPresentIsCarrierOrLocalMode) {
    HostDir host;
    host.write("comport.dat", comport_dat());
    const Outcome o = in_door([&] {
        door_settings(host, 0, 2400);
        setenv("JUXLINE", "none", 1);
        term::open_port();
        base::settings().local_mode = 0;
        const bool remote = term::caller_present();
        base::settings().local_mode = 1;
        std::fprintf(stderr, "%d %d %d\n", remote, term::caller_present(), term::carrier_present());
    });
    ASSERT_TRUE(o.returned) << o.err;
    EXPECT_EQ(o.err, "0 1 0\n");
}

TEST(PortTest, SigtermEndsTheCallThroughTheExitPath) {
    // Where the door notices it: the carrier test and the idle pass.
    const std::pair<const char *, void (*)()> noticers[] = {
        {"carrier_present", [] { term::carrier_present(); }},
        {"idle", [] { term::idle(); }},
    };
    for (const auto &[what, notice] : noticers) {
        HostDir host;
        host.write("comport.dat", comport_dat());
        host.write("LOCK1.PRG", "");
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        const std::string slave = ptsname(master);
        const int bbs_fd = open(slave.c_str(), O_RDWR | O_NOCTTY); // the BBS's hold on it
        ASSERT_GE(bbs_fd, 0);
        // notice is copied in: clang 14 cannot capture a structured binding.
        const Outcome o = in_door([&, notice = notice] {
            door_settings(host, 0, 2400);
            setenv("JUXLINE", slave.c_str(), 1);
            term::open_port();
            raise(SIGTERM);
            notice();
        });
        EXPECT_FALSE(o.returned) << what;
        EXPECT_EQ(o.exit_code, 0) << what;
        EXPECT_FALSE(host.exists("LOCK1.PRG")) << what;
        // close_port ran on the way out: the line is back in the mode it was found in.
        struct termios t {};
        ASSERT_EQ(tcgetattr(bbs_fd, &t), 0);
        EXPECT_NE(t.c_lflag & ICANON, 0u) << what;
        close(bbs_fd);
        close(master);
    }
}

} // namespace
