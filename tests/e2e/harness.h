// End-to-end harness: a temporary host directory built from the door's own record types,
// and the real juxdoor started in it with the caller's line on a pty, a socketpair or stdio.
//
// HostFixture
//   Creates a fresh directory tree under $TMPDIR (or /tmp):
//     <root>/host   VANTOR: sysinfo.qbs, msgboard.qbs, comport.dat, key.def, protocol.cfg,
//                   LOCK<n>.PRG, and (by default) the message base too (TXT = HDR = host)
//     <root>/text, <root>/hdr   only with Layout::separate: TXT and HDR apart from VANTOR
//     <root>/node   the door's current directory: out<n>.qbs, user<n>.qbs
//   Every writer replaces the whole file (or the one record it names). The tree is removed
//   by the destructor unless the environment variable JUX_KEEP_TMP is set (its path is then
//   printed on stderr).
//
// Door
//   Starts <JUX_BUILD_DIR>/juxdoor (or another program) in the node directory, with a clean
//   environment: PATH, HOME, TERM, the sanitizer options when set, VANTOR/TXT/HDR of the
//   fixture, JUXLINE for the chosen line, then the test's own entries in the order given.
//   The caller's side of the line, the sysop's terminal (when asked for) and the door's
//   standard output and error are read continuously by a background thread, so the door
//   never blocks on a full pty; the test reads what arrived from the buffers.
//   Times are in milliseconds; every wait fails with what was received so far.
//   The destructor kills a door still running (SIGKILL) and reaps it. The test process
//   ignores SIGPIPE from the first Door on, so typing on a closed line only fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "door/hostdata/records.h"

namespace e2e {

// ---- the call clock, as the host writes it ---------------------------------------------

// The call-clock value of a local time: day (Monday 1 .. Sunday 7) * 8,640,000 + hundredths
// of the day.
int32_t call_clock_of(const std::tm &local, int hundredths = 0);
// The call clock now (the system's local time).
int32_t call_clock_now();
// now + minutes on the call clock, wrapped into one week as the host would write it.
int32_t call_clock_in_minutes(int minutes);

// ---- fixture content -------------------------------------------------------------------

struct Conference {
    std::string name;
    uint16_t write_level = 0;
    uint16_t write_flags = 0;
    uint16_t kind = 0;
};

struct Message {
    std::string from = "SYSOP";
    std::string to = "ALL";
    std::string subject = "Hello";
    std::string extra;
    uint8_t flag_byte1 = 0;
    uint8_t flag_byte2 = 0;
    uint16_t conference = 0; // 0: the number of the conference it is written into
    uint16_t id_a = 0, id_b = 0, id_c = 0;
    std::string text = "Hello there.\r\n";
};

struct ConferenceEntry {
    uint16_t number;
    uint16_t last_read = 0;
};

struct User {
    std::string name = "TEST CALLER";
    bool colour = true; // display_flags bit 0
    uint16_t high_ascii = 1;
    int16_t screen_lines = 25;
    uint8_t clear_method = 1; // 1 ANSI, 2 form feed, other: blank lines
    uint16_t protocol_number = 1;
    uint16_t security_level = 10;
    uint16_t access_flags = 0;
    uint16_t carried_word = 0;
    std::vector<ConferenceEntry> conferences;
};

struct Node {
    int16_t port_speed = 2400;
    int16_t port_number = 0;   // 0-based: COM1
    int32_t call_deadline = 0; // 0: call_clock_in_minutes(60) at write time
    uint16_t local_mode = 0;
    uint16_t carried_word = 0;
};

// The records the fixture writes, for tests that want to set other bytes themselves.
hostdata::UserRecord make_user_record(const User &u);
hostdata::NodeRecord make_node_record(const Node &n);
hostdata::ConferenceRecord make_conference_record(const Conference &c);
hostdata::MessageHeader make_message_header(const Message &m, uint16_t conference,
                                            uint32_t text_offset);
// A protocol.cfg record: name, program, argument template, the two rates.
hostdata::ProtocolRecord make_protocol(const std::string &name, const std::string &program,
                                       const std::string &arguments, int16_t rate_2400 = 240,
                                       int16_t rate_9600 = 960);

class HostFixture {
  public:
    enum class Layout { together, separate };
    explicit HostFixture(Layout layout = Layout::together, int node = 1);
    ~HostFixture();
    HostFixture(const HostFixture &) = delete;
    HostFixture &operator=(const HostFixture &) = delete;

    int node() const { return node_; }
    const std::string &root() const { return root_; }
    const std::string &host_dir() const { return host_dir_; }
    const std::string &text_dir() const { return text_dir_; }
    const std::string &header_dir() const { return header_dir_; }
    const std::string &node_dir() const { return node_dir_; }
    std::string host_path(const std::string &name) const;
    std::string node_path(const std::string &name) const;
    std::string lock_path() const; // <host>/LOCK<node>.PRG

    // Everything a call needs up to the main menu: sysinfo.qbs, comport.dat, key.def
    // (every byte allowed), LOCK<n>.PRG, out<n>.qbs from `node`, user<n>.qbs from `user`,
    // and an empty msgboard.qbs when none is there yet.
    void standard(const User &user = User{}, const Node &node = Node{});

    void write_sysinfo();
    // Eight records; entry k gets base 1016 - 256 * (k % 2), IRQ 4/3, vector 12/11.
    void write_comport();
    // 256 bytes, every entry 1 unless `table` is given (a shorter table writes a shorter file).
    void write_key_def();
    void write_key_def(const std::vector<uint8_t> &table);
    void write_lock();
    // Conference `number` (from 1) at (number - 1) * 220; a gap is filled with zero records.
    void add_conference(uint16_t number, const Conference &c);
    // hdr<n>.sys (base header: high_msg = count, low_msg = 1, or 0 and 0 when empty) and
    // txt<n>.sys with the texts back to back.
    void write_messages(uint16_t conference, const std::vector<Message> &messages);
    void write_user(const User &u);
    void write_user(const hostdata::UserRecord &r);
    void write_node(const Node &n);
    void write_node(const hostdata::NodeRecord &r);
    // protocol.cfg: the records in order (record 1 first).
    void write_protocols(const std::vector<hostdata::ProtocolRecord> &records);

    // Raw file helpers (any path).
    static void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
    static void write_file(const std::string &path, const std::string &bytes);
    static std::vector<uint8_t> read_file(const std::string &path);
    static bool exists(const std::string &path);
    static void remove_file(const std::string &path);
    // Bare names of the entries of a directory, sorted.
    static std::vector<std::string> list_dir(const std::string &dir);

  private:
    int node_;
    std::string root_, host_dir_, text_dir_, header_dir_, node_dir_;
};

// ---- the door ---------------------------------------------------------------------------

enum class Line {
    pty,    // JUXLINE = the slave's path; the test holds the master
    socket, // JUXLINE = fd:N, one end of a socketpair
    stdio,  // JUXLINE = stdio; a pty slave is the door's standard input and output
    none,   // JUXLINE = none
    unset,  // no JUXLINE at all (the door picks /dev/ttyS<n-1>)
};

struct DoorOptions {
    Line line = Line::pty;
    std::vector<std::string> args = {"/N", "1", "/P", "1", "/B", "2400"};
    bool host_env = true;              // VANTOR, TXT, HDR of the fixture
    std::vector<std::string> omit_env; // names left out of the defaults ("VANTOR", ...)
    std::vector<std::string> env;      // "NAME=value", appended in this order
    bool sysop_terminal = false;       // a pty as standard input and output (80 x 25)
    // With Line::pty: the caller's slave is also the door's standard input and output, as
    // when a BBS hands its caller's tty over both ways (the door must then run headless).
    bool line_on_stdio = false;
    std::string program;              // default: <JUX_BUILD_DIR>/juxdoor
    std::vector<std::string> wrapper; // put before the program (e.g. strace ...)
    std::string cwd;                  // default: the fixture's node directory
};

// Exit status of a process: the code 0-255, or -(128 + signal) when a signal ended it,
// or no_exit when it did not end within the wait.
constexpr int no_exit = -1;

class OutsideProgram;

class Door {
  public:
    Door(const HostFixture &fx, const DoorOptions &opt = DoorOptions{});
    ~Door();
    Door(const Door &) = delete;
    Door &operator=(const Door &) = delete;

    pid_t pid() const { return pid_; }

    // The caller's side.
    std::string received(); // every byte received so far
    std::size_t received_size();
    std::string received_since(std::size_t mark);
    // Waits until `text` occurs in what was received at or after `from`.
    ::testing::AssertionResult wait_for(const std::string &text, int timeout_ms = 20000,
                                        std::size_t from = 0);
    // Waits until nothing more arrives for quiet_ms (or the door ended).
    void settle(int quiet_ms = 300, int timeout_ms = 20000);
    void type(const std::string &keys);
    // Closes the caller's end of the line: the carrier drops.
    void drop_carrier();
    bool carrier_dropped() const { return caller_fd_ < 0; }
    int caller_fd() const { return caller_fd_; }

    // The sysop's terminal (DoorOptions::sysop_terminal): its UTF-8 output, and keys.
    std::string local_output();
    std::size_t local_size();
    // Waits until `text` occurs in the terminal's output at or after byte `from`.
    ::testing::AssertionResult wait_local(const std::string &text, int timeout_ms = 20000,
                                          std::size_t from = 0);
    void type_local(const std::string &keys);

    // The door's standard output and standard error (without a sysop terminal).
    std::string stdout_text();
    std::string stderr_text();

    void send_signal(int sig);
    // SIGSTOP, and waits until the door has stopped; SIGCONT. Keys typed meanwhile on
    // both sides are waiting together when it goes on.
    ::testing::AssertionResult stop(int timeout_ms = 10000);
    void resume();
    // While stopped: waits until the door's ends of the caller's pty and of the sysop's
    // terminal hold at least these many unread bytes (what was typed has gone through).
    ::testing::AssertionResult wait_pending(std::size_t caller_bytes, std::size_t local_bytes,
                                            int timeout_ms = 10000);
    // Exit status as above; kills nothing.
    int wait_exit(int timeout_ms = 30000);
    bool running();

    // Runs argv with its standard input and output on the caller's side of the line, its
    // standard error into `stderr_out` (when given), in `cwd` (default: the fixture root).
    // While it runs the harness does not read the caller's side. Exit status as above;
    // a program still running after timeout_ms is killed and gives no_exit.
    int run_on_line(const std::vector<std::string> &argv, const std::string &cwd = "",
                    int timeout_ms = 120000, std::string *stderr_out = nullptr);
    // The same, started in the background; the harness stops reading the caller's side
    // until the program has been waited for.
    std::unique_ptr<OutsideProgram> start_on_line(const std::vector<std::string> &argv,
                                                  const std::string &cwd = "");

  private:
    friend class OutsideProgram;
    struct Stream {
        int fd = -1;
        std::string data;
    };
    void reader_loop();
    void wake();
    void pause_caller(bool paused);
    ::testing::AssertionResult wait_in(Stream Door::*which, const std::string &text, int timeout_ms,
                                       std::size_t from, const char *what);

    const HostFixture &fx_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    int caller_fd_ = -1;    // pty master or our socket end
    int caller_slave_ = -1; // our copy of the pty slave (keeps the master readable)
    int sysop_fd_ = -1;     // sysop pty master
    int sysop_slave_ = -1;  // our copy of the sysop's slave (for wait_pending)
    int wake_pipe_[2] = {-1, -1};

    std::mutex mu_;
    std::condition_variable cv_;
    Stream caller_, sysop_, out_, err_;
    bool stop_ = false;
    bool caller_paused_ = false; // asked for
    bool caller_idle_ = true;    // the reader has let go of the caller's descriptor
    bool close_caller_ = false;  // asked for
    std::thread reader_;
};

// A program running on the caller's side of the line (Door::start_on_line). It must not
// outlive its Door: waiting for it hands the caller's side back to the Door's reader.
class OutsideProgram {
  public:
    ~OutsideProgram(); // kills it (SIGKILL) when still running, resumes reading
    pid_t pid() const { return pid_; }
    // Exit status as above; no_exit when still running after timeout_ms.
    int wait(int timeout_ms = 120000);
    void kill(int sig);
    std::string stderr_text(); // what it wrote on standard error, once it has ended

  private:
    friend class Door;
    OutsideProgram(Door &door, pid_t pid, int err_fd) : door_(door), pid_(pid), err_fd_(err_fd) {}
    Door &door_;
    pid_t pid_;
    int err_fd_;
    int status_ = no_exit;
    bool done_ = false;
    std::string err_;
};

// Shows control bytes and bytes above 126 as \r, \n, \e, \xNN: for failure messages.
std::string printable(const std::string &bytes);

// What a shell command writes on its standard output (for listings with unzip); its wait
// status goes to *status when given.
std::string run_capture(const std::string &command, int *status = nullptr);

// <JUX_BUILD_DIR>/<name> of the build the harness was compiled in.
std::string build_path(const std::string &name);

} // namespace e2e
