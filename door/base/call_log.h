// The call log: what happened on a call, one line per event, for the sysop.
//
// Contract:
// - Off unless JUXLOG names a file (read once by call_log::start). The file is opened
//   for appending, created 0644 when missing, and stays open for the whole call
//   (close-on-exec: outside programs never inherit it).
// - Every event is one line "YYYY-MM-DD HH:MM:SS node <n> <caller's name>: <event>\n",
//   local time, written whole with one write() on an O_APPEND descriptor, so lines of
//   several nodes sharing one file never cut into each other. Before the user record is
//   loaded the caller's name is "-". Bytes that are not printable ASCII (also in the
//   caller's name, which comes from the host's files) are written as \xNN, so an event
//   never spans two lines.
// - The log never stops a call: when the file cannot be opened or written, that is said
//   once on stderr ("juxdoor: call log <path>: <reason>; going on without it") and
//   every later event is dropped.
// - The end of the call is logged once, by exit_door, with the way it ended: the reason
//   set last by set_call_end, else what the registered guess says (carrier lost, time
//   up, SIGTERM), else "ended".
#pragma once

#include <string>
#include <string_view>

namespace base {

namespace call_log {

// Reads JUXLOG from the environment; without it every event is dropped.
void start();
// Tests and tools: log to `path` (empty: off), as JUXLOG would.
void start_at(const std::string &path);
// The caller's name for the lines that follow (from the user record).
void set_caller(const std::string &name);
// True once set_caller named a caller: the call itself had begun.
bool caller_known();
// One event line.
void event(std::string_view text);
// What an outside program wrote on its standard error, in chunks as they come: each
// complete line becomes the event "outside program: <line>"; a last line without its
// newline is logged before the next other event and at the end of the call. A line
// redrawn with carriage returns (a driver's progress) is logged as it last stood.
void outside_program_stderr(std::string_view chunk);
// How the call ended ("Q", "H", "fatal error: ..."), for the end line; the last one set
// wins.
void set_call_end(std::string_view how);
// Asked by call_ended when no end was set: a reason, or nullptr when it knows none.
void set_end_guess(const char *(*guess)());
// Logs "call end: <how>", once per call (exit_door calls it).
void call_ended();

} // namespace call_log

// A line for the sysop: "juxdoor: <text>" on standard error, and the event
// "error: <text>" in the call log. Every stderr line of the door goes through here or
// through report_line.
void report_error(const std::string &text);
// A line for the sysop that is no error: "juxdoor: <text>" on standard error, and the
// event "<topic>: <text>" in the call log.
void report_line(const std::string &text, std::string_view topic);

} // namespace base
