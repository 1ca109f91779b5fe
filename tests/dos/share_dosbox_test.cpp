// The door's share lock beside DOSBox-X when the emulator byte's lock calls fail (the
// share rules beside both emulators are in share_test.cpp).
#include "emulator_models.h"
#include "share_fixture.h"

#include <cstdlib>

namespace {

using share_test::door_try;

class DosboxShareTest : public share_test::ShareTest {
  protected:
    void SetUp() override {
        ShareTest::SetUp();
        ::unsetenv("JUXDOSEMU");
        dir.write("HDRH.SYS", "held");
    }
    std::string path() const { return dir / "HDRH.SYS"; }
};

// The emulator byte's lock calls failing: a file system that cannot lock that far out is
// shared without it; any other failure reaches the caller and leaves nothing held.
int failing_errno = 0;
int fail_emulator_byte(int fd, int command, void *argument) {
    const bool lock_call = command == F_OFD_SETLK || command == F_OFD_GETLK;
    if (lock_call && static_cast<struct flock *>(argument)->l_start == dos::emulator_share_offset) {
        errno = failing_errno;
        return -1;
    }
    return dos::real_system_calls().fcntl(fd, command, argument);
}

TEST_F(DosboxShareTest, LockCallFailuresAtTheEmulatorByte) {
    dos::SystemCalls failing = share_test::seam_calls();
    failing.fcntl = fail_emulator_byte;
    const dos::SystemCalls seam = share_test::seam_calls();
    struct Case {
        int error_number;
        int result; // of both modes
    } cases[] = {{EINVAL, 0},
                 {EOVERFLOW, 0},
                 {EIO, dos::dos_error(EIO)},
                 {ENOLCK, dos::error::lock_violation}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error_number);
        failing_errno = c.error_number;
        dos::set_system_calls(&failing);
        EXPECT_EQ(door_try(path(), false), c.result);
        EXPECT_EQ(door_try(path(), true), c.result);
        if (c.result != 0) {
            EXPECT_EQ(dos::last_errno(), c.error_number);
        }
        dos::set_system_calls(&seam);
        EXPECT_EQ(door_try(path(), true), 0); // the failed open left its own byte free
    }
}

} // namespace
