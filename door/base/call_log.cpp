// The call log: one file opened for appending, one append per line.
//
// Each line goes out whole in one append (dos::append_whole), so two doors appending to
// one log never mix their lines. A line cut short (a full disk) is a failure: the rest of
// it is not sent after it, where another node's line may already stand.
#include "door/base/call_log.h"

#include "door/base/door.h"
#include "door/base/environment.h"
#include "platform/dos/clock.h"
#include "platform/dos/files.h"
#include "platform/dos/text.h"

#include <cstdio>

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

void close_log(LogState &s) {
    if (s.fd >= 0)
        dos::close_file(s.fd);
    s.fd = -1;
}

// The call log failed with a DOS result of the file layer: said once, and the call goes on.
void give_up() {
    LogState &s = state();
    s.failed = true;
    const std::string reason = dos::last_failure_reason();
    close_log(s);
    // Straight to stderr: report_error would come back here.
    dos::write_standard_error("juxdoor: call log " + s.path + ": " + reason +
                              "; going on without it\n");
}

void write_line(std::string_view text) {
    LogState &s = state();
    if (s.path.empty() || s.failed)
        return;
    if (s.fd < 0 && dos::open_append_file(s.path, s.fd) != 0)
        return give_up();
    const dos::LocalDateTime t = dos::local_now();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u node %d ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, static_cast<int>(settings().node_number));
    std::string line = stamp;
    dos::append_escaped(line, s.caller);
    line += ": ";
    dos::append_escaped(line, text);
    line += '\n';
    if (dos::append_whole(s.fd, line.data(), line.size()) != 0)
        return give_up();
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
    close_log(s);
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
    report_line(text, "error");
}

void report_line(const std::string &text, std::string_view topic) {
    dos::write_standard_error("juxdoor: " + text + "\n");
    call_log::event(std::string(topic) + ": " + text);
}

} // namespace base
