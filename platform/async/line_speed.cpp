// termios2 speed programming: see line_speed.h.
#include "platform/async/line_speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace async {

int set_custom_speed(int fd, long speed_bps) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    // Both rate fields are cleared first, since leftover bits ORed with BOTHER could select a
    // fixed rate and the speeds below would be ignored.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(speed_bps);
    t.c_ospeed = static_cast<speed_t>(speed_bps);
    // Takes effect at once, without waiting for queued output to drain.
    if (ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    return 0;
}

} // namespace async
