// The start-up sweep of what a stopped door of this node left behind.
//
// Contract:
// - sweep_leftovers runs once at start-up, before anything of this call exists. It
//   removes, in the host directory: ".DUPS_JUX.<nnn>.*.tmp", and "HHMMSSCC.PKT" and
//   "HHMMSSCC.CTL" that nobody holds (work_file.h); in the reply directory "tarc<n>": the
//   unpacker's ".pkunzip.*"; in the current directory: ".user<n>.qbs.*.tmp",
//   "OFF<nnn>.ZIP", the archiver's ".pkzip.OFF<nnn>.ZIP.*", the receive driver's
//   ".xmodem-rx.<nnn>.*", and "HHMMSSCC.@@@" that nobody holds. Names that carry another
//   node's number, and files a living door holds, are never touched; "JUX<nnn>.ZIP" stays
//   (a sysop may have placed it by hand). One line per removal goes to standard error.
#pragma once

namespace base {

void sweep_leftovers();

} // namespace base
