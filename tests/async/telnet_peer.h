// The caller's telnet client, for tests: one end of a telnet connection (a socketpair or a
// loopback TCP connection), spoken to the door as a common client would.
//
// At connect (Options::greet) it sends IAC DO ECHO, DO SGA, WILL SGA, WILL NAWS with an
// unasked SB NAWS of the window size, and WILL TTYPE. It keeps the state of every option
// per side (so it never answers an acknowledgement), agrees to the door's ECHO, SGA and
// BINARY and to perform BINARY, SGA, NAWS (answered with the window size) and TTYPE (SB
// TTYPE SEND answered with Options::terminal_type); it refuses everything else.
// What the door sends is decoded (IAC IAC -> 0xFF, commands and negotiation removed, and
// while the door is not binary the NUL of CR NUL dropped); what goes to the door is
// escaped (0xFF doubled, and while the peer is not binary CR -> CR NUL unless LF follows).
//
// Where the door's decoded data goes, and where the data for the door comes from:
//   - by default an internal buffer: received() / wait_for() read it, type() writes;
//   - during run(), a program (lrzsz's rz, sx, ...) started on one end of a socketpair,
//     as if it ran in the caller's terminal program;
//   - after plain_end(), for good, a plain descriptor handed to the test (a socketpair end,
//     or the raw slave of a pty), which then sees and sends clean bytes only.
// A background thread services the connection without blocking, with back-pressure both
// ways, so neither side can stall the other. Times are in milliseconds.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telnet_test {

// A connected loopback TCP pair {door's end, peer's end}, both close-on-exec; {-1, -1} on
// failure (with a test failure added).
std::pair<int, int> loopback_tcp_pair();
// A connected AF_UNIX stream socketpair, both close-on-exec.
std::pair<int, int> unix_socket_pair();

// The bytes of IAC sequences, for tests that speak to the door by hand.
std::string iac_cmd(uint8_t verb, uint8_t option); // IAC verb option
std::string naws(int cols, int rows);              // IAC SB NAWS w w h h IAC SE
// Telnet escaping of data (0xFF doubled), and its reverse for a stream with no commands.
std::string escape_iac(const std::string &data);

class TelnetPeer {
  public:
    struct Options {
        bool greet = true;
        int cols = 80, rows = 24;
        std::string terminal_type = "ANSI";
        std::string enter = std::string("\r\0", 2); // what type() sends for a CR
    };
    enum class Plain { socketpair, pty };

    // Takes ownership of the connected descriptor `fd` and starts servicing it.
    explicit TelnetPeer(int fd);
    TelnetPeer(int fd, const Options &opt);
    ~TelnetPeer();
    TelnetPeer(const TelnetPeer &) = delete;
    TelnetPeer &operator=(const TelnetPeer &) = delete;

    // Decoded data from the door that went to the internal buffer.
    std::string received();
    std::size_t received_size();
    ::testing::AssertionResult wait_for(const std::string &text, int timeout_ms = 20000,
                                        std::size_t from = 0);
    // Every byte the door put on the wire, undecoded.
    std::string wire_received();
    // Waits until `ready` (asked under the peer's lock, with wire_received() so far) holds.
    ::testing::AssertionResult wait_wire(const std::function<bool(const std::string &)> &ready,
                                         int timeout_ms = 20000);

    void type(const std::string &keys);       // data for the door; CR -> Options::enter
    void send_data(const std::string &data);  // data for the door, escaped, CR as data
    void send_wire(const std::string &bytes); // unchanged onto the wire
    void send_window_size(int cols, int rows);

    // The door does `option` (it offered WILL and the peer agreed, or the other way round),
    // and the peer does `option` at the door's request.
    bool door_does(uint8_t option);
    bool peer_does(uint8_t option);

    // Runs argv (PATH searched) in cwd (empty: the current directory) with a socketpair end
    // as its standard input and output and its standard error captured. Returns its exit status
    // 0-255, -(128 + signal), or -1 when it had to be killed after timeout_ms. Only in the
    // internal-buffer mode. What the program wrote reaches the wire before it returns.
    int run(const std::vector<std::string> &argv, const std::string &cwd = "",
            int timeout_ms = 120000, std::string *stderr_out = nullptr);

    // From now on the door's data goes to, and data for the door comes from, a plain
    // descriptor: returned to the test, which owns it (close-on-exec). Closing it hangs up
    // the connection; the door hanging up closes the peer's side of it. For lrzsz on the
    // plain end take the socketpair: a pty may drop a driver's last bytes as it exits.
    int plain_end(Plain kind = Plain::socketpair);

    // Closes the connection: the door sees the caller hang up.
    void hang_up();
    // The door closed its end (end of file or an error on the connection).
    bool door_closed();
    ::testing::AssertionResult wait_door_closed(int timeout_ms = 20000);

  private:
    enum class Q : uint8_t { no, yes, want_yes };
    enum class St : uint8_t { data, cr, iac, verb, sb, sb_iac };

    void thread_main();
    void decode(const uint8_t *p, std::size_t n, std::string &data);
    void on_verb(uint8_t verb, uint8_t option);
    void on_subnegotiation();
    void queue_wire(const std::string &bytes); // under the lock
    std::string escape(const std::string &data, bool translate_enter) const;
    void wake();

    Options opt_;
    int fd_;
    int wake_[2] = {-1, -1};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    bool stop_ = false;
    bool closed_ = false; // the connection is gone
    int sink_fd_ = -1;    // where decoded data goes instead of received_
    bool sink_permanent_ = false;
    bool sink_ended_ = false; // the sink reported end of file / EIO
    std::string received_, wire_;
    std::string to_door_; // wire bytes not yet sent
    std::string to_sink_; // data bytes not yet written to the sink
    St st_ = St::data;
    uint8_t verb_ = 0;
    std::string sb_;
    Q us_[256] = {};
    Q door_[256] = {};
};

} // namespace telnet_test
