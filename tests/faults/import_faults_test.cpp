// The import under failure, the way a careful sysop would try it: every system call the
// door makes on host files during an upload's import, one after the other, fails with EIO
// and with ENOSPC, or the process is killed right before or right after it. After each
// try, and after the same reply packet is imported once more with nothing failing:
// - the holding files are consistent (every complete header has its own whole text, the
//   counts never exceed the records);
// - the table records nothing that is not in the holding files;
// - a try that the caller was not told failed has entered everything;
// - after the second import every message is in exactly once, none lost, none twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "door/base/door.h"
#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/faults/fault_calls.h"
#include "tests/faults/holding_check.h"
#include "tests/replies/reply_files.h"

namespace {

using faults::FaultCalls;
using replytest::HostDir;
using replytest::Reply;

struct CallEnded {};
void end_call() {
    throw CallEnded{};
}

// The reply packet (holding_check.h).
const std::vector<Reply> &file_a = faults::reply_file_a;
const std::vector<Reply> &file_b = faults::reply_file_b;
const std::set<uint16_t> earlier = {900, 901};
const std::set<uint16_t> eligible = {1, 2, 4, 5, 6, 900, 901};

class ImportFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        video::con_init(false);
        base::set_exit_override(end_call);
    }
    void TearDown() override {
        FaultCalls::disarm();
        base::set_exit_override(nullptr);
    }

    // A host directory as an earlier upload left it, with the reply packet unpacked.
    void fresh() {
        host = std::make_unique<HostDir>(1);
        host->conferences({{"General", 0, 0, 0}, {"Echo Net", 0, 0, 4}, {"Locked", 0, 0x0006, 0}});
        std::filesystem::create_directory(tarc());
        host->reply(
            "tarc1/OLD.JUX",
            replytest::reply_file({{.conference = 1, .id_a = 900, .text = faults::text_for(900)},
                                   {.conference = 2, .id_a = 901, .text = faults::text_for(901)}}));
        ASSERT_EQ(replies::import_reply_directory(tarc()), 0);
        unpack();
    }
    // The packet's files into the reply directory (again): the same upload once more.
    void unpack() {
        if (!replytest::exists(*host / "tarc1/A.JUX"))
            host->reply("tarc1/A.JUX", replytest::reply_file(file_a));
        if (!replytest::exists(*host / "tarc1/B.JUX"))
            host->reply("tarc1/B.JUX", replytest::reply_file(file_b));
    }
    std::string tarc() const { return *host / "tarc1"; }
    int reply_files_left() const {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator(tarc()))
            if (e.path().extension() == ".JUX")
                ++n;
        return n;
    }

    struct Run {
        int rc = 0;
        bool ended = false;
        std::string screen, err;
    };
    Run import_once() {
        Run r;
        video::con_clear();
        ::testing::internal::CaptureStderr();
        try {
            r.rc = replies::import_reply_directory(tarc());
        } catch (const CallEnded &) {
            r.ended = true;
        }
        FaultCalls::disarm();
        r.err = ::testing::internal::GetCapturedStderr();
        r.screen = video::con_screen_text();
        return r;
    }

    // What a failed or killed import may leave, and what it may not.
    void expect_left_sound(const char *how) {
        SCOPED_TRACE(how);
        const faults::Holding h = faults::read_holding(*host);
        faults::expect_consistent(h, eligible);
        faults::expect_table_within(*host, h);
    }
    // After the second, undisturbed import: everything once.
    void expect_all_once() {
        SCOPED_TRACE("after the second import");
        const faults::Holding h = faults::read_holding(*host);
        faults::expect_consistent(h, eligible);
        EXPECT_EQ(h.base.high_msg(), h.records.size());
        EXPECT_EQ(h.tail, 0u);
        faults::expect_each_once(h, eligible);
        faults::expect_table_holds_once(*host, eligible);
        EXPECT_EQ(reply_files_left(), 0);
    }

    // One try with call n failing; false when the import made fewer than n calls.
    bool try_failing(long n, int error_number) {
        fresh();
        FaultCalls::arm(FaultCalls::Mode::fail, n, error_number);
        const Run r = import_once();
        if (!FaultCalls::fired())
            return false;
        SCOPED_TRACE(testing::Message() << "call " << n << " (" << FaultCalls::fired_call()
                                        << ") fails with " << strerrorname_np(error_number));
        const bool told =
            r.screen.find("Error writing the holding files: import stopped.") != std::string::npos;
        EXPECT_EQ(told, r.rc != 0) << r.screen;
        if (told || r.ended) {
            EXPECT_NE(r.err.find("juxdoor: "), std::string::npos) << "stderr says why";
        }
        expect_left_sound("left by the failure");
        if (!told && !r.ended) {
            // Not told of a failure: then there was none worth telling.
            faults::expect_each_once(faults::read_holding(*host), eligible);
        }
        unpack();
        const Run again = import_once();
        EXPECT_EQ(again.rc, 0) << again.err;
        expect_all_once();
        return true;
    }

    // One try with the process killed at call n; false when the import made fewer calls.
    bool try_killing(long n, FaultCalls::Mode mode) {
        fresh();
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            FaultCalls::arm(mode, n);
            try {
                replies::import_reply_directory(tarc());
            } catch (...) {
            }
            _exit(FaultCalls::fired() ? 3 : 0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return false; // never reached call n
        SCOPED_TRACE(testing::Message()
                     << "killed " << (mode == FaultCalls::Mode::kill_before ? "before" : "after")
                     << " call " << n);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        expect_left_sound("left by the kill");
        unpack();
        const Run again = import_once();
        EXPECT_EQ(again.rc, 0) << again.err;
        expect_all_once();
        return true;
    }

    std::unique_ptr<HostDir> host;
};

TEST_F(ImportFaults, UndisturbedImportEntersEverythingOnce) {
    fresh();
    FaultCalls::arm(FaultCalls::Mode::count);
    const Run r = import_once();
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_GT(FaultCalls::calls(), 40) << "the table sees the import's calls";
    const std::string seen = std::string(" ") + FaultCalls::seen_calls() + " ";
    for (const char *look_up : {" stat ", " lstat ", " fstat "}) // the look-ups fail in turn too
        EXPECT_NE(seen.find(look_up), std::string::npos) << seen;
    expect_all_once();
    // The same packet again: all of it already imported.
    unpack();
    const Run again = import_once();
    EXPECT_EQ(again.rc, 0);
    expect_all_once();
}

TEST_F(ImportFaults, EveryCallFailingWithEioOrEnospc) {
    for (int error_number : {EIO, ENOSPC}) {
        long n = 1;
        while (try_failing(n, error_number) && !HasFailure())
            ++n;
        EXPECT_GT(n, 40) << strerrorname_np(error_number);
        std::printf("%ld calls failed with %s in turn\n", n - 1, strerrorname_np(error_number));
    }
}

TEST_F(ImportFaults, KilledAtEveryCallThenUploadedAgain) {
    for (FaultCalls::Mode mode : {FaultCalls::Mode::kill_before, FaultCalls::Mode::kill_after}) {
        long n = 1;
        while (try_killing(n, mode) && !HasFailure())
            ++n;
        EXPECT_GT(n, 40);
        std::printf("killed at %ld calls in turn\n", n - 1);
    }
}

} // namespace
