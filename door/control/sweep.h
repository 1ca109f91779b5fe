// The door's litter: work files held while they live, and the start-up sweep of what a
// stopped door of this node left behind.
//
// Contract:
// - file_create_work creates a work file whose name carries no node number (the packet,
//   the configuration copy, the control file), as file_create does, and holds it until
//   the call ends or the file is gone and another work file is created: another node's
//   sweep never removes it meanwhile. DOS result.
// - file_create_work_named creates such a file, new, named "HHMMSSCC.<extension>" after
//   the time of day, in `directory` ("" for the current one), and gives its path. A name
//   that exists (in any case) is never touched: two nodes that begin the same work within
//   one hundredth of a second would otherwise share one file, so the next hundredth's
//   name is taken, and so on through one second of names (then 80).
// - sweep_leftovers runs once at start-up, before anything of this call exists. It
//   removes, in the host directory: ".DUPS_JUX.<nnn>.*.tmp", and "HHMMSSCC.PKT" and
//   "HHMMSSCC.CTL" that nobody holds; in the reply directory "tarc<n>": the unpacker's
//   ".pkunzip.*"; in the current directory: ".user<n>.qbs.*.tmp", "OFF<nnn>.ZIP", the
//   archiver's ".pkzip.OFF<nnn>.ZIP.*", the receive driver's ".xmodem-rx.<nnn>.*", and
//   "HHMMSSCC.@@@" that nobody holds. Names that carry another node's number, and files
//   a living door holds, are never touched; "JUX<nnn>.ZIP" stays (a sysop may have
//   placed it by hand). One line per removal goes to standard error.
#pragma once

#include <string>

#include "door/control/file_layer.h"

namespace control {

int file_create_work(const std::string &path, FileHandle &handle);
int file_create_work_named(const std::string &directory, const char *extension, std::string &path,
                           FileHandle &handle);
void sweep_leftovers();

} // namespace control
