/*
 * Asks the kernel for a tty's numeric output speed.
 */
#include "tests/async/line_speed_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace async_test {

long line_speed_bps(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    // c_ospeed holds the rate itself, so 14400 comes back as 14400.
    return static_cast<long>(t.c_ospeed);
}

} // namespace async_test
