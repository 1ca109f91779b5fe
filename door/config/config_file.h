// The conference configuration file: which conferences the caller reads, by name and
// number, for the caller's offline reader; one ConfigEntry (door/hostdata/records.h) per
// conference of the caller's list.
//
// Contract:
// - write_config_file makes the file at `path` (replacing one of that name), held as a
//   work file while it lives (base/work_file.h): one ConfigEntry per entry of the
//   caller's list, in list order. An entry whose number is 0 or below, or whose record
//   would lie at or beyond the end of msgboard.qbs, is left out. Names are cut to 31
//   characters so the field always holds its zero. An empty list gives an empty file.
//   False when the file was not made: one that cannot be created is not reported (the
//   callers say it was not sent); a look-up, seek or read of msgboard.qbs that fails (its
//   end is no failure), or a write or flush of the file, removes the file, with one
//   stderr line naming the file (an entry without its name would pass for a conference
//   that has none). A msgboard.qbs that cannot be opened ends the call in the file layer.
// - send_config_file writes "<host_dir>/HHMMSSCC.CTL", sends it with send_file and
//   deletes it whatever happened; it is the work file meanwhile, so a call that ends
//   during the transfer leaves nothing behind. A file that cannot be made is named on
//   standard error and not sent.
// - add_config_to_packet writes "HHMMSSCC.@@@" in the current directory and moves it into
//   "OFF<nnn>.ZIP" with pkzip; the port is already released. Returns pkzip's exit code,
//   1 when the file could not be made. A file the archiver did not take is removed.
// - Both names are the time of day's; a name another node's file already has is never
//   touched: the next hundredth's is taken (base/work_file.h).
#pragma once

#include <cstdint>
#include <string>

#include "door/hostdata/records.h"

namespace config {

using hostdata::ConfigEntry;

bool write_config_file(const std::string &path);
void send_config_file();
int16_t add_config_to_packet();

} // namespace config
