// Line speeds without a B-constant (14400, 28800, ...) through termios2 and BOTHER.
//
// Kept apart from line_io.cpp because <asm/termbits.h> and <termios.h> cannot share a
// translation unit. Nothing here includes either.
#pragma once

namespace async {

// Sets input and output speed of the tty fd to speed_bps exactly (BOTHER), leaving every
// other terminal setting as it is. 0, or the errno of the failing ioctl.
int set_custom_speed(int fd, long speed_bps);

} // namespace async
