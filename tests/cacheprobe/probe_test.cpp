// The probe against simulated expanded-memory managers: the count, the progress and
// report texts, and that every handle granted goes back, in order.
#include "cacheprobe/probe.h"
#include "tests/cacheprobe/expected.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ems::SimulatedManager;
using Op = SimulatedManager::Op;

// Runs the probe against simulated managers with set limits, then compares its count, its printed
// text and the calls the manager recorded. The probe helper collects the text piece by piece, and
// check_calls replays the recorded calls to confirm the order of allocation and release. Expected
// texts are built from the count alone, so a wrong number shows up in both count and text. The
// last test uses the machine's own manager instead.
struct ProbeRun {
    int count;
    std::string text;
};

ProbeRun probe(SimulatedManager &manager) {
    ProbeRun run{0, {}};
    run.count = cacheprobe::run_probe(manager, [&](std::string_view s) { run.text += s; });
    return run;
}

// Checks the call sequence of one run: a detection, exactly 199 allocation attempts with
// each granted handle mapped at once, then every granted handle mapped and deallocated,
// first to last. Returns the handles in the order granted.
std::vector<ems::Handle> check_calls(const std::vector<SimulatedManager::Call> &calls) {
    std::vector<ems::Handle> granted;
    size_t i = 0;
    EXPECT_FALSE(calls.empty());
    if (calls.empty())
        return granted;
    EXPECT_EQ(calls[i].op, Op::detect);
    ++i;
    int attempts = 0;
    // Granted attempts take two entries, allocate and map, and refused ones take one. The loop
    // stops at the first entry that is not an allocation where one is due, which is where the
    // release part begins.
    while (i < calls.size() && calls[i].op == Op::allocate) {
        ++attempts;
        if (calls[i].status == ems::status_ok) {
            granted.push_back(calls[i].handle);
            EXPECT_LT(i + 1, calls.size());
            // EXPECT_LT does not stop the test, so the index is checked again before it is used.
            if (i + 1 < calls.size()) {
                EXPECT_EQ(calls[i + 1], (SimulatedManager::Call{Op::map, calls[i].handle, 0}));
            }
            i += 2;
        } else {
            ++i;
        }
    }
    // Refusals count as attempts too: the probe goes through all 199 even when no handle is
    // granted.
    EXPECT_EQ(attempts, 199);
    // For handles a and b the expected tail is map a, deallocate a, map b, deallocate b. Comparing
    // it with everything left also catches extra calls at the end.
    std::vector<SimulatedManager::Call> release;
    for (ems::Handle h : granted) {
        release.push_back({Op::map, h, ems::status_ok});
        release.push_back({Op::deallocate, h, ems::status_ok});
    }
    EXPECT_EQ(
        std::vector<SimulatedManager::Call>(calls.begin() + static_cast<long>(i), calls.end()),
        release);
    return granted;
}

// The expected count is the smallest of the handles, the free pages and the 199 attempts, since
// each handle takes one page: 250 handles with 10 pages give 10.
struct Case {
    const char *name;
    int handles;
    int free_pages;
    int expected;
};

// GoogleTest finds this overload by argument type and shows the name in failure messages instead
// of the raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class ProbeLimits : public testing::TestWithParam<Case> {};

TEST_P(ProbeLimits, CountsWhatTheManagerGrantsAndGivesItAllBack) {
    const Case &c = GetParam();
    SimulatedManager manager(c.handles, c.free_pages);
    ProbeRun run = probe(manager);
    EXPECT_EQ(run.count, c.expected);
    EXPECT_EQ(run.text, probe_text::with_manager(c.expected));
    EXPECT_EQ(check_calls(manager.calls()).size(), static_cast<size_t>(c.expected));
    // The recorded calls show what was asked; this shows that the manager itself has nothing
    // outstanding.
    EXPECT_EQ(manager.handles_held(), 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, ProbeLimits,
                         testing::Values(Case{"SixtyFourHandles", 64, 2048, 64},
                                         Case{"MoreHandlesThanAttempts", 250, 2048, 199},
                                         Case{"TenFreePages", 250, 10, 10},
                                         Case{"ExactlyTheAttempts", 199, 199, 199},
                                         Case{"NoHandlesLeft", 0, 2048, 0}),
                         [](const testing::TestParamInfo<Case> &info) {
                             // The name becomes the end of the test's name, so names must be
                             // unique and without spaces or punctuation.
                             return std::string(info.param.name);
                         });

// 64 handles of 16384 bytes each make 1048576.
TEST(Probe, SixtyFourHandlesEndTheProgressAtOneMegabyte) {
    SimulatedManager manager(64, 2048);
    ProbeRun run = probe(manager);
    const std::string tail = "\rAllocating 1048576 Bytes\r"
                             "Corvane.cfg  MAX CACHE SIZE 64 (1048576 Bytes)\n";
    EXPECT_NE(run.text.find(tail), std::string::npos);
}

// 199 * 16384 is 3260416; kept in 16 bits it would come out as 49152.
TEST(Probe, FullCountIsComputedInThirtyTwoBits) {
    SimulatedManager manager(250, 2048);
    EXPECT_NE(probe(manager).text.find("MAX CACHE SIZE 199 (3260416 Bytes)\n"), std::string::npos);
}

TEST(Probe, RefusedAllocationsInTheMiddleDoNotEndTheAttempts) {
    SimulatedManager manager(250, 2048);
    manager.fail_allocation(100);
    manager.fail_allocation(101, ems::status_no_free_pages);
    ProbeRun run = probe(manager);
    // 199 attempts less the two refused. The progress text has no gap for them, because the byte
    // figure follows the handles granted and not the attempt number.
    EXPECT_EQ(run.count, 197);
    EXPECT_EQ(run.text, probe_text::with_manager(197));
    EXPECT_EQ(check_calls(manager.calls()).size(), 197u);
    EXPECT_EQ(manager.handles_held(), 0);
}

TEST(Probe, RefusalBeforeTheLimitStillReachesTheLimit) {
    // The attempt that failed took no handle, so later attempts still get all 64.
    SimulatedManager manager(64, 2048);
    manager.fail_allocation(1);
    manager.fail_allocation(30);
    ProbeRun run = probe(manager);
    // Two refusals out of 199 attempts leave far more than the 64 needed.
    EXPECT_EQ(run.count, 64);
    EXPECT_EQ(run.text, probe_text::with_manager(64));
}

// Of the 100 pages a run takes 64, so pages not given back would leave the second run only 36,
// even if all handles were free again.
TEST(Probe, SecondRunFindsTheSameCount) {
    SimulatedManager manager(64, 100);
    ProbeRun first = probe(manager);
    EXPECT_EQ(manager.handles_held(), 0);
    ProbeRun second = probe(manager);
    EXPECT_EQ(first.count, 64);
    EXPECT_EQ(second.count, first.count);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(manager.handles_held(), 0);
}

TEST(Probe, WithoutManagerCallsNothingAndAdvises) {
    SimulatedManager manager(250, 2048, false);
    ProbeRun run = probe(manager);
    EXPECT_EQ(run.count, 0);
    EXPECT_EQ(run.text, probe_text::without_manager);
    EXPECT_NE(run.text.find("MAX CACHE SIZE 0 (0 Bytes)\n"), std::string::npos);
    // Detection is the only call made, so nothing is allocated or released once it reports no
    // manager.
    ASSERT_EQ(manager.calls().size(), 1u);
    EXPECT_EQ(manager.calls()[0].op, Op::detect);
}

TEST(Probe, TheHostHasNoExpandedMemory) {
    EXPECT_EQ(ems::system_manager().detect(), ems::status_no_manager);
    // The output is dropped here; only the count of 0 matters.
    EXPECT_EQ(cacheprobe::run_probe(ems::system_manager(), [](std::string_view) {}), 0);
}

} // namespace
