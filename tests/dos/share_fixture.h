// What the sharing tests beside an emulator model have in common: the exit path made
// catchable, the file layer's open seam, the retry run on a fast clock.
#pragma once

#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "platform/dos/clock.h"
#include "platform/dos/files.h"
#include "platform/dos/share.h"
#include "tests/base/test_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace share_test {

struct DoorExit {};
[[noreturn]] inline void throw_exit() {
    throw DoorExit{};
}

inline int open_calls = 0;
inline std::function<void(const char *path)> on_open; // runs before each open of the file layer

inline int seam_open(const char *p, int flags, unsigned mode) {
    ++open_calls;
    if (on_open)
        on_open(p);
    return dos::real_system_calls().open(p, flags, mode);
}
inline long seam_read(int fd, void *b, std::size_t n) {
    return dos::real_system_calls().read(fd, b, n);
}
inline long seam_write(int fd, const void *b, std::size_t n) {
    return dos::real_system_calls().write(fd, b, n);
}
inline int seam_fsync(int fd) {
    return dos::real_system_calls().fsync(fd);
}
inline int seam_rename(const char *a, const char *b) {
    return dos::real_system_calls().rename(a, b);
}

// The fixture's table: every open counted and seen by on_open, the rest real.
inline dos::SystemCalls seam_calls() {
    dos::SystemCalls t;
    t.open = seam_open;
    t.read = seam_read;
    t.write = seam_write;
    t.fsync = seam_fsync;
    t.rename = seam_rename;
    return t;
}

// A DOS program's share mode, or another door, refusing an open.
constexpr int refused = dos::error::sharing_violation;

// One attempt of the door's open (mode 2 when deny_write, else mode 0): the DOS code,
// the handle closed again.
inline int door_try(const std::string &path, bool deny_write) {
    int fd = -1;
    int r = dos::open_file(path, deny_write, fd);
    if (r == 0) {
        EXPECT_EQ(dos::close_file(fd), 0);
    }
    return r;
}

class ShareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base::set_exit_override(throw_exit);
        const dos::SystemCalls seam = seam_calls();
        dos::set_system_calls(&seam);
        open_calls = 0;
        on_open = nullptr;
    }
    void TearDown() override {
        on_open = nullptr;
        dos::set_system_calls(nullptr);
        dos::set_time_source({});
        base::set_exit_override(nullptr);
    }

    // A mode-2 open of `path` on a clock that moves five seconds at every reading: it must
    // keep trying while the holder holds and end the call once five minutes have gone.
    void expect_wait_then_end(const std::string &path) {
        dos::Timestamp fake{1700000000, 0};
        const int64_t start = fake.seconds;
        dos::set_time_source([&] {
            fake.seconds += 5;
            return fake;
        });
        open_calls = 0;
        base::FileHandle h = base::no_handle;
        ::testing::internal::CaptureStderr();
        EXPECT_THROW(base::file_open(path, 2, h), DoorExit);
        std::string err = ::testing::internal::GetCapturedStderr();
        dos::set_time_source({});
        EXPECT_GE(fake.seconds - start, 300);
        EXPECT_LE(fake.seconds - start, 310);
        EXPECT_GT(open_calls, 2);
        // The sysop reads DOS's own number for a sharing violation.
        EXPECT_NE(err.find("(DOS error 32)"), std::string::npos) << err;
    }

    // A mode-2 open that meets a holder who lets go (through `release`) at the third try.
    void expect_wait_then_open(const std::string &path, const std::function<void()> &release) {
        open_calls = 0;
        on_open = [&](const char *) {
            if (open_calls == 3)
                release();
        };
        base::FileHandle h = base::no_handle;
        EXPECT_EQ(base::file_open(path, 2, h), 0);
        on_open = nullptr;
        EXPECT_GE(open_calls, 3);
        EXPECT_EQ(base::file_close(h), 0);
    }

    TestDir dir;
};

} // namespace share_test
