// Sharing with DOS programs that run under an emulator beside the door.
//
// The host BBS and its maintenance programs may run under a DOS emulator whose drives are
// host directories, with the door native beside them. The door's own byte (lock_bytes.h,
// share_lock_offset) keeps doors apart and nothing else; this layer makes the same opens
// visible to the emulator's share code, and honours what the emulator's DOS programs hold.
// A mode-2 open (deny_write) counts as a DOS read/write deny-write open, a mode-0 open as a
// read-only deny-none open.
//
// Contract:
// - share_open runs once the data file is open and the door's own byte is held. It makes
//   one attempt and returns a DOS code: 0 (the holding is made and stays with `fd` until
//   share_close), sharing_violation when a DOS program's share mode refuses the open (or
//   the emulator is in the middle of its own open of the file), invalid_function when
//   JUXDOSEMU is ill-formed, another DOS code for a failing system call.
//   On any failure nothing is held here and the caller closes `fd`; `error_number` then
//   holds the errno behind it (EAGAIN for a refusal).
// - share_close is called with every descriptor before it is closed; a descriptor without
//   a holding is left alone.
// - Emulator byte (always on): one byte at emulator_share_offset (lock_bytes.h), as a
//   DOSBox-X with share support locks it for its DOS opens: it holds a classic read lock there
//   while a DOS program denies writing, a write lock while one denies reading. A mode-2 open fails
//   when anyone else holds either kind and then holds a read lock there itself; a mode-0 open fails
//   on a write lock and holds nothing. The door's lock is an open-file-description lock (see
//   share.cpp for why), so it lasts as long as the door's own byte.
// - Lock directory (on when JUXDOSEMU names one): dosemu2's share markers, see
//   share_dosemu.h. The door never locks data bytes nor flocks a data file.
// - Every descriptor this layer opens is close-on-exec: no transfer driver inherits one.
// - Every lock call and every call on the lock directory goes through the file layer's
//   table (files.h, SystemCalls).
#pragma once

#include "platform/dos/errors.h"
#include "platform/dos/lock_bytes.h"

#include <string>

namespace dos {

int share_open(int fd, const std::string &path, bool deny_write, int &error_number);
void share_close(int fd);

} // namespace dos
