// A host file the door's user may not read ends the call at once, through the exit path,
// with the stderr line, instead of being retried like a sharing conflict for five minutes.
// The real juxdoor runs as the user "nobody" (root is never refused); skipped when the
// test is not root or there is no such user or no setpriv.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

TEST(Permissions, UnreadableHostFileEndsTheCallAtOnce) {
    const struct passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root, the user nobody and setpriv to run the door as a user that "
                        "can be refused";

    HostFixture fx;
    fx.standard();
    // The whole tree is nobody's; only the caller's record is closed to its own owner.
    for (auto &e : std::filesystem::recursive_directory_iterator(fx.root()))
        ASSERT_EQ(::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(fx.root().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(fx.node_path("user1.qbs").c_str(), 0), 0);

    DoorOptions opt;
    opt.line = e2e::Line::socket; // a pty slave would be root's to open
    opt.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    const auto start = std::chrono::steady_clock::now();
    Door door(fx, opt);
    // Far below the five minutes a retry would take, far above any load on the machine.
    EXPECT_EQ(door.wait_exit(120000), 0) << door.stderr_text();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LT(seconds, 120);
    const std::string err = door.stderr_text();
    EXPECT_NE(err.find("juxdoor: cannot open"), std::string::npos) << err;
    EXPECT_NE(err.find("user1.qbs: Permission denied"), std::string::npos) << err;
    EXPECT_FALSE(HostFixture::exists(fx.lock_path())) << "the exit path ran";
}

} // namespace
