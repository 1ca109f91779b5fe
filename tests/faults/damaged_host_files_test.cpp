// Damaged host files through the real door: a FIFO, a directory, a device link, a file cut
// short or a node record with values the line cannot take, where a host or door file
// should be. Each case ends at once with one stderr line naming the file and what it is,
// or is handled soundly (the command stops, nothing is sent or entered, the call goes on).
// Nothing may hang: the waits are generous, far beyond what any case needs, so a door that
// blocks in an open or retries for five minutes fails them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "door/hostdata/records.h"
#include "tests/e2e/harness.h"
#include "tests/replies/reply_files.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

const char menu_prompt[] = "JUX MENU [";
const char begin_send[] = "Begin Xmodem/Xmodem1K Send NOW.";
constexpr int generous_ms = 60000;

enum class Road {
    start_up, // the door ends before the menu
    download, // D: the download ends, nothing sent, pointers kept
    config,   // G: no configuration file is sent, the menu comes back
    upload,   // U with one reply: nothing entered, the reply file stays
};

struct Case {
    const char *name;
    Road road;
    std::function<void(HostFixture &)> damage;
    std::string stderr_line;      // a part of the line standard error must hold
    bool before_the_port = false; // an early end: the lock file is not touched
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

void make_fifo(const std::string &path) {
    HostFixture::remove_file(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}
void make_directory(const std::string &path) {
    HostFixture::remove_file(path);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}
void make_link(const std::string &target, const std::string &path) {
    HostFixture::remove_file(path);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}
hostdata::NodeRecord node_with(int16_t speed, int16_t port) {
    e2e::Node n;
    n.port_speed = speed;
    n.port_number = port;
    return e2e::make_node_record(n);
}

class DamagedHostFiles : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        e2e::User user;
        user.conferences = {{1, 0}};
        fx.standard(user);
        fx.add_conference(1, e2e::Conference{"General"});
        e2e::Message m;
        m.id_a = 1;
        m.id_b = 1;
        fx.write_messages(1, {m});
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
        fx.write_protocols({e2e::make_protocol("Copy", "cp", "*F " + caller_dir + "/")});
        user_before = HostFixture::read_file(fx.node_path("user1.qbs"));
    }

    // Sends a reply archive of one new message with sx, once the door asks for it.
    void send_reply(Door &door) {
        const std::string dir = caller_dir + "/reply";
        ::mkdir(dir.c_str(), 0755);
        HostFixture::write_file(
            dir + "/R.JUX", replytest::reply_file({{.conference = 1, .id_a = 7, .text = "new"}}));
        ASSERT_EQ(std::system(("cd '" + dir + "' && zip -q -X ../R.ZIP R.JUX").c_str()), 0);
        std::string err;
        ASSERT_EQ(
            door.run_on_line({"sx", "-k", caller_dir + "/R.ZIP"}, caller_dir, generous_ms, &err), 0)
            << err;
    }

    HostFixture fx;
    std::string caller_dir;
    std::vector<uint8_t> user_before;
};

// Answers what the door asks from `mark` on (RETURN, the menu: Q) until it ends; false
// when it is still running after the generous wait.
bool drive_to_end(Door &door, std::size_t mark) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(generous_ms);
    while (door.running() && std::chrono::steady_clock::now() < give_up) {
        const std::string got = door.received_since(mark);
        const std::size_t enter = got.find("RETURN"), menu = got.find(menu_prompt);
        if (enter == std::string::npos && menu == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const bool at_menu =
            enter == std::string::npos || (menu != std::string::npos && menu < enter);
        mark += (at_menu ? menu : enter) + 6;
        door.type(at_menu ? "q" : "\r");
    }
    return door.wait_exit(generous_ms) == 0;
}

TEST_P(DamagedHostFiles, EndsAtOnceWithItsLineOrIsHandled) {
    const Case &c = GetParam();
    c.damage(fx);
    Door door(fx, DoorOptions{});

    if (c.road == Road::start_up) {
        ASSERT_EQ(door.wait_exit(generous_ms), 0)
            << "the door did not end: " << e2e::printable(door.received());
        EXPECT_EQ(door.received().find(menu_prompt), std::string::npos) << "reached the menu";
    } else {
        ASSERT_TRUE(door.wait_for(menu_prompt, generous_ms));
        std::size_t mark = door.received_size();
        door.type(c.road == Road::download ? "d" : c.road == Road::config ? "g" : "u");
        if (c.road == Road::upload) {
            ASSERT_TRUE(door.wait_for(begin_send, generous_ms, mark));
            send_reply(door);
            ASSERT_TRUE(door.wait_for("RETURN", generous_ms, mark));
            door.type("\r");
            ASSERT_TRUE(door.wait_for("import stopped", generous_ms, mark))
                << e2e::printable(door.received());
            EXPECT_EQ(door.received().find("Importing To", mark), std::string::npos);
            EXPECT_TRUE(HostFixture::exists(fx.host_path("tarc1/R.JUX"))) << "the reply file stays";
            mark = door.received().find("import stopped", mark);
        }
        ASSERT_TRUE(drive_to_end(door, mark))
            << "the door did not end: " << e2e::printable(door.received());
        EXPECT_EQ(door.received().find("oodbye when done"), std::string::npos)
            << "a packet was offered";
        EXPECT_EQ(HostFixture::read_file(fx.node_path("user1.qbs")), user_before)
            << "pointers moved";
        EXPECT_TRUE(HostFixture::list_dir(caller_dir).size() <= 2) << "something was sent";
        EXPECT_FALSE(HostFixture::exists(caller_dir + "/OFF001.ZIP")) << "the packet was sent";
    }
    EXPECT_NE(door.stderr_text().find(c.stderr_line), std::string::npos) << door.stderr_text();
    EXPECT_EQ(HostFixture::exists(fx.lock_path()), c.before_the_port)
        << (c.before_the_port ? "an early end touched the lock file" : "the exit path did not run");
}

const Case cases[] = {
    {"NodeRecordFifo", Road::start_up, [](HostFixture &f) { make_fifo(f.node_path("out1.qbs")); },
     "out1.qbs: it is a FIFO, not a regular file"},
    {"UserRecordFifo", Road::start_up, [](HostFixture &f) { make_fifo(f.node_path("user1.qbs")); },
     "user1.qbs: it is a FIFO, not a regular file"},
    {"UserRecordDeviceLink", Road::start_up,
     [](HostFixture &f) { make_link("/dev/zero", f.node_path("user1.qbs")); },
     "user1.qbs: it is a device, not a regular file"},
    {"UserRecordDirectory", Road::start_up,
     [](HostFixture &f) { make_directory(f.node_path("user1.qbs")); },
     "user1.qbs: it is a directory, not a regular file"},
    {"SysinfoMissing", Road::start_up,
     [](HostFixture &f) { HostFixture::remove_file(f.host_path("sysinfo.qbs")); },
     "no sysinfo.qbs in "},
    {"SysinfoDirectory", Road::start_up,
     [](HostFixture &f) { make_directory(f.host_path("sysinfo.qbs")); },
     "sysinfo.qbs: it is a directory, not a regular file"},
    {"KeyDefFifo", Road::start_up, [](HostFixture &f) { make_fifo(f.host_path("key.def")); },
     "key.def: it is a FIFO, not a regular file", true},
    {"ComportDirectory", Road::start_up,
     [](HostFixture &f) { make_directory(f.host_path("comport.dat")); },
     "comport.dat: it is a directory, not a regular file", true},
    {"NodeRecordEmpty", Road::start_up,
     [](HostFixture &f) { HostFixture::write_file(f.node_path("out1.qbs"), ""); },
     "node record out1.qbs holds 0 bytes"},
    {"NodeRecordCutInsideItsFields", Road::start_up,
     [](HostFixture &f) {
         auto bytes = HostFixture::read_file(f.node_path("out1.qbs"));
         bytes.resize(44);
         HostFixture::write_file(f.node_path("out1.qbs"), bytes);
     },
     "node record out1.qbs holds 44 bytes"},
    {"NodePort200", Road::start_up, [](HostFixture &f) { f.write_node(node_with(2400, 200)); },
     "port number 200 (COM201) is out of range"},
    {"NodeSpeedMinus1", Road::start_up, [](HostFixture &f) { f.write_node(node_with(-1, 0)); },
     "speed -1 refused"},
    {"NodeSpeed0", Road::start_up, [](HostFixture &f) { f.write_node(node_with(0, 0)); },
     "speed 0 refused"},
    {"ConferenceTableFifoInADownload", Road::download,
     [](HostFixture &f) { make_fifo(f.host_path("msgboard.qbs")); },
     "msgboard.qbs: it is a FIFO, not a regular file"},
    {"ConferenceTableDirectoryForTheConfigFile", Road::config,
     [](HostFixture &f) { make_directory(f.host_path("msgboard.qbs")); },
     "msgboard.qbs: it is a directory, not a regular file"},
    {"HeaderFileFifo", Road::download, [](HostFixture &f) { make_fifo(f.host_path("hdr1.sys")); },
     "hdr1.sys: it is a FIFO, not a regular file"},
    {"TextFileDeviceLink", Road::download,
     [](HostFixture &f) { make_link("/dev/zero", f.host_path("txt1.sys")); },
     "txt1.sys: it is a device, not a regular file"},
    {"HoldingHeadersDirectory", Road::upload,
     [](HostFixture &f) { make_directory(f.host_path("HDRH.SYS")); },
     "HDRH.SYS: it is a directory, not a regular file"},
    {"HoldingHeadersLinkToDevZero", Road::upload,
     [](HostFixture &f) { make_link("/dev/zero", f.host_path("HDRH.SYS")); },
     "HDRH.SYS: it is a device, not a regular file"},
    {"HoldingTextsFifo", Road::upload, [](HostFixture &f) { make_fifo(f.host_path("TXTH.SYS")); },
     "TXTH.SYS: it is a FIFO, not a regular file"},
    {"DuplicateTableFifo", Road::upload,
     [](HostFixture &f) { make_fifo(f.host_path("DUPS_JUX.001")); },
     "DUPS_JUX.001: it is a FIFO, not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedHostFiles, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
