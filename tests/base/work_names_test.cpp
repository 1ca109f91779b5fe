// The names of the door's work files: the time of day's hundredth, and the next one's when
// another node's file has it, never that file touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/base/work_file.h"
#include "platform/dos/clock.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::HostFixture;

// Creates work files in a scratch host directory under a clock the test sets, and checks the name
// each one gets. The fixture installs itself as the time source, so set_clock decides what the
// next create sees, and time stands still between calls. Names read as hour, minute, second and
// hundredth, two digits each, so 12:34:56.78 gives 12345678.
class WorkNames : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        // The lambda reads now_ through this fixture, so TearDown has to unset the source before
        // the fixture is gone.
        dos::set_time_source([this] { return now_; });
        dir = fx.host_dir();
    }
    void TearDown() override { dos::set_time_source({}); }

    void set_clock(int hour, int minute, int second, int hundredths) {
        // The base is a whole number of days (20454 * 86400), so with TZ at UTC0 the arguments are
        // the time of day itself. The second field is in nanoseconds: 78 hundredths become
        // 780000000.
        now_ = dos::Timestamp{((5 * 24 + hour) * 60 + minute) * 60 + second + 1767225600,
                              hundredths * 10000000};
    }
    // A new work file named for the clock: its bare name, "" when none was made.
    std::string create(const char *extension) {
        std::string path;
        base::FileHandle h = base::no_handle;
        if (base::file_create_work_named(dir, extension, path, h) != 0)
            return "";
        // Only the handle is closed; the file stays on disk and keeps its name taken for the next
        // create.
        base::file_close(h);
        return path.substr(path.find_last_of('/') + 1);
    }

    HostFixture fx;
    std::string dir;
    dos::Timestamp now_{};
};

// The step to the next hundredth carries like a clock: 09595999 goes to 10000000, not 09595A00 or
// 09596000, and the last name of the day wraps to 00000000.
TEST_F(WorkNames, ATakenNameGivesTheNextHundredthsAndStaysAsItWas) {
    struct Case {
        int hour, minute, second, hundredths;
        std::string taken, expected;
    } cases[] = {
        {10, 0, 0, 0, "", "10000000.PKT"},
        {10, 0, 0, 0, "10000000.PKT", "10000001.PKT"},
        {10, 0, 0, 99, "10000099.PKT", "10000100.PKT"},
        {9, 59, 59, 99, "09595999.PKT", "10000000.PKT"},
        {23, 59, 59, 99, "23595999.PKT", "00000000.PKT"},
        {10, 0, 0, 0, "10000000.pkt", "10000001.PKT"}, // the name in another case is taken too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        if (!c.taken.empty())
            HostFixture::write_file(fx.host_path(c.taken), "another node's");
        set_clock(c.hour, c.minute, c.second, c.hundredths);
        EXPECT_EQ(create("PKT"), c.expected);
        if (!c.taken.empty()) {
            const std::vector<uint8_t> kept = HostFixture::read_file(fx.host_path(c.taken));
            EXPECT_EQ(std::string(kept.begin(), kept.end()), "another node's");
            HostFixture::remove_file(fx.host_path(c.taken));
        }
        // The cases share one directory; 10000001.PKT left from the second case would push the
        // last one on to 10000002.PKT.
        HostFixture::remove_file(fx.host_path(c.expected));
    }
}

TEST_F(WorkNames, TwoCreatorsInOneHundredthGetTwoFiles) {
    set_clock(12, 34, 56, 78);
    EXPECT_EQ(create("@@@"), "12345678.@@@");
    EXPECT_EQ(create("@@@"), "12345679.@@@");
    // The extension is part of the name, so the @@@ files do not block 12345678 for CTL.
    EXPECT_EQ(create("CTL"), "12345678.CTL");
}

TEST_F(WorkNames, ASecondOfTakenNamesMakesNone) {
    set_clock(10, 0, 0, 0);
    // The clock stays at 10:00:00.00, so these creates use up 10000000 to 10000099.
    for (int k = 0; k < 100; ++k)
        ASSERT_FALSE(create("PKT").empty()) << k;
    std::string path;
    base::FileHandle h = base::no_handle;
    EXPECT_EQ(base::file_create_work_named(dir, "PKT", path, h), dos::error::file_exists);
    // Still 100 entries: the refused create left no file behind.
    EXPECT_EQ(HostFixture::list_dir(dir).size(), 100u);
}

} // namespace
