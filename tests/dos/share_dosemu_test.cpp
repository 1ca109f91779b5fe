// What only dosemu2 has (the lock-directory model in emulator_models.h, in its own
// process): JUXDOSEMU naming the lock directory and its path mapping, the markers the door
// makes and leaves, lock calls failing (the share rules beside both emulators are in
// share_test.cpp).
#include "emulator_models.h"
#include "platform/dos/share_dosemu.h"
#include "share_fixture.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>

namespace {

using model::Access;
using model::Kind;
using model::ModelProcess;
using model::Share;
using share_test::door_try;
using share_test::refused;

class DosemuShareTest : public share_test::ShareTest {
  protected:
    void SetUp() override {
        ShareTest::SetUp();
        lock_dir = dir / "dosemu2_0";
        ::setenv("JUXDOSEMU", lock_dir.c_str(), 1);
        ASSERT_EQ(::mkdir((dir / "bbs").c_str(), 0777), 0);
        dir.write("bbs/HDRH.SYS", "held");
    }
    void TearDown() override {
        ::unsetenv("JUXDOSEMU");
        ShareTest::TearDown();
    }
    std::string path() const { return dir / "bbs/HDRH.SYS"; }

    // The lock files of this process left anywhere under the lock directory.
    int own_lock_files() const {
        const std::string mine = "LCK.." + std::to_string(::getpid()) + "_";
        int n = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::recursive_directory_iterator(lock_dir, ec))
            if (e.path().filename().string().rfind(mine, 0) == 0)
                ++n;
        return n;
    }

    std::string lock_dir;
};

TEST_F(DosemuShareTest, DoorLocksOnlyItsOwnMarkersAndKeepsThemFromDrivers) {
    ModelProcess dos(Kind::dosemu, lock_dir);
    base::FileHandle holder = base::no_handle, reader = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 2, holder), 0);
    ASSERT_EQ(base::file_open(path(), 0, reader), 0);

    // Never a flock of the data file: another process takes one at once.
    EXPECT_TRUE(dos.can_flock(path()));
    // Never a lock on data bytes: the whole range below the door's own byte is free.
    int probe_fd = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe_fd, 0);
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = dos::share_lock_offset;
    ASSERT_EQ(::fcntl(probe_fd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_UNLCK);
    ::close(probe_fd);

    // Every descriptor into the lock directory (and the data file's) is close-on-exec.
    int into_lock_dir = 0;
    DIR *fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (struct dirent *e = ::readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        char target[4096];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target,
                               sizeof target - 1);
        if (n <= 0)
            continue;
        std::string t(target, static_cast<std::size_t>(n));
        if (t.rfind(lock_dir, 0) != 0 && t != path())
            continue;
        if (t.rfind(lock_dir, 0) == 0)
            ++into_lock_dir;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << t;
    }
    ::closedir(fds);
    // mode 2: four markers and the plain one, mode 0: two and the plain one; a directory and
    // a file each
    EXPECT_EQ(into_lock_dir, 16);

    EXPECT_EQ(base::file_close(reader), 0);
    EXPECT_EQ(base::file_close(holder), 0);
    EXPECT_EQ(own_lock_files(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(lock_dir)); // the last holder takes it all away
}

TEST_F(DosemuShareTest, PrefixMapsTheDoorsPathsOntoDosemusKeys) {
    // dosemu2 reaches the host directory under another name (its drive's path).
    const std::string emu = dir / "drive_c";
    ASSERT_EQ(::symlink((dir / "bbs").c_str(), emu.c_str()), 0);
    const std::string emu_path = emu + "/HDRH.SYS";
    ModelProcess dos(Kind::dosemu, lock_dir);

    struct Case {
        std::string juxdosemu;
        bool dos_refused;
    } cases[] = {
        {lock_dir, false}, // keys differ: the two sides do not see each other
        {lock_dir + ":" + (dir / "bbs") + "=" + emu, true},
        {lock_dir + ":" + (dir / "bbs") + "/=" + emu + "/", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.juxdosemu);
        ::setenv("JUXDOSEMU", c.juxdosemu.c_str(), 1);
        base::FileHandle holder = base::no_handle;
        ASSERT_EQ(base::file_open(path(), 2, holder), 0);
        int h = dos.open(emu_path, Access::read_write, Share::deny_write);
        EXPECT_EQ(h < 0, c.dos_refused);
        if (h >= 0)
            dos.close(h);
        EXPECT_EQ(base::file_close(holder), 0);
    }
}

TEST(DosemuKeyTest, KeysAreLinuxPathsWithBackslashes) {
    dos::dosemu::Settings plain, mapped;
    ASSERT_EQ(dos::dosemu::settings_from("/tmp/dosemu2_1000", plain), 1);
    EXPECT_EQ(plain.lock_dir, "/tmp/dosemu2_1000");
    ASSERT_EQ(dos::dosemu::settings_from("/tmp/l:/bbs=/home/s/.dosemu/drive_c/bbs", mapped), 1);
    EXPECT_EQ(mapped.lock_dir, "/tmp/l");
    dos::dosemu::Settings unused;
    EXPECT_EQ(dos::dosemu::settings_from(nullptr, unused), 0);
    EXPECT_EQ(dos::dosemu::settings_from("", unused), 0);
    for (const char *bad : {":/a=/b", "/tmp/l:/bbs", "/tmp/l:=/b", "/tmp/l:/a=", "/tmp/l:"})
        EXPECT_EQ(dos::dosemu::settings_from(bad, unused), -1) << bad;

    const std::string cwd = std::filesystem::current_path().string();
    std::string cwd_key = cwd;
    for (char &ch : cwd_key)
        if (ch == '/')
            ch = '\\';
    struct Case {
        const dos::dosemu::Settings &settings;
        std::string path, key;
    } cases[] = {
        {plain, "/bbs/msgs/HDRH.SYS", "\\bbs\\msgs\\HDRH.SYS"},
        {plain, "/bbs//msgs/./x/../HDRH.SYS", "\\bbs\\msgs\\HDRH.SYS"},
        {plain, "out2.qbs", cwd_key + "\\out2.qbs"},
        {mapped, "/bbs/HDRH.SYS", "\\home\\s\\.dosemu\\drive_c\\bbs\\HDRH.SYS"},
        {mapped, "/bbs2/HDRH.SYS", "\\bbs2\\HDRH.SYS"}, // whole components only
        {mapped, "/other/HDRH.SYS", "\\other\\HDRH.SYS"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos::dosemu::key_for(c.path, c.settings), c.key) << c.path;
}

TEST_F(DosemuShareTest, IllFormedSettingEndsTheCallAtOnce) {
    ::setenv("JUXDOSEMU", (lock_dir + ":" + dir.path()).c_str(), 1); // a prefix without its pair
    base::FileHandle h = base::no_handle;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(base::file_open(path(), 0, h), share_test::DoorExit);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(share_test::open_calls, 1); // no retry: it cannot get better
    EXPECT_NE(err.find("juxdoor: cannot open"), std::string::npos) << err;
}

// A lock call failing at any step of the door's open: the error reaches the caller and
// nothing stays held, so a DOS program's compatibility open then gets through.
int flock_calls = 0, failing_call = 0;
int fail_nth_flock(int fd, int operation) {
    if (++flock_calls == failing_call) {
        errno = EIO;
        return -1;
    }
    return dos::real_system_calls().flock(fd, operation);
}

TEST_F(DosemuShareTest, FailureAtAnyStepLeavesNothingHeld) {
    ModelProcess dos(Kind::dosemu, lock_dir);
    dos::SystemCalls failing = share_test::seam_calls();
    failing.flock = fail_nth_flock;
    const dos::SystemCalls seam = share_test::seam_calls();
    int failures = 0, calls = 0;
    for (failing_call = 1;; ++failing_call) {
        SCOPED_TRACE(failing_call);
        flock_calls = 0;
        dos::set_system_calls(&failing);
        int fd = -1;
        int r = dos::open_file(path(), true, fd);
        dos::set_system_calls(&seam);
        if (r == 0) {
            EXPECT_EQ(dos::close_file(fd), 0);
        } else {
            ++failures;
            EXPECT_EQ(r, dos::dos_error(EIO));
            EXPECT_EQ(dos::last_errno(), EIO);
        }
        int h = dos.open(path(), Access::read_write, Share::compat);
        EXPECT_GE(h, 0);
        if (h >= 0)
            dos.close(h);
        EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
        if (flock_calls < failing_call) {
            calls = flock_calls;
            break;
        }
    }
    // Ten locks (the exclusive one, four tests, five markers) of three flocks each: the
    // LCK.. file, the sweep for dead holders' files (whose failure costs nothing) and the
    // directory.
    EXPECT_EQ(calls, 30);
    EXPECT_EQ(failures, 20);
    EXPECT_EQ(own_lock_files(), 0);
}

// A call on the lock directory failing (the directory cannot be made, a lock's file
// cannot be created or moved into place): the door's open fails with the system's reason,
// nothing of it stays in the lock directory, and the same open works once the call does.
struct LockDirFault {
    const char *call;
    int error_number;
    int result;
};
std::string faulty_prefix; // calls on names under it fail
LockDirFault fault{"", 0, 0};
bool faulty(const char *call, const char *path) {
    if (std::strcmp(call, fault.call) != 0 ||
        std::strncmp(path, faulty_prefix.c_str(), faulty_prefix.size()) != 0)
        return false;
    errno = fault.error_number;
    return true;
}

TEST_F(DosemuShareTest, LockDirectoryCallsThatFailReachTheCaller) {
    using namespace dos::error;
    const LockDirFault cases[] = {
        {"mkdir", EACCES, access_denied}, // the lock directory itself cannot be made
        {"mkdir", ENOSPC, disk_full},
        {"open", EIO, general_failure}, // a lock's LCK.. file
        {"open", EMFILE, too_many_files},
        {"rename", EROFS, access_denied}, // the lock moved into place
    };
    dos::SystemCalls failing = share_test::seam_calls();
    failing.mkdir = [](const char *p, unsigned m) {
        return faulty("mkdir", p) ? -1 : dos::real_system_calls().mkdir(p, m);
    };
    failing.open = [](const char *p, int f, unsigned m) {
        return faulty("open", p) ? -1 : share_test::seam_open(p, f, m);
    };
    failing.rename = [](const char *a, const char *b) {
        return faulty("rename", a) ? -1 : dos::real_system_calls().rename(a, b);
    };
    const dos::SystemCalls seam = share_test::seam_calls();
    faulty_prefix = lock_dir;
    for (const LockDirFault &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error_number));
        fault = c;
        dos::set_system_calls(&failing);
        for (bool deny_write : {false, true}) {
            EXPECT_EQ(door_try(path(), deny_write), c.result);
            EXPECT_EQ(dos::last_errno(), c.error_number);
            EXPECT_EQ(dos::last_failure_reason(), std::strerror(c.error_number));
            EXPECT_EQ(own_lock_files(), 0);
        }
        dos::set_system_calls(&seam);
        EXPECT_EQ(door_try(path(), true), 0);
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_empty(lock_dir, ec) || ec) << "nothing held after";
    }
}

// A lock directory the door may not make is a refusal: the call ends at once with the
// reason on stderr, as for a host file it may not open.
TEST_F(DosemuShareTest, LockDirectoryThatCannotBeMadeEndsTheCallAtOnce) {
    dos::SystemCalls failing = share_test::seam_calls();
    failing.mkdir = [](const char *p, unsigned m) {
        return faulty("mkdir", p) ? -1 : dos::real_system_calls().mkdir(p, m);
    };
    faulty_prefix = lock_dir;
    fault = {"mkdir", EACCES, dos::error::access_denied};
    dos::set_system_calls(&failing);
    base::FileHandle h = base::no_handle;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(base::file_open(path(), 2, h), share_test::DoorExit);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(share_test::open_calls, 1) << "no retry: waiting cannot make the directory";
    EXPECT_NE(err.find("juxdoor: cannot open " + path() + ": Permission denied (DOS error 5)"),
              std::string::npos)
        << err;
}

// A plain file at a lock's path, as a door before this one left it for the exclusive lock
// and for markers, stands for nothing: the door replaces it, and dosemu2 is not stopped.
TEST_F(DosemuShareTest, PlainFilesLeftAtLockPathsAreReplaced) {
    const std::string key = dos::dosemu::key_for(path(), dos::dosemu::Settings{lock_dir, "", ""});
    ASSERT_EQ(::mkdir(lock_dir.c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((lock_dir + "/dosemu2_ex").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((lock_dir + "/dosemu2_sh").c_str(), 0775), 0);
    dir.write("dosemu2_0/dosemu2_ex/" + key, "");
    dir.write("dosemu2_0/dosemu2_sh/" + key, "");
    dir.write("dosemu2_0/dosemu2_sh/" + key + ".W", "");
    ASSERT_EQ(::mkdir((lock_dir + "/dosemu2_sh/" + key + ".R").c_str(), 0777), 0); // empty

    ModelProcess dos(Kind::dosemu, lock_dir);
    EXPECT_EQ(dos.open(path(), Access::read_only, Share::deny_none), -1); // as the issue met it

    base::FileHandle holder = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 2, holder), 0);
    struct stat st;
    ASSERT_EQ(::stat((lock_dir + "/dosemu2_sh/" + key).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0770u); // the temporary directory renamed into place
    EXPECT_EQ(dos.open(path(), Access::read_write, Share::deny_none), -1);
    EXPECT_EQ(base::file_close(holder), 0);

    EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
    int h = dos.open(path(), Access::read_write, Share::deny_all);
    EXPECT_GE(h, 0);
    if (h >= 0)
        dos.close(h);
}

// What the door leaves behind once a DOS program and the door have both let go: nothing, so
// every DOS open mode then behaves as with no door; while the door holds a file with
// writing denied only a DOS read-only deny-none open gets in.
TEST_F(DosemuShareTest, EveryDosOpenModeAsWithNoDoorOnceTheDoorLetGo) {
    ModelProcess dos(Kind::dosemu, lock_dir);
    const Access accesses[] = {Access::read_only, Access::write_only, Access::read_write};
    const Share shares[] = {Share::compat, Share::deny_all, Share::deny_write, Share::deny_read,
                            Share::deny_none};
    base::FileHandle holder = base::no_handle;
    ASSERT_EQ(base::file_open(path(), 2, holder), 0);
    for (Access a : accesses)
        for (Share s : shares) {
            SCOPED_TRACE(std::string(model::name(a)) + " " + model::name(s) + " beside mode 2");
            int h = dos.open(path(), a, s);
            EXPECT_EQ(h >= 0, a == Access::read_only && s == Share::deny_none);
            if (h >= 0)
                dos.close(h);
        }
    EXPECT_EQ(base::file_close(holder), 0);
    for (int round = 0; round < 2; ++round) {
        base::FileHandle reader = base::no_handle;
        ASSERT_EQ(base::file_open(path(), round == 0 ? 0 : 2, reader), 0);
        EXPECT_EQ(base::file_close(reader), 0);
        EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
        for (Access a : accesses)
            for (Share s : shares) {
                SCOPED_TRACE(std::string(model::name(a)) + " " + model::name(s) + " after");
                int h = dos.open(path(), a, s);
                EXPECT_GE(h, 0);
                if (h >= 0)
                    dos.close(h);
            }
    }
    EXPECT_TRUE(std::filesystem::is_empty(lock_dir));
}

} // namespace
