// The caller's user record written back beside a DOS program that holds it open under an
// emulator (the models in emulator_models.h, each in its own process): the write-back waits
// while the program denies writing, goes into the one file the program has open, and is
// whole and on the disk once it reports success.
#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "emulator_models.h"
#include "share_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

using model::Access;
using model::Kind;
using model::ModelProcess;
using model::Share;

class UserRecordShareTest : public share_test::ShareTest {
  protected:
    void SetUp() override {
        ShareTest::SetUp();
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(
            dir.path()); // the per-node files live in the current directory
        base::settings().host_dir = dir.path();
        base::settings().node_number = 1;
        dir.write("sysinfo.qbs", std::string(16, '\1'));
        dir.write("out1.qbs", std::string(180, '\0'));
        std::string user(hostdata::UserRecord::size, '\0');
        user.replace(0, 6, "CALLER");
        user[200] = 2; // two conferences
        dir.write("user1.qbs", user);
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        ::unsetenv("JUXDOSEMU");
        ShareTest::TearDown();
    }
    std::filesystem::path old_cwd;
};

TEST_F(UserRecordShareTest, WriteBackWaitsForAHolderAndLandsInItsFile) {
    for (Kind kind : {Kind::dosbox, Kind::dosemu}) {
        SCOPED_TRACE(kind == Kind::dosbox ? "DOSBox-X" : "dosemu2");
        const std::string lock_dir = dir / "dosemu2_lock";
        if (kind == Kind::dosemu)
            ::setenv("JUXDOSEMU", lock_dir.c_str(), 1);
        else
            ::unsetenv("JUXDOSEMU");
        hostdata::load_host_records();
        struct stat before;
        ASSERT_EQ(::stat((dir / "user1.qbs").c_str(), &before), 0);

        // The host's program has the record open: once denying writing, once only reading.
        ModelProcess dos(kind, lock_dir);
        int holder = dos.open(dir / "user1.qbs", Access::read_write, Share::deny_write);
        ASSERT_GE(holder, 0);
        int reader = dos.open(dir / "user1.qbs", Access::read_only, Share::deny_none);
        ASSERT_GE(reader, 0);

        const uint16_t pointer = kind == Kind::dosbox ? 0x1234 : 0x4321;
        hostdata::user_record().set_last_read(1, pointer);
        hostdata::user_record().set_last_read(2, 7);
        int opens = 0;
        share_test::on_open = [&](const char *path) {
            if (std::string(path).find("user1.qbs") != std::string::npos && ++opens == 3)
                dos.close(holder); // the holder lets go at the door's third try
        };
        EXPECT_EQ(hostdata::save_user_record(), 0);
        share_test::on_open = nullptr;
        EXPECT_GE(opens, 3);

        // The program's own handle reads the new pointers: the same file, written in place.
        const std::string seen = dos.read_all(reader);
        ASSERT_EQ(seen.size(), hostdata::UserRecord::size);
        EXPECT_EQ(seen.substr(0, 6), "CALLER");
        EXPECT_EQ(static_cast<uint8_t>(seen[204]), pointer & 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(seen[205]), pointer >> 8);
        EXPECT_EQ(static_cast<uint8_t>(seen[206]), 7);
        struct stat after;
        ASSERT_EQ(::stat((dir / "user1.qbs").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        dos.close(reader);
        if (kind == Kind::dosemu) {
            EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
        }
    }
}

// A holder that never lets go: the write-back gives up after the file layer's five minutes
// with the sharing violation, so the packet builder keeps the old pointers and says so.
TEST_F(UserRecordShareTest, HolderThatStaysMakesTheWriteBackFail) {
    hostdata::load_host_records();
    const std::string on_disk = dir.read("user1.qbs");
    ModelProcess dos(Kind::dosbox);
    int holder = dos.open(dir / "user1.qbs", Access::read_write, Share::deny_write);
    ASSERT_GE(holder, 0);
    dos::Timestamp fake{1700000000, 0};
    dos::set_time_source([&] {
        fake.seconds += 5;
        return fake;
    });
    hostdata::user_record().set_last_read(1, 99);
    EXPECT_EQ(hostdata::save_user_record(), share_test::refused);
    dos::set_time_source({});
    EXPECT_EQ(dir.read("user1.qbs"), on_disk);
    dos.close(holder);
}

// A failing write or flush reaches the caller, who then keeps the old pointers.
int fsync_errno = 0;
int failing_fsync(int fd) {
    if (fsync_errno != 0) {
        errno = fsync_errno;
        return -1;
    }
    return dos::real_system_calls().fsync(fd);
}
int pwrites = 0;
long short_write_at(int fd, const void *b, std::size_t n, int64_t offset) {
    if (++pwrites > 1) {
        errno = ENOSPC; // the first part went, then the disk filled
        return -1;
    }
    return dos::real_system_calls().pwrite(fd, b, n > 100 ? 100 : n, offset);
}

TEST_F(UserRecordShareTest, WriteAndFlushFailuresAreReported) {
    hostdata::load_host_records();
    struct Case {
        const char *what;
        int fsync_error;
        bool short_write;
        int expected;
    } cases[] = {
        {"flush fails", EIO, false, dos::dos_error(EIO)},
        {"disk full at the flush", ENOSPC, false, dos::dos_error(ENOSPC)},
        {"disk full part-way through the write", 0, true, dos::dos_error(ENOSPC)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dos::SystemCalls table{share_test::seam_open, share_test::seam_read, share_test::seam_write,
                               failing_fsync, share_test::seam_rename};
        table.fdatasync = failing_fsync; // the record's flush is a data flush
        if (c.short_write)
            table.pwrite = short_write_at;
        dos::set_system_calls(&table);
        fsync_errno = c.fsync_error;
        pwrites = 0;
        const int rc = hostdata::save_user_record();
        fsync_errno = 0;
        dos::set_system_calls(nullptr);
        EXPECT_EQ(rc, c.expected);
    }
    // With nothing failing it succeeds, and nothing was left open or beside the record.
    EXPECT_EQ(hostdata::save_user_record(), 0);
    EXPECT_EQ(dir.entry_count(), 3u);
}

} // namespace
