// The D command: new messages of the caller's conferences into a packet, archived and sent.
//
// Contract:
// - New messages are those numbered above the caller's last-read pointer. A scan starts at
//   pointer + 1, or at low_msg when older messages were purged below the pointer; a
//   pointer above high_msg (or with its top bit set) counts as high_msg: nothing new.
// - A scan examines every complete header from its start (also beyond high_msg), packs
//   each one that is not flagged (flag_byte1 0x20) and whose text length is 0 to 19,999,
//   and stops when the packet holds 500 messages. The pointer written back is the number
//   of the last message examined; a conference with nothing new keeps its pointer.
// - The caller's pointers change, and the user record is written, only after send_file
//   reported success. The packet file and then the archive are the work file, so every
//   end of the call removes them; the command removes them itself on every return.
// - A list entry whose message files are missing, or whose conference has no record in
//   msgboard.qbs, shows no line and keeps its pointer. A msgboard.qbs that cannot be read
//   ends the call through fatal_error, as an unreadable header does: a packet without the
//   conference would pass for the whole of the caller's mail.
// - A user record that cannot be written after the transfer leaves the pointers where
//   they were, in memory too (the same messages come again); the caller is told so in one
//   line (then press_return, unless the caller said goodbye), and standard error names the
//   file.
// - Every header examined shows one spinner glyph and a backspace (at most a few kilobytes
//   a scan: 500 packed messages plus those passed over). The line's carrier and the clock
//   are looked at every 1,024 headers and before every packed message.
// - A failed write to the packet file, a failed read or seek of a text, or of the header
//   file part-way through a scan (the end of either file is no failure), ends the call
//   through fatal_error: a packet with a hole, or cut short, would move the pointers past
//   messages the caller never received, or pass for all of them.
// - Only a whole packet is sent: both archiver runs exited 0 and the archive's directory
//   lists the packet file at the size it had. Otherwise the archive and the work files
//   go, the caller is told that nothing was sent, the pointers stay, and standard error
//   gets the archiver's status.
// - The packet file is new and held while it lives (base/work_file.h): another node's
//   start-up sweep never takes it for what a stopped door left, and a node that begins a
//   download within the same hundredth of a second gets the next hundredth's name.
#pragma once

#include <cstdint>
#include <string>

namespace packet {

// The D command: scan, ask, pack, send and commit; the pointers move only after a sent
// packet.
void download_packet();
// Appends the new messages of one conference to the packet file and shows its row.
// pointer: in, the caller's last-read pointer of the conference; out, the number of the
// last message examined. 0 when it ran to its end, -1 when the carrier was lost. Writes
// pointer and total back only when its scan loop ran to its end (a conference with
// nothing new keeps the pointer as it was).
int scan_conference(const std::string &packet_path, int16_t conference, int16_t &pointer,
                    int16_t limit, int16_t &total);

} // namespace packet
