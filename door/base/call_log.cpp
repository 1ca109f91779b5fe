// The call log: one O_APPEND descriptor, one write() per line.
//
// A regular file opened with O_APPEND moves to its end and writes in one step for each
// write(), so two doors appending to one log never mix their lines as long as each line
// goes out in one call. A short write (a full disk) counts as a failure: the rest of the
// line is not sent after it, where another node's line may already stand.
#include "door/base/call_log.h"

#include "door/base/door.h"
#include "door/base/environment.h"
#include "platform/dos/clock.h"
#include "platform/dos/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace base {

namespace call_log {

namespace {

struct LogState {
    std::string path;
    int fd = -1;
    bool failed = false;
    bool ended = false;
    std::string caller = "-";
    std::string end_how;
    std::string pending_stderr; // an outside program's last line, not yet ended
    bool stderr_cr = false;     // that line's last byte was a carriage return
    const char *(*guess)() = nullptr;
};

LogState &state() {
    static LogState s;
    return s;
}

void give_up(const char *reason) {
    LogState &s = state();
    s.failed = true;
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    // Straight to stderr: report_error would come back here.
    std::fprintf(stderr, "juxdoor: call log %s: %s; going on without it\n", s.path.c_str(), reason);
    std::fflush(stderr);
}

void write_line(std::string_view text) {
    LogState &s = state();
    if (s.path.empty() || s.failed)
        return;
    if (s.fd < 0) {
        s.fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (s.fd < 0)
            return give_up(std::strerror(errno));
    }
    const dos::LocalDateTime t = dos::local_now();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u node %d ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, static_cast<int>(settings().node_number));
    std::string line = stamp;
    dos::append_escaped(line, s.caller);
    line += ": ";
    dos::append_escaped(line, text);
    line += '\n';
    ssize_t n;
    do {
        n = ::write(s.fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return give_up(std::strerror(errno));
    if (static_cast<std::size_t>(n) != line.size())
        return give_up("short write (disk full?)");
}

// What a terminal would show of an outside program's line: drivers redraw their
// progress with carriage returns, so only the text after the last one counts, without
// the blanks that padded over a longer earlier figure.
std::string shown_line(std::string line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

void flush_pending_stderr() {
    LogState &s = state();
    s.stderr_cr = false;
    std::string line = shown_line(std::move(s.pending_stderr));
    s.pending_stderr.clear();
    if (!line.empty())
        write_line("outside program: " + line);
}

} // namespace

void start() {
    std::string path;
    if (find_env_value("JUXLOG", path) != 0)
        path.clear();
    start_at(path);
}

void start_at(const std::string &path) {
    LogState &s = state();
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.path = path;
    s.failed = false;
    s.ended = false;
    s.pending_stderr.clear();
    s.end_how.clear();
}

void set_caller(const std::string &name) {
    state().caller = name.empty() ? "-" : name;
}

bool caller_known() {
    return state().caller != "-";
}

void event(std::string_view text) {
    flush_pending_stderr();
    write_line(text);
}

void outside_program_stderr(std::string_view chunk) {
    LogState &s = state();
    for (char c : chunk) {
        if (c == '\n') {
            flush_pending_stderr();
        } else if (c == '\r') {
            s.stderr_cr = true; // CR LF ends the line; CR and more text redraws it
        } else {
            if (s.stderr_cr) {
                s.stderr_cr = false;
                s.pending_stderr.clear();
            }
            if (s.pending_stderr.size() < 4096) // a runaway line is cut, not hoarded
                s.pending_stderr += c;
        }
    }
}

void set_call_end(std::string_view how) {
    state().end_how = how;
}

void set_end_guess(const char *(*guess)()) {
    state().guess = guess;
}

void call_ended() {
    LogState &s = state();
    if (s.ended)
        return;
    s.ended = true;
    std::string how = s.end_how;
    if (how.empty() && s.guess)
        if (const char *g = s.guess())
            how = g;
    if (how.empty())
        how = "ended";
    event("call end: " + how);
}

} // namespace call_log

void report_error(const std::string &text) {
    std::fprintf(stderr, "juxdoor: %s\n", text.c_str());
    std::fflush(stderr);
    call_log::event("error: " + text);
}

} // namespace base
