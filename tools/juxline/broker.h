// juxline's broker: owns the callers' connections, gives each node's emulator a pty as its
// COM port, and lends a node's connection to the door while the door runs.
//
// Per node:
// - a pty whose slave is reached through the symbolic link <pty dir>/juxline.<node>. The
//   broker keeps the master and a copy of the slave open, so the emulator may open and
//   close its port at will and the pty lives as long as the broker. A pty has no modem
//   lines: the emulator sees "carrier" as long as the pty is not hung up. When the caller
//   hangs up the broker closes the pty (the emulator's handle reports the hang-up) and
//   makes a fresh one at the same link for the next caller;
// - at most one caller: a TCP connection (a second caller is told that every line is busy
//   when no node is free) or a serial device that is always the node's;
// - while the BBS has the caller, bytes are copied both ways (telnet decoded and encoded
//   on a telnet listener); while the door has it, nothing is copied: the pty stays silent,
//   what the emulator writes waits in the pty until the door is done.
//
// Hand-over: a client connects to the control socket and sends "handover <node>\n". The
// broker answers "ok telnet\n" or "ok fd\n" with the connection's descriptor attached
// (SCM_RIGHTS), or "error <reason>\n". The connection is the door's until the client's
// control connection closes (the command ended, or the client died): then the broker takes
// it back and copies again, or, if the caller hung up meanwhile, ends the call on the pty.
//
// One poll() loop serves every node, the listener and the control socket; every descriptor
// is non-blocking while the broker uses it and buffers are bounded per direction, so one
// node's slow side never holds up another's. One log line on standard error per connection,
// hang-up and hand-over.
#pragma once

#include <string>
#include <vector>

namespace juxline {

struct SerialLine {
    int node = 0;
    std::string device;
    int speed = 0; // 0: leave the device's speed as it is
};

struct BrokerOptions {
    std::string control_path;
    std::string pty_dir;
    int nodes = 0;        // nodes 1..nodes
    std::string listen;   // "[host:]port", empty: no listener
    bool telnet = true;   // the listener speaks telnet (else raw bytes)
    std::string announce; // written to the pty when a caller connects
    std::vector<SerialLine> serial;
};

// Runs until SIGTERM or SIGINT; 0, or 1 after a start-up failure (said on stderr).
int run_broker(const BrokerOptions &options);

// The client side of a hand-over: runs `command` with the node's connection as JUXLINE and
// gives it back when the command ends. The command's exit status (128 + signal when a
// signal ended it), or 1 when the hand-over failed (said on stderr).
int run_handover(const std::string &control_path, int node,
                 const std::vector<std::string> &command);

} // namespace juxline
