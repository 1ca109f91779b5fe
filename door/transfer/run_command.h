// Running outside programs: run_command, and launch, the protocol around it.
//
// Contract:
// - run_command hands the command line whole to the launcher (platform/launch/launch.h).
//   The released line is the child's standard input and output. Its standard error is a
//   pipe the launcher reads while the child runs: each line goes onto the local screen
//   (shown when the console is taken back, only the rows that changed), to the call log
//   and to on_stderr, and never to the caller's line. The console is handed over before
//   and taken back after. Result: the child's exit code; -1 when nothing ran or the child
//   had to be ended. A code other than 0 is written to the call log with the line.
// - While the child runs, the launcher's watchdog ends it once the caller is gone (no
//   carrier on the released line and not local mode; in local mode without a local
//   console, a line that hung up), the call deadline has passed, or the BBS has asked the
//   door to end (SIGTERM); the call then ends as soon as the door has the line back.
// - On a telnet line or a pty the child never has the line itself: it gets the serial
//   kit's relay, which is pumped while it runs and has carried the child's last bytes to
//   the caller before run_command returns. A SIGTERM to the door ends the child there too.
// - launch: drain_output, a 3 s pause, release_port, run_command, reopen_port. After a
//   transfer driver (After::transfer) the line is left to settle (settle_after_transfer):
//   what the caller's side still sends is discarded until it has been quiet for a tenth of
//   a second when the driver ended with 0 on a relayed line and nothing came meanwhile,
//   else for half a second (three seconds at most), so that a receiver's closing frames
//   never reach the menu as commands and the next prompt is not sent while the caller's
//   program is still ending. After the
//   unpacker (After::unpacker), which never speaks on the line, the line is taken back at
//   once. Result: run_command's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace transfer {

// Receives each line the child writes on its standard error, without its line feed, as
// it arrives; the line has gone onto the local screen and into the call log already.
using StderrLines = std::function<void(const std::string &line)>;

int16_t run_command(const std::string &command_line, const StderrLines &on_stderr = {});

// What the child does with the caller's line: a transfer driver speaks a protocol on it,
// the unpacker leaves it alone.
enum class After { transfer, unpacker };

int16_t launch(const std::string &command_line, After after, const StderrLines &on_stderr = {});

} // namespace transfer
