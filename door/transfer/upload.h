// The U command: receive the caller's reply archive "JUX<nnn>.ZIP" with the xmodem
// driver, unpack it into the node's reply directory "<host_dir>/tarc<n>" and import every
// reply file found there.
//
// Contract:
// - receive_protocol gives the protocol family the receive starts in ('x' XMODEM,
//   'y' YMODEM, 'z' ZMODEM), from the caller's record of protocol.cfg, read without
//   counting a use; 'x' when the caller has no protocol, or the table or the record cannot
//   be had. protocol_family tells it from the record's name, else from its program's.
// - receive_reply_packet returns 1 when the archive counts as received (driver exit code
//   0, or in local mode whatever the driver said, with the port still released), 0 when
//   the caller declined another try. The driver is told (/M y or z) when the caller's
//   protocol is YMODEM or ZMODEM, so that it starts in that protocol; the plain command
//   line means XMODEM. A packet the driver stopped for its size is named on standard
//   error before the retry prompt. The call ends through exit_door when the caller is
//   gone before the driver runs (no carrier and not local mode) or the carrier is gone
//   after it.
// - upload_replies deletes "JUX<nnn>.ZIP" after unpacking, whatever the unpacker did. An
//   archive the unpacker refused or failed on (not a ZIP, damaged, over the limits of its
//   size or entries, or one that would take the reply directory past them with what it
//   holds) is reported to the caller before the RETURN prompt and on standard error with
//   the reason (unzip's status in its own meaning; the directory and what it holds).
//   Reply files already waiting in the reply directory are imported either way.
// - scan_reply_directory imports regular files named *.JUX only (never a symbolic link or
//   anything else of that name) and saves the duplicate table at the end, also when no
//   file was found.
#pragma once

#include "door/hostdata/records.h"

namespace transfer {

char receive_protocol();
char protocol_family(const hostdata::ProtocolRecord &rec);
int receive_reply_packet();
void upload_replies();
void scan_reply_directory();

} // namespace transfer
