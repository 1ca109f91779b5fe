// Telnet codec, the relay to a child, and the child's end (see telnet.h for the contract).
#include "platform/async/telnet.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace async {

using namespace telnet;

namespace {

constexpr uint8_t cr = 0x0D, lf = 0x0A, nul = 0x00;

// Options the door agrees to perform itself, and ones it lets the caller perform.
bool we_accept(uint8_t option) {
    return option == opt_echo || option == opt_sga || option == opt_binary;
}
// Never ECHO: a caller echoing the door's output back would loop it.
bool caller_may(uint8_t option) {
    return option == opt_sga || option == opt_binary;
}

void append3(std::vector<uint8_t> &out, uint8_t a, uint8_t b, uint8_t c) {
    out.push_back(a);
    out.push_back(b);
    out.push_back(c);
}

} // namespace

// ---- codec ------------------------------------------------------------------------------

void TelnetCodec::set_mode(Mode mode) {
    mode_ = mode;
    cr_seen_ = false;
}

void TelnetCodec::open_offer(std::vector<uint8_t> &wire) {
    const uint8_t offer[][2] = {{cmd_will, opt_echo},
                                {cmd_will, opt_sga},
                                {cmd_do, opt_sga},
                                {cmd_will, opt_binary},
                                {cmd_do, opt_binary}};
    for (const auto &o : offer) {
        Q &q = o[0] == cmd_will ? us_[o[1]] : him_[o[1]];
        if (q != Q::no)
            continue; // already on or asked for: asking again would loop
        q = Q::want_yes;
        append3(wire, iac, o[0], o[1]);
    }
}

// One side of one option, kept as RFC 1143 does (without its queue: the door never changes
// its mind). WILL/WONT speak of the caller's side, DO/DONT of the door's.
void TelnetCodec::negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t> &replies) {
    const bool about_caller = verb == cmd_will || verb == cmd_wont; // the caller's side
    const bool enable = verb == cmd_will || verb == cmd_do;
    Q &q = about_caller ? him_[option] : us_[option];
    const uint8_t yes_verb = about_caller ? cmd_do : cmd_will;
    const uint8_t no_verb = about_caller ? cmd_dont : cmd_wont;
    if (enable) {
        if (q == Q::want_yes) {
            q = Q::yes; // the answer to our own offer
        } else if (q == Q::no) {
            if (about_caller ? caller_may(option) : we_accept(option)) {
                q = Q::yes;
                append3(replies, iac, yes_verb, option);
            } else {
                append3(replies, iac, no_verb, option);
            }
        }
    } else {
        if (q == Q::yes)
            append3(replies, iac, no_verb, option); // must acknowledge the off
        q = Q::no; // a refusal of our offer, or an off already acknowledged
    }
}

void TelnetCodec::after_iac(uint8_t cmd, std::vector<uint8_t> &data,
                            std::vector<uint8_t> &replies) {
    switch (cmd) {
    case iac:
        data.push_back(iac);
        cr_seen_ = false;
        state_ = State::data;
        break;
    case cmd_will:
    case cmd_wont:
    case cmd_do:
    case cmd_dont:
        verb_ = cmd;
        state_ = State::verb;
        break;
    case cmd_sb:
        state_ = State::sb_option;
        sb_bytes_ = 0;
        break;
    case cmd_ayt:
        if (mode_ == Mode::line) {
            static const char yes[] = "\r\n[Yes]\r\n";
            replies.insert(replies.end(), yes, yes + sizeof yes - 1);
        }
        state_ = State::data;
        break;
    default: // NOP, GA, DM, BRK, IP, AO, EC, EL, a stray SE, or no command at all
        state_ = State::data;
        break;
    }
}

void TelnetCodec::data_byte(uint8_t b, std::vector<uint8_t> &data) {
    if (b == iac) {
        state_ = State::iac;
        return;
    }
    if (cr_seen_) {
        cr_seen_ = false;
        if (b == nul || (b == lf && mode_ == Mode::line))
            return;
    }
    data.push_back(b);
    if (b == cr)
        cr_seen_ = mode_ == Mode::line || !caller_does(opt_binary);
}

void TelnetCodec::decode(const uint8_t *in, std::size_t n, std::vector<uint8_t> &data,
                         std::vector<uint8_t> &replies) {
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (state_) {
        case State::data:
            data_byte(b, data);
            break;
        case State::iac:
            after_iac(b, data, replies);
            break;
        case State::verb:
            negotiate(verb_, b, replies);
            state_ = State::data;
            break;
        case State::sb_option:
            state_ = State::sb; // the option byte is read raw, even when it is 255
            break;
        case State::sb:
            if (b == iac) {
                state_ = State::sb_iac;
            } else if (++sb_bytes_ > max_subnegotiation_bytes) {
                // No option the door takes part in needs more; past it the IAC SE is taken
                // for lost, so a client that never sends it cannot swallow the caller's keys.
                state_ = State::data;
                data_byte(b, data); // this byte is input again
            }
            break;
        case State::sb_iac:
            if (b == cmd_se) {
                state_ = State::data;
            } else if (b == iac) {
                sb_bytes_ += 2; // an escaped 255 inside the parameters
                state_ = State::sb;
                if (sb_bytes_ > max_subnegotiation_bytes) {
                    data.push_back(iac); // past the limit, as any other byte there
                    cr_seen_ = false;
                    state_ = State::data;
                }
            } else {
                after_iac(b, data, replies); // malformed: the subnegotiation ended there
            }
            break;
        }
    }
}

void TelnetCodec::encode(const uint8_t *in, std::size_t n, std::vector<uint8_t> &wire) {
    const bool nvt_cr = !we_do(opt_binary);
    if (n == 0)
        return;
    if (out_cr_pending_ && nvt_cr && in[0] != lf)
        wire.push_back(nul); // the last call's CR
    out_cr_pending_ = false;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        wire.push_back(b);
        if (b == iac) {
            wire.push_back(iac);
        } else if (b == cr && nvt_cr) {
            if (i + 1 == n)
                out_cr_pending_ = true; // the next byte decides: LF, or a NUL first
            else if (in[i + 1] != lf)
                wire.push_back(nul);
        }
    }
}

// ---- relay ------------------------------------------------------------------------------

namespace {

constexpr std::size_t chunk_bytes = 16384;
// A side whose output buffer holds this much is not read until it has drained.
constexpr std::size_t high_water_bytes = 65536;

int set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

void restore_flags(int fd, int flags) {
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags);
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A write that raises no SIGPIPE on a socket whose reader has gone (the door ignores it,
// a program embedding the relay may not).
ssize_t write_quietly(int fd, const uint8_t *p, std::size_t n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, p, n);
    return r;
}

// Drops the part of `buf` already written once it is more than half of it.
void compact(std::vector<uint8_t> &buf, std::size_t &pos) {
    if (pos == buf.size()) {
        buf.clear();
        pos = 0;
    } else if (pos > buf.size() / 2) {
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
        pos = 0;
    }
}

} // namespace

TelnetRelay::TelnetRelay(int child_fd, int socket_fd, TelnetCodec &codec)
    : child_fd_(child_fd), sock_fd_(socket_fd), out_fd_(socket_fd),
      child_flags_(set_nonblocking(child_fd)), sock_flags_(set_nonblocking(socket_fd)),
      codec_(&codec), saved_mode_(codec.mode()) {
    codec_->set_mode(TelnetCodec::Mode::transparent);
    scratch_.resize(chunk_bytes);
}

TelnetRelay::TelnetRelay(int child_fd, int line_in_fd, int line_out_fd)
    : child_fd_(child_fd), sock_fd_(line_in_fd), out_fd_(line_out_fd),
      child_flags_(set_nonblocking(child_fd)), sock_flags_(set_nonblocking(line_in_fd)),
      out_flags_(line_out_fd != line_in_fd ? set_nonblocking(line_out_fd) : -1) {
    scratch_.resize(chunk_bytes);
}

TelnetRelay::~TelnetRelay() {
    restore_flags(child_fd_, child_flags_);
    restore_flags(sock_fd_, sock_flags_);
    if (out_fd_ != sock_fd_)
        restore_flags(out_fd_, out_flags_);
    if (codec_ != nullptr)
        codec_->set_mode(saved_mode_);
}

void TelnetRelay::read_socket() {
    ssize_t n = read(sock_fd_, scratch_.data(), scratch_.size());
    if (n > 0) {
        compact(to_child_, to_child_pos_);
        // Answers join the wire stream in order, after what is already queued.
        if (codec_ != nullptr)
            codec_->decode(scratch_.data(), static_cast<std::size_t>(n), to_child_, to_socket_);
        else
            to_child_.insert(to_child_.end(), scratch_.data(), scratch_.data() + n);
        if (state_ & relay_child_closed) {
            to_child_.clear();
            to_child_pos_ = 0;
        }
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    state_ |= relay_hangup; // end of file, or a reset
}

bool TelnetRelay::read_child() {
    ssize_t n = read(child_fd_, scratch_.data(), scratch_.size());
    if (n > 0) {
        if (state_ & relay_hangup)
            return true; // nobody to send it to: keep the child going
        compact(to_socket_, to_socket_pos_);
        if (codec_ != nullptr)
            codec_->encode(scratch_.data(), static_cast<std::size_t>(n), to_socket_);
        else
            to_socket_.insert(to_socket_.end(), scratch_.data(), scratch_.data() + n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    // End of file on a socketpair, EIO on a pty: the last copy of the child's end is closed.
    state_ |= relay_child_closed;
    to_child_.clear();
    to_child_pos_ = 0;
    return false;
}

void TelnetRelay::write_socket() {
    while (pending_to_socket() > 0 && !(state_ & relay_hangup)) {
        const uint8_t *p = to_socket_.data() + to_socket_pos_;
        ssize_t n = write_quietly(out_fd_, p, pending_to_socket());
        if (n > 0) {
            to_socket_pos_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        state_ |= relay_hangup; // EPIPE, a reset
    }
    if (state_ & relay_hangup) {
        // Nowhere to go. What the caller sent before going still goes to the child.
        to_socket_.clear();
        to_socket_pos_ = 0;
    }
    compact(to_socket_, to_socket_pos_);
}

void TelnetRelay::write_child() {
    while (pending_to_child() > 0 && !(state_ & relay_child_closed)) {
        ssize_t n = write_quietly(child_fd_, to_child_.data() + to_child_pos_, pending_to_child());
        if (n > 0) {
            to_child_pos_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        state_ |= relay_child_closed;
        to_child_.clear();
        to_child_pos_ = 0;
    }
    compact(to_child_, to_child_pos_);
}

void TelnetRelay::queue_wire(const uint8_t *bytes, std::size_t n) {
    if (state_ & relay_hangup)
        return;
    compact(to_socket_, to_socket_pos_);
    to_socket_.insert(to_socket_.end(), bytes, bytes + n);
}

void TelnetRelay::take_unsent(std::vector<uint8_t> &wire) {
    wire.insert(wire.end(), to_socket_.begin() + static_cast<std::ptrdiff_t>(to_socket_pos_),
                to_socket_.end());
    to_socket_.clear();
    to_socket_pos_ = 0;
}

int TelnetRelay::pump(int timeout_ms, int wake_fd) {
    pollfd fds[4];
    nfds_t count = 0;
    int sock_at = -1, child_at = -1, out_at = -1;
    if (!(state_ & relay_hangup)) {
        // Always watched for a hang-up, even while the child is not reading.
        short ev = POLLRDHUP;
        if (pending_to_child() < high_water_bytes)
            ev |= POLLIN;
        if (pending_to_socket() > 0 && out_fd_ == sock_fd_)
            ev |= POLLOUT;
        fds[count] = pollfd{sock_fd_, ev, 0};
        sock_at = static_cast<int>(count++);
        if (out_fd_ != sock_fd_) {
            fds[count] =
                pollfd{out_fd_, static_cast<short>(pending_to_socket() > 0 ? POLLOUT : 0), 0};
            out_at = static_cast<int>(count++);
        }
    }
    if (!(state_ & relay_child_closed)) {
        short ev = 0;
        if ((state_ & relay_hangup) || pending_to_socket() < high_water_bytes)
            ev |= POLLIN;
        if (pending_to_child() > 0)
            ev |= POLLOUT;
        // With nothing asked, a closed child side would still report POLLHUP at once, every
        // pass.
        if (ev != 0) {
            fds[count] = pollfd{child_fd_, ev, 0};
            child_at = static_cast<int>(count++);
        }
    }
    if (wake_fd >= 0)
        fds[count++] = pollfd{wake_fd, POLLIN, 0};
    int ready = poll(count > 0 ? fds : nullptr, count, timeout_ms);
    if (ready <= 0)
        return state_;

    if (sock_at >= 0) {
        const short re = fds[sock_at].revents;
        if (re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
            if (fds[sock_at].events & POLLIN)
                read_socket(); // reads what is left before the end of file
            else if (re & (POLLHUP | POLLERR | POLLRDHUP))
                state_ |= relay_hangup;
        }
        if (pending_to_child() > 0)
            write_child();
    }
    if (out_at >= 0 && (fds[out_at].revents & (POLLHUP | POLLERR | POLLNVAL)))
        state_ |= relay_hangup;
    if (child_at >= 0) {
        const short re = fds[child_at].revents;
        if ((re & (POLLIN | POLLHUP | POLLERR)) && (fds[child_at].events & POLLIN))
            read_child();
        if (re & POLLOUT)
            write_child();
    }
    if (pending_to_socket() > 0)
        write_socket();
    return state_;
}

int TelnetRelay::finish(int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        // What the child left unread; a program it left behind that keeps writing is
        // bounded by the buffer limit and the deadline.
        while (!(state_ & relay_child_closed) && pending_to_socket() < high_water_bytes &&
               read_child()) {
        }
        write_socket();
        if ((state_ & relay_hangup) || (pending_to_socket() == 0 && (state_ & relay_child_closed)))
            return state_;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return state_;
        if (pending_to_socket() == 0) {
            // A copy of the child's end is still open somewhere: take what comes until its end.
            pollfd fd{child_fd_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left)) <= 0)
                return state_;
            continue;
        }
        pollfd fd{out_fd_, POLLOUT | POLLRDHUP, 0};
        if (poll(&fd, 1, static_cast<int>(left)) > 0 &&
            (fd.revents & (POLLHUP | POLLERR | POLLRDHUP)))
            state_ |= relay_hangup;
    }
}

// ---- the child's end --------------------------------------------------------------------

int open_relay_socketpair(int &relay_fd, int &child_fd) {
    relay_fd = child_fd = -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return errno;
    relay_fd = sv[0];
    child_fd = sv[1];
    return 0;
}

} // namespace async
