// The DOS result codes the door makes and tests, named once.
//
// Every operation of the file layer and of the door's records returns one of these (0 is
// success). They are DOS's own numbers, so a stderr line's "(DOS error 32)" reads as a
// sysop who knows DOS expects. A device error is device_error plus the critical-error code
// a DOS driver would have reported.
#pragma once

namespace dos::error {

constexpr int none = 0;
constexpr int invalid_function = 1;
constexpr int file_not_found = 2;
constexpr int path_not_found = 3;
constexpr int too_many_files = 4;
constexpr int access_denied = 5;
constexpr int invalid_handle = 6;
constexpr int no_memory = 8;
constexpr int invalid_data = 13;
constexpr int seek_error = 25;
constexpr int sharing_violation = 32;
constexpr int lock_violation = 33;
constexpr int disk_full = 39;
constexpr int file_exists = 80;

constexpr int device_error = 128;
constexpr int drive_not_ready = device_error + 2;
constexpr int data_error = device_error + 4;
constexpr int general_failure = device_error + 12;

} // namespace dos::error
