// The bytes the door locks, all in one chart.
//
// Every lock the door takes on a file lies far beyond the file's data, so it never stops a
// read or write of real records, and each byte has one job. All are open-file-description
// locks: they go with the last close of the handle that took them or with its holder's
// death, never with the close of another descriptor of the same file.
//
//   0x7FFFFFE0  hold_lock_offset: a read lock while a work file lives (create_held_file,
//               holds.h). Apart from the sharing byte, so a hold never meets a
//               deny-write open and two holders never refuse each other.
//   0x7FFFFFF0  share_lock_offset: a write lock for a deny-write open (open_file,
//               files.h). Two such opens conflict, in one process or two. Just below
//               2 GiB: host files are addressed with signed 32-bit offsets, so no data
//               byte ever lies here, and a file system with 32-bit locks still has it.
//   0x7FFFFFE0  a write lock over both bytes above, taken by remove_unheld (holds.h)
//   ..7FFFFFF0  before it removes a file: it cannot be had while anyone holds the
//               file or denies writing, so a living door's file stays.
//   2^32        emulator_share_offset: a read lock for a deny-write open and a probe
//               for anyone else's lock (share_open, share.h). It is where a DOS
//               emulator with share support locks for its own programs' opens; a file
//               system that cannot lock this far out is one no emulator shares through.
#pragma once

#include <cstdint>

namespace dos {

constexpr int64_t hold_lock_offset = 0x7FFFFFE0;
constexpr int64_t share_lock_offset = 0x7FFFFFF0;
// The bytes remove_unheld locks: from the hold byte to the sharing byte, both included.
constexpr int64_t hold_and_share_bytes = share_lock_offset - hold_lock_offset + 1;
constexpr int64_t emulator_share_offset = int64_t{1} << 32;

static_assert(hold_lock_offset < share_lock_offset, "a hold never meets a deny-write open");
static_assert(share_lock_offset < (int64_t{1} << 31), "the door's bytes fit a 32-bit lock");

} // namespace dos
