// Sending one file to the caller with the caller's protocol from "<host_dir>/protocol.cfg".
//
// Contract:
// - load_protocol(n) reads record n (from 1) into protocol_record() and writes it back
//   with the use count raised by one; a number of 0 or one whose record does not lie
//   whole within the table loads nothing, writes nothing and returns false. A table that
//   cannot be opened ends the call in the file layer; one that cannot be read is named on
//   standard error.
// - expand_protocol_arguments replaces the macros *B *F *L *N *P *T *U (either case);
//   any other "*c" stays as written, a trailing '*' too. *U first writes
//   "<host_dir>/SEND<n>.CTL" (the path and CR LF); a control file that cannot be made is
//   not reported, the macro still expands to its path. Paths enter the command line as
//   one interpreter word each (command_word).
// - command_word gives a path as one word of the interpreter's command line: a path of
//   name characters only stays as it is, so the usual line reads as the sysop wrote it;
//   anything else (the empty path too) is quoted for the shell.
// - estimate_transfer_time: seconds = size / rate in 32 bits, so a long estimate never
//   wraps; valid is false when the rate for the caller's speed is 0 or below.
// - send_file returns 1 when the driver ended with exit code 0, else 0. It refuses with a
//   line and press_return when the protocol is not in the table, the rate is unusable, or
//   the caller's minutes would not cover the estimate. A missing file shows 0 bytes (the
//   driver then fails and the retry prompt follows); one that cannot be looked up is not
//   sent, with a line and the reason on standard error. After a failed driver the caller
//   is asked whether to try again.
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/records.h"

namespace transfer {

// protocol.cfg's record, described in door/hostdata/records.h.
using hostdata::ProtocolRecord;

// The record the last load_protocol loaded.
ProtocolRecord &protocol_record();
bool load_protocol(uint16_t number);

std::string command_word(const std::string &path);
std::string expand_protocol_arguments(const std::string &templ, const std::string &path);

struct Estimate {
    int32_t minutes, seconds;
    bool valid;
};
// For the record protocol_record() holds and the caller's port speed.
Estimate estimate_transfer_time(int32_t size_bytes);

int16_t send_file(const std::string &path);

} // namespace transfer
