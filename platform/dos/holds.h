// Holds on the door's work files, and the removal of what a stopped door left.
//
// Contract:
// - A work file whose name carries no node number (the packet "HHMMSSCC.PKT", the
//   configuration copy "HHMMSSCC.@@@", the control file "HHMMSSCC.CTL") is held while it
//   lives: its creator keeps an open-file-description read lock on the one byte at
//   hold_lock_offset, apart from the sharing lock's byte (lock_bytes.h), so a hold never
//   meets a deny-write open. The hold goes with release_hold or the holder's death, never with
//   the closing of another descriptor of the file.
// - create_held_file makes the name appear already held where the file system can (an
//   unnamed file linked into place); elsewhere, and when a file of that name exists (it
//   is then cut to length 0, as create_file does), the hold follows the creation at once.
//   Exclusive, it never touches a file that exists: file_exists, as create_new_file gives.
// - Every system call here goes through the file layer's table (files.h).
// - remove_unheld removes a file only while it holds a write lock on the hold byte and the
//   sharing lock's byte itself (and all between them), which it cannot have while a living process
//   holds the file or has it open with writing denied: such a file stays.
// - Results are DOS codes as in files.h; errno stays readable through last_errno() only
//   for calls of files.h, so the functions here give the errno in *error_number.
#pragma once

#include "platform/dos/errors.h"
#include "platform/dos/lock_bytes.h"

#include <string>
#include <vector>

namespace dos {

// Creates (or cuts to length 0) `path` for reading and writing in `fd`, held through the
// second descriptor `hold` until release_hold(hold). DOS result; on failure nothing is open.
int create_held_file(const std::string &path, int &fd, int &hold, bool exclusive = false,
                     int *error_number = nullptr);
void release_hold(int hold);
// 0 removed; sharing_violation: some process holds it; file_not_found: no such file;
// another DOS result otherwise.
int remove_unheld(const std::string &path, int *error_number = nullptr);
// Removes a directory and everything in it, never following a symbolic link. DOS result.
int remove_tree(const std::string &path, int *error_number = nullptr);
// The bare names in `directory` that match `name_pattern` (fnmatch: *, ? and [...], a-z
// without regard to case), of every kind, "." and ".." left out. Empty when the directory
// cannot be read.
std::vector<std::string> list_names(const std::string &directory, const std::string &name_pattern);

} // namespace dos
