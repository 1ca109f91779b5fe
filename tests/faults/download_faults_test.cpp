// The download under failure: the real door (fault_door: juxdoor with the fault table
// installed) on a pty, the real pkzip adapter, a copying protocol, and every system call
// the door makes on host files failing in turn with EIO and with ENOSPC. After each call:
// - a pointer that moved did so only with a whole packet delivered to the caller (the
//   archive tests whole), and only past messages that packet holds: each pointer stays
//   between where it was and where an undisturbed download puts it, and every message
//   it moved past is in the packet;
// - no failure is shown as success: "Transfer successful" means the caller got every new
//   message, and the pointers moved to the end of them all, or the caller was told that
//   they could not be saved;
// - the calls include the holds on the door's work files (linkat, the hold byte's fcntl).
// The calls are split into ranges, one test each, so that ctest runs them side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "door/hostdata/records.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

constexpr long calls_per_range = 25;
constexpr int ranges = 17; // covers 425 calls; the undisturbed test checks that is enough

// (conference, message number) of every message a packet holds.
std::set<std::pair<uint16_t, uint16_t>> packet_messages(const std::string &bytes) {
    std::set<std::pair<uint16_t, uint16_t>> out;
    std::size_t off = 0;
    while (off + hostdata::PacketRecord::size <= bytes.size()) {
        hostdata::PacketRecord rec;
        std::memcpy(rec.data(), bytes.data() + off, rec.size);
        off += rec.size + rec.text_length();
        out.insert({rec.id_a(), rec.id_b()});
    }
    EXPECT_EQ(off, bytes.size()) << "packet ends inside a record or text";
    return out;
}

struct Outcome {
    long calls = 0;
    bool fired = false;
    std::string fired_call, seen_calls;
    std::map<uint16_t, uint16_t> pointers; // conference -> last read
    bool delivered = false;                // the caller holds an archive that tests whole
    std::set<std::pair<uint16_t, uint16_t>> packet;
    std::string transcript, err;
};

class DownloadFaults : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    void SetUp() override {
        e2e::User user;
        user.conferences = {{1, 0}, {2, 1}};
        fx.standard(user);
        for (uint16_t c : {1, 2}) {
            fx.add_conference(c, e2e::Conference{c == 1 ? "General" : "Second"});
            std::vector<e2e::Message> ms;
            for (uint16_t k = 1; k <= (c == 1 ? 6 : 4); ++k) {
                e2e::Message m;
                m.id_a = c;
                m.id_b = k;
                m.text = "Text " + std::to_string(c) + "/" + std::to_string(k) + "\r\n";
                ms.push_back(m);
            }
            fx.write_messages(c, ms);
        }
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
        fx.write_protocols({e2e::make_protocol("Copy", "cp", "*F " + caller_dir + "/")});
        user_before = HostFixture::read_file(fx.node_path("user1.qbs"));
    }

    std::map<uint16_t, uint16_t> pointers() {
        hostdata::UserRecord r;
        const auto bytes = HostFixture::read_file(fx.node_path("user1.qbs"));
        std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), r.bytes.size()),
                  r.bytes.begin());
        std::map<uint16_t, uint16_t> p;
        for (int i = 1; i <= 2; ++i)
            p[r.conf_number(i)] = r.last_read(i);
        return p;
    }

    // One call: D, Y, whatever prompts follow, Q. `fault` as fault_door reads it from JUX_FAULT.
    Outcome session(const std::string &fault) {
        HostFixture::write_file(fx.node_path("user1.qbs"), user_before);
        HostFixture::remove_file(caller_dir + "/OFF001.ZIP");
        const std::string report = fx.root() + "/fault.report";
        HostFixture::remove_file(report);
        DoorOptions opt;
        opt.program = e2e::build_path("tests/fault_door");
        opt.env = {"JUX_FAULT=" + fault, "JUX_FAULT_REPORT=" + report};
        // Each call spends seconds of the door's clock in waits (the pause before the
        // transfer, the settling line, the hang-up), hundreds of times: the door's clock
        // runs fifty times as fast (the harness waits in real time). No call on host files
        // hangs on the clock, and the five minutes of inactivity the door allows are six
        // seconds here, ample for a harness that answers each prompt at once.
        opt.env.push_back("JUX_TEST_CLOCK=x50");
        Outcome o;
        {
            Door door(fx, opt);
            struct Prompt {
                std::string text, answer;
            };
            const Prompt prompts[] = {{"]oodbye when done? ", "y"},
                                      {"] to continue...", "\r"},
                                      {"Try again <Y/n> ?", "n"},
                                      {"JUX MENU [", ""}};
            std::size_t pos = 0;
            int menus = 0;
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (door.running() && std::chrono::steady_clock::now() < give_up) {
                const std::string got = door.received();
                std::size_t best = std::string::npos;
                const Prompt *which = nullptr;
                for (const Prompt &p : prompts) {
                    const std::size_t at = got.find(p.text, pos);
                    if (at != std::string::npos && at < best) {
                        best = at;
                        which = &p;
                    }
                }
                if (!which) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
                pos = best + which->text.size();
                if (!which->answer.empty())
                    door.type(which->answer);
                else
                    door.type(menus++ == 0 ? "d" : "q");
            }
            EXPECT_EQ(door.wait_exit(30000), 0)
                << "the door did not end: " << e2e::printable(door.received())
                << door.stderr_text();
            o.transcript = door.received();
            o.err = door.stderr_text();
        }
        std::ifstream in(report);
        int fired = 0;
        in >> o.calls >> fired >> o.fired_call;
        o.fired = fired != 0;
        in >> std::ws;
        std::getline(in, o.seen_calls);
        o.pointers = pointers();
        const std::string archive = caller_dir + "/OFF001.ZIP";
        if (HostFixture::exists(archive) &&
            std::system(("unzip -tqq '" + archive + "' >/dev/null 2>&1").c_str()) == 0) {
            o.delivered = true;
            const std::string names = e2e::run_capture("unzip -Z1 '" + archive + "'");
            const std::size_t pkt = names.find(".PKT");
            if (pkt != std::string::npos) {
                const std::size_t start =
                    names.rfind('\n', pkt) == std::string::npos ? 0 : names.rfind('\n', pkt) + 1;
                o.packet = packet_messages(e2e::run_capture(
                    "unzip -p '" + archive + "' '" + names.substr(start, pkt + 4 - start) + "'"));
            }
        }
        return o;
    }

    HostFixture fx;
    std::string caller_dir;
    std::vector<uint8_t> user_before;
    const std::map<uint16_t, uint16_t> before{{1, 0}, {2, 1}}, after{{1, 6}, {2, 4}};
    std::set<std::pair<uint16_t, uint16_t>> all_new() const {
        std::set<std::pair<uint16_t, uint16_t>> s;
        for (uint16_t k = 1; k <= 6; ++k)
            s.insert({1, k});
        for (uint16_t k = 2; k <= 4; ++k)
            s.insert({2, k});
        return s;
    }
};

TEST_F(DownloadFaults, UndisturbedDownloadMovesThePointers) {
    const Outcome o = session("count");
    EXPECT_EQ(o.pointers, after) << e2e::printable(o.transcript);
    EXPECT_TRUE(o.delivered);
    EXPECT_EQ(o.packet, all_new());
    EXPECT_GT(o.calls, 20);
    EXPECT_NE(o.seen_calls.find("linkat"), std::string::npos) << o.seen_calls;
    EXPECT_NE(o.seen_calls.find("fcntl"), std::string::npos) << o.seen_calls;
    EXPECT_NE(o.seen_calls.find("unlink"), std::string::npos) << o.seen_calls;
    for (const char *look_up : {" stat", " lstat", " fstat"}) // the look-ups fail in turn too
        EXPECT_NE((" " + o.seen_calls).find(look_up), std::string::npos) << o.seen_calls;
    std::printf("a whole call with a download makes %ld calls on host files\n", o.calls);
    EXPECT_LT(o.calls, calls_per_range * ranges) << "raise the number of ranges";
}

// A conference of more than one block of headers (512): the header file's read fails when
// the scan goes back to it for the second block. The download ends as when its first read
// fails, not with a packet of what came before sent as the whole.
TEST_F(DownloadFaults, HeaderReadFailingPartWayEndsTheDownload) {
    std::vector<e2e::Message> ms;
    for (uint16_t k = 1; k <= 600; ++k) {
        e2e::Message m;
        m.id_a = 1;
        m.id_b = k;
        m.flag_byte1 = k <= 100 ? 0x20 : 0; // passed over: the 500 limit comes after the block
        ms.push_back(m);
    }
    fx.write_messages(1, ms);
    const Outcome o = session("read:/hdr1.sys:1");
    EXPECT_NE(o.transcript.find("Error reading HDR File"), std::string::npos)
        << e2e::printable(o.transcript);
    EXPECT_EQ(o.transcript.find("]oodbye when done? "), std::string::npos)
        << e2e::printable(o.transcript);
    EXPECT_NE(o.err.find("cannot read " + fx.host_path("hdr1.sys") + ": Input/output error"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(o.delivered);
    EXPECT_EQ(o.pointers, before);
}

// A host record that cannot be read is no blank record: the call ends before the menu
// with the file named, instead of a caller with no name, no conferences and no rights (or
// a node with no time and no local mode).
TEST_F(DownloadFaults, RecordThatCannotBeReadEndsTheCall) {
    for (const char *name : {"user1.qbs", "out1.qbs"}) {
        SCOPED_TRACE(name);
        const Outcome o = session(std::string("read:/") + name + ":0");
        EXPECT_EQ(o.transcript.find("JUX MENU ["), std::string::npos)
            << e2e::printable(o.transcript);
        EXPECT_NE(o.err.find("cannot read " + std::string(name) + ": Input/output error"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.pointers, before);
    }
}

TEST_P(DownloadFaults, CallsFailingInTurn) {
    const int error_number = std::get<0>(GetParam());
    const int range = std::get<1>(GetParam());
    const std::string name = error_number == EIO ? "EIO" : "ENOSPC";
    for (long n = range * calls_per_range + 1; n <= (range + 1) * calls_per_range; ++n) {
        SCOPED_TRACE(testing::Message() << "call " << n << " fails with " << name);
        const Outcome o = session("fail:" + std::to_string(n) + ":" + name);
        if (!o.fired)
            break; // the download made fewer calls: the rest of the range too
        SCOPED_TRACE(testing::Message() << "the failed call: " << o.fired_call);
        if (o.transcript.find("Transfer \x1b[1;37msuccessful") != std::string::npos) {
            EXPECT_TRUE(o.delivered);
            EXPECT_EQ(o.packet, all_new())
                << "a success with messages left out: " << e2e::printable(o.transcript);
            if (o.pointers == before) {
                EXPECT_NE(o.transcript.find("pointers could not be saved"), std::string::npos)
                    << "pointers not saved, and the caller not told: "
                    << e2e::printable(o.transcript);
                EXPECT_NE(o.err.find("user1.qbs"), std::string::npos) << o.err;
            } else {
                EXPECT_EQ(o.pointers, after);
            }
        }
        if (o.pointers == before)
            continue; // nothing lost: the caller gets it all again
        EXPECT_TRUE(o.delivered) << "pointers moved without a whole packet: "
                                 << e2e::printable(o.transcript);
        for (const auto &[conference, pointer] : o.pointers) {
            SCOPED_TRACE(testing::Message() << "conference " << conference);
            EXPECT_GE(pointer, before.at(conference));
            EXPECT_LE(pointer, after.at(conference));
            for (uint16_t k = before.at(conference) + 1; k <= pointer; ++k)
                EXPECT_TRUE(o.packet.count({conference, k}))
                    << "moved past message " << k << ", not in the packet";
        }
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, DownloadFaults,
                         ::testing::Combine(::testing::Values(EIO, ENOSPC),
                                            ::testing::Range(0, ranges)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &info) {
                             return std::string(std::get<0>(info.param) == EIO ? "Eio" : "Enospc") +
                                    "Calls" +
                                    std::to_string(std::get<1>(info.param) * calls_per_range + 1) +
                                    "to" +
                                    std::to_string((std::get<1>(info.param) + 1) * calls_per_range);
                         });

} // namespace
