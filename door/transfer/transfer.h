// Running outside programs, sending a file with the caller's protocol, and receiving the
// reply packet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "door/hostdata/record.h"

namespace transfer {

// Receives each line the child writes on its standard error, without its line feed, as
// it arrives (for the call log); the line has gone onto the local screen already.
using StderrLines = std::function<void(const std::string &line)>;
// Runs a command line through the launcher with the line handed to the child; its
// standard error goes onto the local screen and to on_stderr, never to the caller.
// Exit code, -1 when nothing ran.
int16_t run_command(uint16_t memory_request, const std::string &command_line,
                    const StderrLines &on_stderr = {});
// The launch protocol: drain_output, (pause 3 s when pause_first), release_port,
// run_command, reopen_port.
int16_t launch(const std::string &command_line, bool pause_first,
               const StderrLines &on_stderr = {});

// ProtocolRecord, protocol.cfg, 156 bytes, record n at (n - 1) * 156:
//   0 text name, 9   9 text program, 9   18 text template (up to offset 140)
//   140 s16 rate at 2400   144 s16 rate at 9600   148 u32 use count
struct ProtocolRecord : hostdata::FixedRecord<156> {
    std::string name() const { return text(0, 9); }
    std::string program() const { return text(9, 9); }
    std::string arguments() const { return text(18, 122); }
    void set_name(const std::string &t) { set_text(0, 9, t); }
    void set_program(const std::string &t) { set_text(9, 9, t); }
    void set_arguments(const std::string &t) { set_text(18, 122, t); }
    int16_t rate_2400() const { return s16(140); }
    int16_t rate_9600() const { return s16(144); }
    void set_rate_2400(int16_t v) { set_s16(140, v); }
    void set_rate_9600(int16_t v) { set_s16(144, v); }
    uint32_t use_count() const { return u32(148); }
    void set_use_count(uint32_t v) { set_u32(148, v); }
};
static_assert(sizeof(ProtocolRecord) == 156);

ProtocolRecord &protocol_record();
// Loads record `number` and raises its use count in the file; false (nothing written)
// when the number names no record of the table.
bool load_protocol(uint16_t number);
// A path as one word of the interpreter's command line: plain names stay as they are, so
// the usual line reads as the sysop wrote it; anything else is quoted for the shell.
std::string command_word(const std::string &path);
std::string expand_protocol_arguments(const std::string &templ, const std::string &path);
struct Estimate { int32_t minutes, seconds; bool valid; };
Estimate estimate_transfer_time(int32_t size_bytes);
// 1 when the driver ended with exit code 0, else 0.
int16_t send_file(const std::string &path);

// The U command.
void upload_replies();
int receive_reply_packet();
void scan_reply_directory();

} // namespace transfer
