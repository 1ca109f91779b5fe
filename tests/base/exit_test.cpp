// The exit path in a child process: steps, work file, lock file, exit code; early_end.
#include "door/base/door.h"
#include "test_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string log_path;

void log_text(const char *text) {
    if (FILE *f = std::fopen(log_path.c_str(), "a")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

void step_close_port() {
    log_text("port ");
}
void step_save_table() {
    log_text("table ");
}
// A step whose work meets a lost line and so ends the call again from inside the exit.
void step_reenters() {
    log_text("reenter ");
    base::exit_door();
}

class ExitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path = dir / "steps.log";
        base::settings().host_dir = dir.path();
        base::settings().node_number = 3;
    }
    TestDir dir;
};

TEST_F(ExitTest, RunsStepsOnceAndRemovesWorkAndLockFiles) {
    dir.write("lock3.prg", ""); // the host wrote it in lower case
    dir.write("LOCK4.PRG", ""); // another node's: stays
    dir.write("12000000.PKT", "half a packet");
    EXPECT_EXIT(
        {
            base::work_file() = dir / "12000000.PKT";
            base::add_exit_step(step_close_port);
            base::add_exit_step(step_reenters);
            base::add_exit_step(step_save_table);
            base::exit_door();
        },
        ::testing::ExitedWithCode(0), "");
    // Most recent first; the re-entered exit went on with the steps left, none twice.
    EXPECT_EQ(dir.read("steps.log"), "table reenter port ");
    EXPECT_FALSE(dir.exists("12000000.PKT"));
    EXPECT_FALSE(dir.exists("lock3.prg"));
    EXPECT_TRUE(dir.exists("LOCK4.PRG"));
}

TEST_F(ExitTest, MissingFilesAreNoFailure) {
    EXPECT_EXIT(
        {
            base::work_file() = dir / "gone.ZIP";
            base::exit_door();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ExitTest, EarlyEndSaysWhyAndSkipsTheExitPath) {
    dir.write("LOCK3.PRG", "");
    EXPECT_EXIT(
        {
            base::add_exit_step(step_close_port);
            base::early_end("VANTOR is not set");
        },
        ::testing::ExitedWithCode(0), "^juxdoor: VANTOR is not set\n$");
    EXPECT_FALSE(dir.exists("steps.log"));
    EXPECT_TRUE(dir.exists("LOCK3.PRG"));
}

TEST(JoinPathTest, OneSeparator) {
    EXPECT_EQ(base::join_path("/bbs", "key.def"), "/bbs/key.def");
    EXPECT_EQ(base::join_path("/bbs/", "key.def"), "/bbs/key.def");
    EXPECT_EQ(base::join_path("bbs", "tarc1"), "bbs/tarc1");
}

} // namespace
