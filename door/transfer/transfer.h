// Running outside programs, sending a file with the caller's protocol, and receiving the
// reply packet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "door/hostdata/records.h"

namespace transfer {

// Receives each line the child writes on its standard error, without its line feed, as
// it arrives (for the call log); the line has gone onto the local screen already.
using StderrLines = std::function<void(const std::string &line)>;
// Runs a command line through the launcher with the line handed to the child; its
// standard error goes onto the local screen and to on_stderr, never to the caller.
// Exit code, -1 when nothing ran.
int16_t run_command(uint16_t memory_request, const std::string &command_line,
                    const StderrLines &on_stderr = {});
// What the child did with the caller's line: a transfer driver spoke a protocol on it,
// the unpacker left it alone.
enum class After { transfer, unpacker };
// The launch protocol: drain_output, (pause 3 s when pause_first), release_port,
// run_command, reopen_port; after a transfer driver on a line the child had itself, what
// the caller's program still sends is let go by.
int16_t launch(const std::string &command_line, bool pause_first, After after,
               const StderrLines &on_stderr = {});

// protocol.cfg's record, described in door/hostdata/records.h.
using hostdata::ProtocolRecord;

ProtocolRecord &protocol_record();
// Loads record `number` and raises its use count in the file; false (nothing written)
// when the number names no record of the table.
bool load_protocol(uint16_t number);
// A path as one word of the interpreter's command line: plain names stay as they are, so
// the usual line reads as the sysop wrote it; anything else is quoted for the shell.
std::string command_word(const std::string &path);
std::string expand_protocol_arguments(const std::string &templ, const std::string &path);
struct Estimate {
    int32_t minutes, seconds;
    bool valid;
};
Estimate estimate_transfer_time(int32_t size_bytes);
// 1 when the driver ended with exit code 0, else 0.
int16_t send_file(const std::string &path);

// The U command.
// The protocol family the receive starts in for the caller ('x' XMODEM, 'y' YMODEM,
// 'z' ZMODEM), from the caller's record of protocol.cfg, read without counting a use;
// 'x' when the table or the record cannot be had.
char receive_protocol();
char protocol_family(const ProtocolRecord &rec);
void upload_replies();
int receive_reply_packet();
void scan_reply_directory();

} // namespace transfer
