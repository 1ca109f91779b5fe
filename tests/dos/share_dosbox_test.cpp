// The door beside DOS programs under DOSBox-X (the model in emulator_models.h, in its own
// process): their share modes refuse the door and the door's refuse theirs; doors among
// themselves behave as before.
#include "emulator_models.h"
#include "share_fixture.h"

#include <cstdlib>

namespace {

using model::Access;
using model::Kind;
using model::ModelProcess;
using model::Share;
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

TEST_F(DosboxShareTest, DoorHonoursWhatDosProgramsHold) {
    struct Case {
        Access access;
        Share share;
        int mode0, mode2; // the door's results beside the holder
    } cases[] = {
        {Access::read_write, Share::deny_write, 0, 32}, // the host appending to a holding file
        {Access::read_only, Share::deny_write, 0, 32},
        {Access::read_write, Share::deny_none, 0, 0}, // takes nothing in DOSBox-X
        {Access::read_only, Share::deny_none, 0, 0},
        {Access::read_write, Share::deny_read, 32, 32},
        {Access::read_write, Share::deny_all, 32, 32},
        {Access::read_only, Share::deny_all, 0, 32}, // a read lock, as DOSBox-X takes it
    };
    ModelProcess dos(Kind::dosbox);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(model::name(c.access)) + " " + model::name(c.share));
        int h = dos.open(path(), c.access, c.share);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), false), c.mode0);
        EXPECT_EQ(door_try(path(), true), c.mode2);
        dos.close(h);
        EXPECT_EQ(door_try(path(), true), 0); // gone with the DOS close
    }
}

TEST_F(DosboxShareTest, DenyWriteHolderMakesTheDoorWaitThenEnd) {
    ModelProcess dos(Kind::dosbox);
    int h = dos.open(path(), Access::read_write, Share::deny_write);
    ASSERT_GE(h, 0);
    expect_wait_then_end(path());
    // The same wait ends well when the DOS program closes the file meanwhile.
    expect_wait_then_open(path(), [&] { dos.close(h); });
}

TEST_F(DosboxShareTest, DoorModeTwoRefusesDosWritersAndDenyWriters) {
    ModelProcess dos(Kind::dosbox);
    struct Case {
        Access access;
        Share share;
        bool opens;
    } cases[] = {
        {Access::read_write, Share::deny_write, false},
        {Access::read_write, Share::deny_none, false},
        {Access::write_only, Share::deny_none, false},
        {Access::read_write, Share::deny_all, false},
        {Access::read_only, Share::deny_none, true},
        {Access::read_only, Share::deny_write, true},
    };
    auto dos_tries = [&](const Case &c) {
        SCOPED_TRACE(std::string(model::name(c.access)) + " " + model::name(c.share));
        int h = dos.open(path(), c.access, c.share);
        EXPECT_EQ(h >= 0, c.opens);
        if (h >= 0)
            dos.close(h);
    };

    base::FileHandle holder = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 2, holder), 0);
    for (const Case &c : cases)
        dos_tries(c);

    // A mode-0 read of the same file in the door, opened and closed beside the holder,
    // must not take the holder's deny-write away with it.
    base::FileHandle reader = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    for (const Case &c : cases)
        dos_tries(c);
    EXPECT_EQ(base::file_close(reader), 0);
    for (const Case &c : cases)
        dos_tries(c);

    EXPECT_EQ(base::file_close(holder), 0);
    int h = dos.open(path(), Access::read_write, Share::deny_write);
    EXPECT_GE(h, 0);
    dos.close(h);

    // A mode-0 open denies nothing: every DOS open gets through beside it.
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    h = dos.open(path(), Access::read_write, Share::deny_all);
    EXPECT_GE(h, 0);
    dos.close(h);
    EXPECT_EQ(base::file_close(reader), 0);
}

TEST_F(DosboxShareTest, ModeZeroBesideADenyNoneWriterReadsAsBefore) {
    ModelProcess dos(Kind::dosbox);
    int h = dos.open(path(), Access::read_write, Share::deny_none);
    ASSERT_GE(h, 0);
    dos.append(h, "+more");
    base::FileHandle reader = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);
    char buf[32];
    uint32_t n = 0;
    EXPECT_EQ(base::file_read(reader, sizeof buf, buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "held+more");
    dos.append(h, "!"); // and the writer goes on writing beside the reader
    EXPECT_EQ(base::file_close(reader), 0);
    dos.close(h);
    EXPECT_EQ(dir.read("HDRH.SYS"), "held+more!");
}

TEST_F(DosboxShareTest, DoorsExcludeEachOtherAsBefore) {
    // Another node's door, and a door from before the emulator byte, in their own processes.
    for (Kind other : {Kind::door, Kind::old_door}) {
        SCOPED_TRACE(other == Kind::door ? "door" : "old door");
        ModelProcess node(other);
        int h = node.open(path(), Access::read_write, Share::deny_write);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), true), 32);
        EXPECT_EQ(door_try(path(), false), 0);
        node.close(h);

        base::FileHandle holder = base::no_handle;
        ASSERT_EQ(base::file_open(path(), 2, holder), 0);
        EXPECT_EQ(node.open(path(), Access::read_write, Share::deny_write), -1);
        h = node.open(path(), Access::read_only, Share::deny_none);
        EXPECT_GE(h, 0);
        node.close(h);
        EXPECT_EQ(base::file_close(holder), 0);

        // Readers on both sides never hold each other up.
        h = node.open(path(), Access::read_only, Share::deny_none);
        ASSERT_GE(h, 0);
        EXPECT_EQ(door_try(path(), false), 0);
        EXPECT_EQ(door_try(path(), true), 0);
        node.close(h);
    }
}

// The emulator byte's lock calls failing: a file system that cannot lock that far out is
// shared without it; any other failure reaches the caller and leaves nothing held.
int failing_errno = 0;
int fail_emulator_byte(int fd, int command, struct flock *lock) {
    if (lock->l_start == dos::emulator_share_offset) {
        errno = failing_errno;
        return -1;
    }
    return dos::real_share_calls().fcntl_lock(fd, command, lock);
}

TEST_F(DosboxShareTest, LockCallFailuresAtTheEmulatorByte) {
    const dos::ShareCalls failing{fail_emulator_byte, dos::real_share_calls().flock};
    struct Case {
        int error_number;
        int result; // of both modes
    } cases[] = {{EINVAL, 0}, {EOVERFLOW, 0}, {EIO, dos::dos_error(EIO)}, {ENOLCK, 33}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error_number);
        failing_errno = c.error_number;
        dos::set_share_calls(&failing);
        EXPECT_EQ(door_try(path(), false), c.result);
        EXPECT_EQ(door_try(path(), true), c.result);
        if (c.result != 0) {
            EXPECT_EQ(dos::last_errno(), c.error_number);
        }
        dos::set_share_calls(nullptr);
        EXPECT_EQ(door_try(path(), true), 0); // the failed open left its own byte free
    }
}

} // namespace
