// Telnet on the caller's line: the codec, and the relay that carries an outside program's
// standard input and output over the telnet connection while it runs.
//
// TelnetCodec is a pure state machine (no I/O) for the door's side of the connection.
//   decode(): received wire bytes in; data bytes and the answers to send out. Commands
//     (NOP, GA, AYT, ...), option negotiation (WILL/WONT/DO/DONT) and subnegotiation
//     (SB ... IAC SE, up to max_subnegotiation_bytes of parameters) never appear as data;
//     IAC IAC gives one 0xFF. A sequence split across calls at any byte decodes as it
//     would in one piece.
//     Line mode (door input): CR NUL and CR LF give one CR, a lone CR gives CR.
//     Transparent mode (relay): CR passes unchanged; only while the caller has not agreed
//     to send binary is the NUL of CR NUL dropped, since the caller then adds it itself.
//   encode(): data bytes out -> wire bytes: every 0xFF doubled; while the door's side is
//     not binary a CR that is not followed by LF gets a NUL after it. A CR that ends a call
//     waits for the next call's first byte to decide, so output handed over a byte at a
//     time still goes as CR LF; its NUL, when one is due, starts the next call's bytes.
//   open_offer(): what the door sends first: IAC WILL ECHO, IAC WILL SGA, IAC DO SGA,
//     IAC WILL BINARY, IAC DO BINARY.
// Negotiation keeps the state of each option per side (no / yes / asked for), so an
// acknowledgement is never answered and no request loops. The door agrees to do
// ECHO, SGA and BINARY itself and to let the caller do SGA and BINARY; every other request
// is refused with WONT or DONT. In particular window size (NAWS) and terminal type (TTYPE)
// are refused: the door takes the caller's screen from the user record, and any such
// subnegotiation that arrives all the same is swallowed unread. AYT is answered with
// "\r\n[Yes]\r\n" in line mode and not at all in transparent mode, where text of the
// door's own would corrupt a transfer. A malformed IAC x inside a subnegotiation ends it
// and is taken as the command x; a parameter byte past the limit ends it too and is input
// again, so a lost IAC SE cannot swallow the rest of the call.
//
// TelnetRelay moves bytes between the child's side (the door's end of a relay socketpair)
// and the telnet socket with a codec in transparent mode, or, without a codec, between it
// and a line that speaks no telnet (a pty), bytes unchanged. pump(timeout_ms)
// blocks in poll() on both for at most timeout_ms, then relays whatever is ready without
// blocking, and reports hang-ups. Writes are buffered with back-pressure: it stops reading
// one side while the other side holds a full buffer unsent, so a slow side never makes
// memory grow or bytes drop.
//
// Which child side: a socketpair (open_relay_socketpair). Transfer drivers flush their
// terminal's output queue as they exit (tcdrain, then tcflush TCIOFLUSH). On a serial line
// the drain has sent everything first; on a Linux pty the drain returns at once and the
// flush throws away what the master has not read yet, so the driver's last bytes (ZMODEM's
// "OO", XMODEM's final ACK) are lost now and then and the caller's program waits, retries or
// reports a failed transfer. On a socket those calls fail with ENOTTY and nothing is lost;
// lrzsz already runs on sockets on fd:N lines. The same relay without a codec carries a
// child's bytes on a pty line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace async {

namespace telnet {
// Command bytes (they follow an IAC).
constexpr uint8_t cmd_se = 240, cmd_nop = 241, cmd_dm = 242, cmd_brk = 243, cmd_ip = 244,
                  cmd_ao = 245, cmd_ayt = 246, cmd_ec = 247, cmd_el = 248, cmd_ga = 249,
                  cmd_sb = 250, cmd_will = 251, cmd_wont = 252, cmd_do = 253, cmd_dont = 254,
                  iac = 255;
// Option numbers.
constexpr uint8_t opt_binary = 0, opt_echo = 1, opt_sga = 3, opt_ttype = 24, opt_naws = 31;
} // namespace telnet

class TelnetCodec {
  public:
    enum class Mode { line, transparent };

    // Parameter bytes of one subnegotiation (an escaped 255 counts as two) the codec
    // swallows before it takes the IAC SE for lost.
    static constexpr std::size_t max_subnegotiation_bytes = 512;

    explicit TelnetCodec(Mode mode = Mode::line) : mode_(mode) {}

    Mode mode() const { return mode_; }
    // Takes effect from the next decoded byte. A CR is delivered when it arrives; a NUL or
    // LF that has not yet followed it is no longer looked for.
    void set_mode(Mode mode);

    // Appends the door's opening offer to `wire` and notes the options as asked for.
    void open_offer(std::vector<uint8_t> &wire);

    // Decodes n received bytes: data for the door appended to `data`, answers (already in
    // wire form) appended to `replies`. Never yields more data bytes than it was given.
    void decode(const uint8_t *in, std::size_t n, std::vector<uint8_t> &data,
                std::vector<uint8_t> &replies);

    // Appends the wire form of n data bytes to `wire` (at most 2n + 1 bytes).
    void encode(const uint8_t *in, std::size_t n, std::vector<uint8_t> &wire);

    // The option is in effect on the door's side (we_do) or on the caller's (caller_does).
    bool we_do(uint8_t option) const { return us_[option] == Q::yes; }
    bool caller_does(uint8_t option) const { return him_[option] == Q::yes; }

  private:
    // The door never asks to switch an option off, so "asked for no" is not needed.
    enum class Q : uint8_t { no, yes, want_yes };
    enum class State : uint8_t { data, iac, verb, sb_option, sb, sb_iac };

    void data_byte(uint8_t b, std::vector<uint8_t> &data); // a byte in the data state
    void after_iac(uint8_t cmd, std::vector<uint8_t> &data, std::vector<uint8_t> &replies);
    void negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t> &replies);

    Mode mode_;
    State state_ = State::data;
    bool cr_seen_ = false;        // the last data byte was a CR whose NUL (or LF) is swallowed
    bool out_cr_pending_ = false; // the last byte encoded was a CR, its NUL not yet decided
    uint8_t verb_ = 0;
    std::size_t sb_bytes_ = 0; // parameter bytes of the subnegotiation being read
    Q us_[256] = {};
    Q him_[256] = {};
};

// pump() / finish() results: a mask of these, 0 while both sides are open.
constexpr int relay_hangup = 1;       // the telnet connection closed: the caller is gone
constexpr int relay_child_closed = 2; // no copy of the child's end is open (the child ended)

class TelnetRelay {
  public:
    // Neither descriptor is owned. Both are put in non-blocking mode for the relay's life
    // and their file status flags restored by the destructor. The codec is switched to
    // transparent mode and put back to the mode it had by the destructor.
    TelnetRelay(int child_fd, int socket_fd, TelnetCodec &codec);
    // A plain relay for a line that speaks no telnet (a pty): bytes pass unchanged both
    // ways, read from line_in_fd and written to line_out_fd (the same descriptor or, on a
    // stdio line, standard input and output). Neither is owned; flags as above.
    TelnetRelay(int child_fd, int line_in_fd, int line_out_fd);
    ~TelnetRelay();
    TelnetRelay(const TelnetRelay &) = delete;
    TelnetRelay &operator=(const TelnetRelay &) = delete;

    // Waits in poll() for at most timeout_ms (0: just look), then relays what is ready.
    // Returns the hang-up mask. After a hang-up of the socket the child's output is read
    // and discarded, so the child cannot block on a full buffer, and what the caller sent
    // before going is still offered to the child. The wait also ends as soon as wake_fd
    // (-1: none) is readable; it is not read.
    int pump(int timeout_ms, int wake_fd = -1);

    // Queues bytes already in wire form (answers the line had not sent yet) for the socket,
    // ahead of anything the child writes from now on.
    void queue_wire(const uint8_t *bytes, std::size_t n);

    // After the child has ended: carries what it still wrote to the socket, reading the
    // child's side to its end (every copy of the child's end closed: so the caller closes its
    // own copy once the child has it) and waiting until the socket has taken every byte, for
    // at most timeout_ms in all. Returns the hang-up mask.
    int finish(int timeout_ms);

    // Moves the wire bytes not yet sent to the socket to the end of `wire` (after finish()
    // gave up on a caller who read nothing: a half-sent IAC IAC must not be cut).
    void take_unsent(std::vector<uint8_t> &wire);

    int state() const { return state_; }
    // Bytes waiting to go to the socket (wire form) and to the child (data).
    std::size_t pending_to_socket() const { return to_socket_.size() - to_socket_pos_; }
    std::size_t pending_to_child() const { return to_child_.size() - to_child_pos_; }

  private:
    void read_socket();
    bool read_child(); // true: bytes were read
    void write_socket();
    void write_child();

    int child_fd_, sock_fd_, out_fd_; // sock_fd_ is read, out_fd_ written
    int child_flags_, sock_flags_, out_flags_ = -1;
    TelnetCodec *codec_ = nullptr; // none: a plain relay
    TelnetCodec::Mode saved_mode_ = TelnetCodec::Mode::line;
    int state_ = 0;
    std::vector<uint8_t> to_socket_, to_child_, scratch_;
    std::size_t to_socket_pos_ = 0, to_child_pos_ = 0;
};

// Opens the relay socketpair for a child on a telnet line: relay_fd for TelnetRelay,
// child_fd for the child's standard input and output; both close-on-exec. 0 on success;
// otherwise the errno, with nothing left open.
int open_relay_socketpair(int &relay_fd, int &child_fd);

} // namespace async
