// The file layer on real files in a scratch directory: sharing modes across processes, the
// open retry and its end, the case-insensitive names, searches, seek, create and replace.
#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "platform/dos/clock.h"
#include "platform/dos/files.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct DoorExit {};
[[noreturn]] void throw_exit() {
    throw DoorExit{};
}

// The system-call seam: counts opens and lets a test script open, read, write and rename.
int open_calls = 0;
std::function<int(const char *, int, unsigned)> on_open;
std::function<long(int, void *, std::size_t)> on_read;
std::function<long(int, const void *, std::size_t)> on_write;
std::function<int(const char *, const char *)> on_rename;

int seam_open(const char *p, int flags, unsigned mode) {
    ++open_calls;
    return on_open ? on_open(p, flags, mode) : dos::real_system_calls().open(p, flags, mode);
}
long seam_read(int fd, void *b, std::size_t n) {
    return on_read ? on_read(fd, b, n) : dos::real_system_calls().read(fd, b, n);
}
long seam_write(int fd, const void *b, std::size_t n) {
    return on_write ? on_write(fd, b, n) : dos::real_system_calls().write(fd, b, n);
}
int seam_rename(const char *a, const char *b) {
    return on_rename ? on_rename(a, b) : dos::real_system_calls().rename(a, b);
}
int seam_fsync(int fd) {
    return dos::real_system_calls().fsync(fd);
}

const dos::SystemCalls seam_calls{seam_open, seam_read, seam_write, seam_fsync, seam_rename};

std::string read_all(base::FileHandle h) {
    std::string out(4096, '\0');
    uint32_t n = 0;
    EXPECT_EQ(base::file_read(h, static_cast<uint32_t>(out.size()), out.data(), n), 0);
    out.resize(n);
    return out;
}

// Waits for one byte on `fd`; false after a generous timeout.
bool wait_byte(int fd, char expected) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    if (::poll(&p, 1, 60000) != 1)
        return false;
    char c = 0;
    return ::read(fd, &c, 1) == 1 && c == expected;
}

class FileLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base::set_exit_override(throw_exit);
        open_calls = 0;
        dos::set_system_calls(&seam_calls);
    }
    void TearDown() override {
        on_open = nullptr;
        on_read = nullptr;
        on_write = nullptr;
        on_rename = nullptr;
        dos::set_system_calls(nullptr);
        dos::set_time_source({});
        base::set_exit_override(nullptr);
    }
    TestDir dir;
};

TEST_F(FileLayerTest, SharingModesAcrossTwoProcesses) {
    dir.write("hdrh.sys", "data");
    const std::string path = dir / "hdrh.sys";
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        try {
            base::FileHandle h;
            base::file_open(path, 2, h);
            char c;
            if (::write(held[1], "H", 1) == 1 && ::read(release[0], &c, 1) == 1)
                code = base::file_close(h);
        } catch (...) {
        }
        ::_exit(code);
    }
    ASSERT_TRUE(wait_byte(held[0], 'H'));

    // One attempt against the holder meets the sharing violation.
    int fd = -1;
    EXPECT_EQ(dos::open_file(path, true, fd), dos::error::sharing_violation);

    // Mode 0 denies nothing and asks only to read: it succeeds beside the holder.
    base::FileHandle reader;
    ASSERT_EQ(base::file_open(path, 0, reader), 0);
    EXPECT_EQ(read_all(reader), "data");
    EXPECT_EQ(base::file_close(reader), 0);

    // The holder lets go while our mode-2 open is retrying.
    open_calls = 0;
    on_open = [&](const char *p, int f, unsigned m) {
        if (open_calls == 3) {
            EXPECT_EQ(::write(release[1], "R", 1), 1);
        }
        return dos::real_system_calls().open(p, f, m);
    };
    base::FileHandle writer = base::no_handle;
    EXPECT_EQ(base::file_open(path, 2, writer), 0);
    EXPECT_GE(open_calls, 3);
    on_open = nullptr;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Now we hold it: a second mode-2 open in this same process conflicts too, and
    // opening and closing a reader of the same file does not drop our hold.
    ASSERT_NE(writer, base::no_handle);
    ASSERT_EQ(base::file_open(path, 0, reader), 0);
    EXPECT_EQ(base::file_close(reader), 0);
    EXPECT_EQ(dos::open_file(path, true, fd), dos::error::sharing_violation);
    EXPECT_EQ(base::file_close(writer), 0);
    ASSERT_EQ(dos::open_file(path, true, fd), 0);
    EXPECT_EQ(dos::close_file(fd), 0);
    for (int p : {held[0], held[1], release[0], release[1]})
        ::close(p);
}

TEST_F(FileLayerTest, RetryThatRunsOutEndsTheCall) {
    dir.write("protocol.cfg", "x");
    base::FileHandle holder;
    ASSERT_EQ(base::file_open(dir / "protocol.cfg", 2, holder), 0);

    // Every reading of the clock moves it on five seconds.
    dos::Timestamp fake{1700000000, 0};
    const int64_t start = fake.seconds;
    dos::set_time_source([&] {
        fake.seconds += 5;
        return fake;
    });
    open_calls = 0;
    base::FileHandle h;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(base::file_open(dir / "protocol.cfg", 2, h), DoorExit);
    std::string err = ::testing::internal::GetCapturedStderr();
    const int64_t elapsed = fake.seconds - start;
    EXPECT_GE(elapsed, 300); // gave up only once five minutes had gone by
    EXPECT_LE(elapsed, 310);
    EXPECT_GT(open_calls, 2);
    EXPECT_NE(err.find("juxdoor: cannot open"), std::string::npos) << err;
    base::file_close(holder);
}

TEST_F(FileLayerTest, MissingFileEndsAtOnceWithoutRetry) {
    base::FileHandle h;
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(base::file_open(dir / "sysinfo.qbs", 0, h), DoorExit);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(open_calls, 1);
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

TEST_F(FileLayerTest, ErrorClassDecidesBetweenRetryAndEnd) {
    dir.write("f", "1");
    struct Case {
        int first_errno, then_errno;
        int failures; // attempts that fail before the rest take their real course
        bool ends;    // the call ends instead of the open succeeding
        int attempts; // opens made in all
    } cases[] = {
        {ENOENT, 0, 1, true, 1},
        {ENOTDIR, 0, 1, true, 1},
        {EMFILE, 0, 1, true, 1},
        {ENFILE, 0, 1, true, 1},
        // Permissions and a read-only file system do not change by waiting.
        {EACCES, 0, 1, true, 1},
        {EPERM, 0, 1, true, 1},
        {EROFS, 0, 1, true, 1},
        {EIO, 0, 3, false, 4},
        {ENXIO, 0, 3, false, 4},
        {EAGAIN, 0, 3, false, 4},
        {EIO, ENOENT, 3, true, 3}, // 2 on a retry ends it too
        {EIO, EACCES, 3, true, 3}, // and so does a refusal on a retry
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("errno ") + std::to_string(c.first_errno));
        open_calls = 0;
        on_open = [&](const char *p, int f, unsigned m) {
            if (open_calls <= c.failures) {
                errno = (c.then_errno && open_calls == c.failures) ? c.then_errno : c.first_errno;
                return -1;
            }
            return dos::real_system_calls().open(p, f, m);
        };
        base::FileHandle h = base::no_handle;
        ::testing::internal::CaptureStderr();
        bool ended = false;
        try {
            base::file_open(dir / "f", 0, h);
        } catch (const DoorExit &) {
            ended = true;
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ended, c.ends);
        EXPECT_EQ(open_calls, c.attempts);
        if (!ended) {
            EXPECT_EQ(base::file_close(h), 0);
        }
    }
}

TEST(DosErrorTest, MapsErrnoOntoDosCodes) {
    using namespace dos::error;
    const std::pair<int, int> cases[] = {{0, none},
                                         {ENOENT, file_not_found},
                                         {ENOTDIR, path_not_found},
                                         {EMFILE, too_many_files},
                                         {ENFILE, too_many_files},
                                         {EACCES, access_denied},
                                         {EPERM, access_denied},
                                         {EROFS, access_denied},
                                         {EAGAIN, sharing_violation},
                                         {ENOLCK, lock_violation},
                                         {ENOSPC, disk_full},
                                         {EEXIST, file_exists},
                                         {EIO, general_failure},
                                         {ENXIO, drive_not_ready},
                                         {EBADMSG, data_error}};
    for (auto [e, code] : cases)
        EXPECT_EQ(dos::dos_error(e), code) << "errno " << e;
    for (int device : {EIO, ENXIO, ENODEV, ESTALE}) {
        EXPECT_GT(dos::dos_error(device), dos::error::device_error) << "errno " << device;
        EXPECT_LT(dos::dos_error(device), 256) << "errno " << device;
    }
}

TEST_F(FileLayerTest, NamesMatchWithoutRegardToCase) {
    dir.write("KEY.DEF", "abc");
    base::FileHandle h;
    ASSERT_EQ(base::file_open(dir / "key.def", 0, h), 0);
    EXPECT_EQ(read_all(h), "abc");
    base::file_close(h);

    EXPECT_EQ(base::file_exists(dir / "kEy.DeF"), 1);
    uint32_t size = 0;
    EXPECT_EQ(base::file_size(dir / "key.def", size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(base::file_find(dir / "key.def"), std::vector<std::string>{"KEY.DEF"});

    // Creating under another case replaces the file under its existing name.
    ASSERT_EQ(base::file_create(dir / "key.def", 0, h), 0);
    uint32_t n = 0;
    EXPECT_EQ(base::file_write(h, 2, "xy", n), 0);
    base::file_close(h);
    EXPECT_EQ(dir.read("KEY.DEF"), "xy");
    EXPECT_EQ(dir.entry_count(), 1u);

    EXPECT_EQ(base::file_delete(dir / "Key.Def"), 0);
    EXPECT_FALSE(dir.exists("KEY.DEF"));
    EXPECT_EQ(base::file_exists(dir / "key.def"), 0);
    EXPECT_EQ(base::file_size(dir / "key.def", size), dos::error::file_not_found);

    // Only a-z fold: names that differ in other bytes stay different.
    dir.write("[1]", "bracket");
    EXPECT_EQ(base::file_exists(dir / "{1}"), 0);

    // The exact name wins over a case variant.
    dir.write("a.txt", "lower");
    dir.write("A.TXT", "upper");
    ASSERT_EQ(base::file_open(dir / "A.TXT", 0, h), 0);
    EXPECT_EQ(read_all(h), "upper");
    base::file_close(h);
}

TEST_F(FileLayerTest, DirectoriesAreNoFiles) {
    ASSERT_EQ(base::make_directory(dir / "tarc1"), 0);
    EXPECT_EQ(base::make_directory(dir / "tarc1"), dos::error::access_denied); // exists already
    EXPECT_EQ(base::make_directory(dir / "no/such"), dos::error::file_not_found);
    dir.write("file", "x");

    // A directory under a file's name is damage, not absence; a name that only matches
    // one without regard to case is simply not there.
    EXPECT_EQ(base::file_exists(dir / "tarc1"), -1);
    EXPECT_EQ(base::file_exists(dir / "TARC1"), 0);
    uint32_t size = 0;
    EXPECT_EQ(base::file_size(dir / "tarc1", size), dos::error::access_denied);
    EXPECT_EQ(base::file_size(dir / "TARC1", size), dos::error::file_not_found);
    EXPECT_EQ(base::directory_exists(dir / "tarc1"), 1);
    EXPECT_EQ(base::directory_exists(dir / "TARC1"), 1);
    EXPECT_EQ(base::directory_exists(dir / "file"), 0);
    EXPECT_EQ(base::directory_exists(dir / "none"), 0);
    EXPECT_EQ(base::file_find(dir / "*"), std::vector<std::string>{"file"});
}

TEST_F(FileLayerTest, WildcardSearchFindsRegularFilesOnly) {
    TestDir other;
    other.write("outside.JUX", "not ours");
    const std::string tarc = dir / "tarc1";
    ASSERT_EQ(::mkdir(tarc.c_str(), 0777), 0);
    dir.write("tarc1/a.jux", "12345");
    dir.write("tarc1/B.JUX", "12");
    dir.write("tarc1/notes.txt", "n");
    dir.write("tarc1/a.JUXX", "n");
    ASSERT_EQ(::mkdir((tarc + "/d.JUX").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((other / "outside.JUX").c_str(), (tarc + "/e.JUX").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (tarc + "/f.JUX").c_str()), 0);

    std::vector<std::string> found = base::file_find(tarc + "/*.JUX");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"B.JUX", "a.jux"}));
    EXPECT_EQ(base::file_exists(tarc + "/*.JUX"), 1);
    uint32_t size = 0;
    ASSERT_EQ(base::file_size(tarc + "/*.JUX", size), 0);
    EXPECT_EQ(size, base::file_find(tarc + "/*.JUX").front() == "a.jux" ? 5u : 2u);

    struct Case {
        const char *pattern;
        std::size_t count;
    } cases[] = {{"?.jux", 2}, {"*", 4},      {"*.*", 4},       {"a*", 2},      {"*X", 3},
                 {"*.JU", 0},  {"??.JUX", 0}, {"notes.txt", 1}, {"NOTES.*", 1}, {"*.J?X", 2}};
    for (const Case &c : cases)
        EXPECT_EQ(base::file_find(tarc + "/" + c.pattern).size(), c.count) << c.pattern;

    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0777), 0);
    EXPECT_EQ(base::file_exists(dir / "empty/*.JUX"), 0);
    EXPECT_EQ(base::file_exists(dir / "missing/*.JUX"), 0);
    EXPECT_TRUE(base::file_find(dir / "missing/*.JUX").empty());
}

TEST_F(FileLayerTest, SeekOrigins) {
    dir.write("pkt", "hello world");
    base::FileHandle h;
    ASSERT_EQ(base::file_open(dir / "pkt", 0, h), 0);
    uint32_t pos = 99;
    EXPECT_EQ(base::file_seek(h, 2, 0, pos), 0);
    EXPECT_EQ(pos, 11u);
    EXPECT_EQ(base::file_seek(h, 0, 3, pos), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(base::file_seek(h, 5, 0, pos), -1);
    EXPECT_EQ(base::file_seek(h, -1, 0, pos), -1);
    EXPECT_EQ(base::file_seek(h, 3, 0, pos), dos::error::invalid_function);
    EXPECT_EQ(base::file_seek(h, 1, 0, pos), 0);
    EXPECT_EQ(pos, 3u); // unchanged by the refused origins
    EXPECT_EQ(base::file_seek(h, 1, 2, pos), 0);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(base::file_seek(h, 2, -5, pos), 0);
    EXPECT_EQ(read_all(h), "world");
    EXPECT_EQ(read_all(h), ""); // at the end: no error, nothing comes
    base::file_close(h);
    EXPECT_NE(base::file_close(h), 0); // closed twice: invalid handle
}

TEST_F(FileLayerTest, CreateEmptiesAnExistingFile) {
    dir.write("OFF001.CTL", "old contents");
    base::FileHandle h;
    ASSERT_EQ(base::file_create(dir / "OFF001.CTL", 0, h), 0);
    uint32_t size = 99;
    EXPECT_EQ(base::file_size(dir / "OFF001.CTL", size), 0);
    EXPECT_EQ(size, 0u);
    uint32_t n = 0;
    EXPECT_EQ(base::file_write(h, 3, "new", n), 0);
    EXPECT_EQ(n, 3u);
    uint32_t pos = 0;
    EXPECT_EQ(base::file_seek(h, 0, 0, pos), 0);
    EXPECT_EQ(read_all(h), "new"); // opened for reading and writing
    base::file_close(h);
    EXPECT_EQ(dir.read("OFF001.CTL"), "new");

    EXPECT_EQ(base::file_create(dir / "no/such/dir.ctl", 0, h), dos::error::file_not_found);
}

TEST_F(FileLayerTest, CreateNewNeverEmptiesAnExistingFile) {
    dir.write("hdrh.sys", "another node's messages");
    base::FileHandle h = base::no_handle;
    EXPECT_EQ(base::file_create_new(dir / "HDRH.SYS", h),
              dos::error::file_exists); // found in another case too
    EXPECT_EQ(dir.read("hdrh.sys"), "another node's messages");

    ASSERT_EQ(base::file_create_new(dir / "TXTH.SYS", h), 0);
    base::file_close(h);
    EXPECT_EQ(dir.read("TXTH.SYS"), "");
}

TEST_F(FileLayerTest, ReadAndWriteRideOverShortTransfersAndInterrupts) {
    // The system hands out at most two bytes a call and is interrupted every other call.
    int calls = 0;
    on_read = [&](int fd, void *b, std::size_t n) -> long {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return dos::real_system_calls().read(fd, b, std::min<std::size_t>(n, 2));
    };
    on_write = [&](int fd, const void *b, std::size_t n) -> long {
        if (++calls % 2 == 1) {
            errno = EINTR;
            return -1;
        }
        return dos::real_system_calls().write(fd, b, std::min<std::size_t>(n, 2));
    };
    base::FileHandle h;
    ASSERT_EQ(base::file_create(dir / "t", 0, h), 0);
    uint32_t n = 0;
    EXPECT_EQ(base::file_write(h, 9, "123456789", n), 0);
    EXPECT_EQ(n, 9u);
    uint32_t pos;
    base::file_seek(h, 0, 0, pos);
    char buf[32];
    EXPECT_EQ(base::file_read(h, sizeof buf, buf, n), 0);
    EXPECT_EQ(std::string(buf, n), "123456789");

    // A real error after part of the transfer: reported, with what came counted.
    base::file_seek(h, 0, 0, pos);
    calls = 0;
    on_read = [&](int fd, void *b, std::size_t count) -> long {
        if (++calls > 1) {
            errno = EIO;
            return -1;
        }
        return dos::real_system_calls().read(fd, b, std::min<std::size_t>(count, 4));
    };
    int r = base::file_read(h, sizeof buf, buf, n);
    EXPECT_GT(r, 128);
    EXPECT_EQ(n, 4u);
    on_write = [](int, const void *, std::size_t) -> long {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(base::file_write(h, 3, "abc", n), dos::error::disk_full);
    EXPECT_EQ(n, 0u);
    // A disk that takes two bytes and then nothing: the write is short, so it failed.
    calls = 0;
    on_write = [&](int fd, const void *b, std::size_t count) -> long {
        return ++calls > 1 ? 0
                           : dos::real_system_calls().write(fd, b, std::min<std::size_t>(count, 2));
    };
    EXPECT_EQ(base::file_write(h, 3, "abc", n), dos::error::disk_full);
    EXPECT_EQ(n, 2u);
    base::file_close(h);
}

TEST_F(FileLayerTest, ReplaceIsAllOrNothing) {
    dir.write("USER3.QBS", "old record");
    ASSERT_EQ(::chmod((dir / "USER3.QBS").c_str(), 0640), 0);

    ASSERT_EQ(base::file_replace(dir / "user3.qbs", "new record", 10), 0);
    EXPECT_EQ(dir.read("USER3.QBS"), "new record");
    EXPECT_EQ(dir.entry_count(), 1u); // no temporary file, no second case variant
    struct stat st;
    ASSERT_EQ(::stat((dir / "USER3.QBS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A failed write or a failed rename leaves the old file whole and nothing beside it.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "write fails" : "rename fails");
        if (which == 0)
            on_write = [](int, const void *, std::size_t) -> long {
                errno = ENOSPC;
                return -1;
            };
        else
            on_rename = [](const char *, const char *) {
                errno = EIO;
                return -1;
            };
        EXPECT_NE(base::file_replace(dir / "USER3.QBS", "lost", 4), 0);
        EXPECT_EQ(dir.read("USER3.QBS"), "new record");
        EXPECT_EQ(dir.entry_count(), 1u);
        on_write = nullptr;
        on_rename = nullptr;
    }

    ASSERT_EQ(base::file_replace(dir / "DUPS_JUX.001", "fresh", 5), 0);
    EXPECT_EQ(dir.read("DUPS_JUX.001"), "fresh");
}

TEST(SameTextTest, FoldsOnlyLettersAToZ) {
    struct Case {
        const char *a, *b;
        int same;
    } cases[] = {{"Sysop", "SYSOP", 1}, {"", "", 1},         {"abc", "abd", 0}, {"ab", "abc", 0},
                 {"[1]", "{1}", 0},     {"\xe4", "\xc4", 0}, {"a b", "A B", 1}, {"Z@", "z`", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(base::same_text(c.a, c.b), c.same) << c.a << " / " << c.b;
}

} // namespace

namespace {

// The look-ups through the seam: stat, lstat or fstat (by name) fails with `error` on the
// `nth` call of its kind from now on; 0 never.
struct LookUpFault {
    const char *kind = "";
    int nth = 0, seen = 0, error = EIO;
};
LookUpFault look_up_fault;

bool look_up_fails(const char *kind) {
    if (std::string(kind) != look_up_fault.kind)
        return false;
    return ++look_up_fault.seen == look_up_fault.nth;
}
int faulty_stat(const char *p, void *st) {
    if (look_up_fails("stat"))
        return errno = look_up_fault.error, -1;
    return dos::real_system_calls().stat(p, st);
}
int faulty_lstat(const char *p, void *st) {
    if (look_up_fails("lstat"))
        return errno = look_up_fault.error, -1;
    return dos::real_system_calls().lstat(p, st);
}
int faulty_fstat(int fd, void *st) {
    if (look_up_fails("fstat"))
        return errno = look_up_fault.error, -1;
    return dos::real_system_calls().fstat(fd, st);
}

class LookUpFaults : public FileLayerTest {
  protected:
    void arm(const char *kind, int nth, int error = EIO) {
        look_up_fault = LookUpFault{kind, nth, 0, error};
        dos::SystemCalls t = dos::real_system_calls();
        t.stat = faulty_stat;
        t.lstat = faulty_lstat;
        t.fstat = faulty_fstat;
        dos::set_system_calls(&t);
    }
    void TearDown() override {
        dos::set_system_calls(nullptr);
        FileLayerTest::TearDown();
    }
};

} // namespace

// Only ENOENT and ENOTDIR mean "no such file": any other failed look-up is a failure the
// caller must hear of, for a plain name, a name found without regard to case, and a pattern.
TEST_F(LookUpFaults, FailedLookUpIsNeverAbsence) {
    dir.write("key.def", "k");
    dir.write("MSGBOARD.QBS", "m");
    ASSERT_EQ(::mkdir((dir / "tarc1").c_str(), 0755), 0);
    dir.write("tarc1/A.JUX", "reply");
    struct Case {
        const char *what, *kind;
        int nth, error;
        std::string path;
        int exists, size_result;
    };
    using namespace dos::error;
    const Case cases[] = {
        {"exact name, EIO", "stat", 1, EIO, dir / "key.def", -1, general_failure},
        {"exact name, EACCES", "stat", 1, EACCES, dir / "key.def", -1, access_denied},
        {"exact name, ENOENT", "stat", 1, ENOENT, dir / "none", 0, file_not_found},
        {"case fall-back, its candidate", "stat", 2, EIO, dir / "msgboard.qbs", -1,
         general_failure},
        {"pattern, the entry's lstat", "lstat", 1, EIO, dir / "tarc1/*.JUX", -1, general_failure},
        {"pattern, ENOENT: removed meanwhile", "lstat", 1, ENOENT, dir / "tarc1/*.JUX", 0,
         file_not_found},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        arm(c.kind, c.nth, c.error);
        EXPECT_EQ(base::file_exists(c.path), c.exists);
        arm(c.kind, c.nth, c.error);
        uint32_t size = 0;
        EXPECT_EQ(base::file_size(c.path, size), c.size_result);
        arm(c.kind, c.nth, c.error);
        EXPECT_EQ(base::file_look_up(c.path), c.size_result);
    }
    arm("lstat", 1);
    std::vector<std::string> names;
    EXPECT_EQ(base::file_find(dir / "tarc1/*.JUX", names), dos::error::general_failure);
    EXPECT_TRUE(names.empty()) << "a listing cut short is no listing";
}

// The descriptor's own look-up after the open: its failure is the open's (a refusal ends
// it at once, a device error is retried as any open's), never a file of unknown kind let
// through.
TEST_F(LookUpFaults, FailedFstatAfterTheOpenIsAnOpenFailure) {
    dir.write("out1.qbs", std::string(180, '\0'));
    arm("fstat", 1, EACCES);
    base::FileHandle h = base::no_handle;
    EXPECT_EQ(base::file_try_open(dir / "out1.qbs", 0, h), dos::error::access_denied);
    EXPECT_EQ(h, base::no_handle);
    arm("fstat", 1, EACCES);
    EXPECT_THROW(base::file_open(dir / "out1.qbs", 0, h), DoorExit);
    arm("fstat", 1, EIO);
    EXPECT_EQ(base::file_try_open(dir / "out1.qbs", 0, h), 0);
    EXPECT_EQ(look_up_fault.seen, 2) << "the second attempt looked again";
    base::file_close(h);
}

// What may stand where a host file should: each is refused at once as what it is (never
// a blocked open, never the five-minute retry), a symbolic link to a device too.
TEST_F(FileLayerTest, OnlyRegularFilesAreFiles) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
    struct Case {
        const char *name, *reason;
    };
    const Case cases[] = {{"fifo", "it is a FIFO, not a regular file"},
                          {"directory", "it is a directory, not a regular file"},
                          {"zero", "it is a device, not a regular file"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::file_exists(dir / c.name), -1);
        EXPECT_EQ(dos::last_failure_reason(), c.reason);
        for (int mode : {0, 2}) {
            base::FileHandle h = base::no_handle;
            EXPECT_EQ(base::file_try_open(dir / c.name, mode, h), dos::error::access_denied);
            EXPECT_EQ(dos::last_failure_reason(), c.reason);
            EXPECT_EQ(h, base::no_handle);
        }
        base::FileHandle h = base::no_handle;
        EXPECT_NE(base::file_create(dir / c.name, 0, h), 0) << "a create must not write into it";
    }
    // A socket cannot be opened at all: it is still told as what it is.
    const std::string socket_path = dir / "socket";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(sock);
    base::FileHandle h = base::no_handle;
    EXPECT_EQ(base::file_try_open(socket_path, 0, h), dos::error::access_denied);
    EXPECT_EQ(dos::last_failure_reason(), "it is a socket, not a regular file");
    EXPECT_EQ(base::file_exists(socket_path), -1);
}
