// The speed a tty is programmed with, read through termios2 (which sees speeds without a
// B-constant); in a file of its own since <asm/termbits.h> and <termios.h> cannot share a
// translation unit.
#pragma once

namespace async_test {

// The output speed of the tty fd in bits per second; -1 when it cannot be read.
long line_speed_bps(int fd);

} // namespace async_test
