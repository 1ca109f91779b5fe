// The start-up sweep with real doors: what a door of node 1 that was killed outright left
// goes when node 1 starts again, while node 2's door, live in the same host and current
// directories, keeps everything it has.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

const char menu_prompt[] = "JUX MENU [";
const char packet_question[] = "]oodbye when done? ";

std::set<std::string> packets(const HostFixture &fx) {
    std::set<std::string> names;
    for (const std::string &n : HostFixture::list_dir(fx.host_dir()))
        if (n.size() == 12 && n.compare(8, 4, ".PKT") == 0)
            names.insert(n);
    return names;
}

DoorOptions node_options(int node) {
    DoorOptions o;
    o.args = {"/N", std::to_string(node), "/P", "1", "/B", "2400"};
    return o;
}

// At the packet question of a download: the door's packet file is in the host directory.
void at_packet_question(Door &door) {
    ASSERT_TRUE(door.wait_for(menu_prompt));
    const std::size_t mark = door.received_size();
    door.type("D");
    ASSERT_TRUE(door.wait_for(packet_question, 30000, mark));
}

TEST(Sweep, KilledDoorsLitterGoesLiveNodesFilesStay) {
    HostFixture fx;
    e2e::User user;
    user.conferences = {{1, 0}};
    fx.standard(user);
    fx.add_conference(1, e2e::Conference{"General"});
    fx.write_messages(1, std::vector<e2e::Message>(3));
    // Node 2 shares the host and the current directory.
    HostFixture::write_file(fx.node_path("user2.qbs"), [&] {
        hostdata::UserRecord r = e2e::make_user_record(user);
        return std::vector<uint8_t>(r.bytes.begin(), r.bytes.end());
    }());
    HostFixture::write_file(fx.node_path("out2.qbs"), [&] {
        hostdata::NodeRecord r = e2e::make_node_record(e2e::Node{});
        return std::vector<uint8_t>(r.bytes.begin(), r.bytes.end());
    }());

    Door live(fx, node_options(2));
    at_packet_question(live);
    const std::set<std::string> live_packet = packets(fx);
    ASSERT_EQ(live_packet.size(), 1u);

    // Node 1's door is killed at the same question: no exit path runs.
    std::set<std::string> killed_packet;
    {
        Door killed(fx, node_options(1));
        at_packet_question(killed);
        killed.send_signal(SIGKILL);
        killed.wait_exit();
        for (const std::string &n : packets(fx))
            if (!live_packet.count(n))
                killed_packet.insert(n);
        ASSERT_EQ(killed_packet.size(), 1u);
    }
    // What else a killed door of node 1 leaves, from its rewrites and its adapters.
    const std::vector<std::string> litter_files = {
        fx.node_path(".user1.qbs.4242.0.tmp"),
        fx.host_path(".DUPS_JUX.001.4242.0.tmp"),
        fx.node_path("OFF001.ZIP"),
        fx.node_path("10203040.@@@"),
        fx.host_path("10203040.CTL"),
    };
    const std::vector<std::string> litter_dirs = {fx.node_path(".pkzip.OFF001.ZIP.Ab3dEf9h"),
                                                  fx.node_path(".xmodem-rx.001.Zx8yW7vu"),
                                                  fx.host_path("tarc1/.pkunzip.Qr5sT6uv")};
    // Node 2's own names, in use by its live door.
    const std::vector<std::string> kept_files = {
        fx.node_path(".user2.qbs.4343.0.tmp"), fx.host_path(".DUPS_JUX.002.4343.0.tmp"),
        fx.node_path("OFF002.ZIP"), fx.node_path("JUX001.ZIP")};
    const std::vector<std::string> kept_dirs = {fx.node_path(".pkzip.OFF002.ZIP.Ab3dEf9h"),
                                                fx.node_path(".xmodem-rx.002.Zx8yW7vu")};
    mkdir(fx.host_path("tarc1").c_str(), 0755);
    for (const std::string &p : litter_files)
        HostFixture::write_file(p, "litter");
    for (const std::string &p : kept_files)
        HostFixture::write_file(p, "in use");
    for (const std::string &p : litter_dirs) {
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        HostFixture::write_file(p + "/zi4Ab2Cd", "partial");
    }
    for (const std::string &p : kept_dirs) {
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        HostFixture::write_file(p + "/data", "partial");
    }

    Door again(fx, node_options(1));
    ASSERT_TRUE(again.wait_for(menu_prompt));
    for (const std::string &p : litter_files)
        EXPECT_FALSE(HostFixture::exists(p)) << p;
    for (const std::string &p : litter_dirs)
        EXPECT_FALSE(HostFixture::exists(p)) << p;
    EXPECT_EQ(packets(fx), live_packet) << "the killed door's packet goes, the live one's stays";
    for (const std::string &p : kept_files)
        EXPECT_TRUE(HostFixture::exists(p)) << p;
    for (const std::string &p : kept_dirs)
        EXPECT_TRUE(HostFixture::exists(p + "/data")) << p;
    again.type("Q");
    EXPECT_EQ(again.wait_exit(), 0);
    EXPECT_NE(again.stderr_text().find("removed " + fx.host_path(*killed_packet.begin())),
              std::string::npos)
        << again.stderr_text();

    // The live door goes on with its packet as if nothing had happened.
    const std::size_t mark = live.received_size();
    live.type("N");
    ASSERT_TRUE(live.wait_for(menu_prompt, 30000, mark));
    EXPECT_TRUE(packets(fx).empty());
    live.type("Q");
    EXPECT_EQ(live.wait_exit(), 0);
}

} // namespace
