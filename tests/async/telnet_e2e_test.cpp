// The real juxdoor on a telnet line (JUXLINE=telnet:N), the caller a telnet client (the
// test-side peer) on a socketpair or a loopback TCP connection: the menu as a plain socket
// line shows it, negotiation that is never taken for keys, a ZMODEM download and an
// XMODEM-1K upload with lrzsz running through the client, and a hang-up while a driver runs.
#include "tests/async/telnet_peer.h"
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using e2e::Line;
using telnet_test::TelnetPeer;

constexpr uint8_t IAC = 255, SB = 250, SE = 240, DO = 253, NOP = 241;
constexpr uint8_t BINARY = 0, ECHO_OPT = 1, SGA = 3, TTYPE = 24;

const std::string menu_prompt = "\033[1;33mJUX MENU [\033[37mD U G H Q\033[33m]: \033[0m";
const std::string packet_question = "]oodbye when done? ";
const std::string begin_download = "Beginning transfer now.";
const std::string begin_upload = "Begin Xmodem/Xmodem1K Send NOW.";
const std::string unzipping = "Unzipping JUX Message File, Please Stand by ..... ";

std::string c(uint8_t b) {
    return std::string(1, static_cast<char>(b));
}

// Text of n bytes, about half of them 0xFF, with runs of it; the same on every run.
std::string iac_rich(std::size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &ch : s) {
        seed = seed * 1103515245u + 12345u;
        const uint8_t v = static_cast<uint8_t>(seed >> 23);
        ch = static_cast<char>((v & 1) != 0 ? 0xFF : v);
    }
    return s;
}

std::size_t count_of(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

std::string as_string(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

// The process exists and is not a zombie (one whose parent died is reaped by init, when
// init gets to it).
bool running(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return false;
    const std::string stat =
        as_string(HostFixture::read_file("/proc/" + std::to_string(pid) + "/stat"));
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A deadline 60.5 minutes ahead shows 60 minutes for the first half minute of the call.
e2e::Node node_with_an_hour() {
    e2e::Node n;
    n.call_deadline = e2e::call_clock_in_minutes(60) + 3000;
    return n;
}

enum class Net { socketpair, tcp };

// The door started by the harness with its end of the connection inherited as descriptor N
// and JUXLINE=telnet:N; the caller is a TelnetPeer on the other end.
struct TelnetCall {
    std::unique_ptr<TelnetPeer> peer;
    std::unique_ptr<Door> door;

    TelnetCall(const HostFixture &fx, Net net, DoorOptions o = DoorOptions{},
               const TelnetPeer::Options &peer_opt = TelnetPeer::Options{}) {
        auto [door_end, caller_end] =
            net == Net::tcp ? telnet_test::loopback_tcp_pair() : telnet_test::unix_socket_pair();
        if (door_end < 0)
            return;
        // A copy without close-on-exec is what the door inherits; it goes once it has.
        const int inherited = fcntl(door_end, F_DUPFD, 20);
        close(door_end);
        o.line = Line::unset;
        o.env.push_back("JUXLINE=telnet:" + std::to_string(inherited));
        door = std::make_unique<Door>(fx, o);
        close(inherited);
        peer = std::make_unique<TelnetPeer>(caller_end, peer_opt);
    }
    ~TelnetCall() {
        door.reset(); // a door still running is killed before its caller goes
        peer.reset();
    }
};

class TelnetDoor : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::User user;
        user.conferences = {{1, 0}};
        fx.standard(user, node_with_an_hour());
        fx.add_conference(1, e2e::Conference{"General"});
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
    }
    void quit(TelnetCall &call) {
        call.peer->type("q");
        EXPECT_EQ(call.door->wait_exit(), 0) << call.door->stderr_text();
        EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    }

    HostFixture fx;
    std::string caller_dir;
};

// The door's menu and answers as a plain socket line carries them, with the caller's
// negotiation thrown in while the menu is drawn and in the middle of a digit line. Each
// of those would show if it leaked: the window size 49 x 50 is "1" and "2" (echoed digits),
// the terminal type "Hq" would hang up, an LF after CR would end a second line.
TEST_F(TelnetDoor, MenuArrivesAsOnAPlainLineAndNegotiationIsNeverAKey) {
    std::string plain;
    {
        DoorOptions o;
        o.line = Line::socket;
        Door door(fx, o);
        ASSERT_TRUE(door.wait_for(menu_prompt));
        const std::size_t mark = door.received_size();
        door.type("1");
        door.type("2\r");
        ASSERT_TRUE(door.wait_for(menu_prompt, 20000, mark));
        const std::size_t before_quit = door.received_size();
        door.type("q");
        ASSERT_TRUE(door.wait_for("Q", 20000, before_quit)); // the echo, before the door ends
        ASSERT_EQ(door.wait_exit(), 0) << door.stderr_text();
        plain = door.received();
    }
    struct Case {
        const char *what;
        Net net;
        std::string enter;
    };
    const Case cases[] = {{"socketpair, CR NUL", Net::socketpair, std::string("\r\0", 2)},
                          {"tcp, CR LF", Net::tcp, "\r\n"}};
    const std::string ttype_hq = c(IAC) + c(SB) + c(TTYPE) + c(0) + "Hq" + c(IAC) + c(SE);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        fx.write_lock();
        TelnetPeer::Options po;
        po.enter = k.enter;
        TelnetCall call(fx, k.net, DoorOptions{}, po);
        ASSERT_TRUE(call.peer);
        TelnetPeer &peer = *call.peer;
        ASSERT_TRUE(peer.wait_for("Welcome to"));
        peer.send_window_size(49, 50);
        peer.send_wire(ttype_hq + telnet_test::iac_cmd(DO, '1') + c(IAC) + c(NOP));
        ASSERT_TRUE(peer.wait_for(menu_prompt));
        const std::size_t mark = peer.received_size();
        peer.type("1");
        peer.send_window_size(49, 50);
        peer.type("2\r");
        ASSERT_TRUE(peer.wait_for(menu_prompt, 20000, mark));
        peer.type("q");
        EXPECT_EQ(call.door->wait_exit(), 0) << call.door->stderr_text();
        EXPECT_TRUE(peer.wait_door_closed());
        EXPECT_EQ(e2e::printable(peer.received()), e2e::printable(plain));
        // The door echoes and is binary both ways; the caller's window size and terminal
        // type were refused.
        EXPECT_TRUE(peer.door_does(ECHO_OPT));
        EXPECT_TRUE(peer.door_does(SGA));
        EXPECT_TRUE(peer.door_does(BINARY));
        EXPECT_TRUE(peer.peer_does(BINARY));
        EXPECT_FALSE(peer.peer_does(TTYPE));
        EXPECT_FALSE(peer.peer_does(31));
    }
}

// A client that opens a subnegotiation and never ends it loses the door no more than the
// bytes up to the codec's limit: the keys after them work (here the Q that ends the call).
TEST_F(TelnetDoor, KeysAfterAnUnendedSubnegotiationArrive) {
    fx.write_lock();
    TelnetCall call(fx, Net::socketpair);
    ASSERT_TRUE(call.peer);
    TelnetPeer &peer = *call.peer;
    ASSERT_TRUE(peer.wait_for(menu_prompt));
    peer.send_wire(c(IAC) + c(SB) + c(TTYPE) + c(0) + std::string(600, 'x'));
    peer.type("q");
    EXPECT_EQ(call.door->wait_exit(), 0) << call.door->stderr_text();
    EXPECT_TRUE(peer.wait_door_closed());
}

// The packet's archive travels with ZMODEM: the driver keeps a copy of what it sends, rz
// runs in the caller's telnet client, and the two archives are the same bytes.
TEST_F(TelnetDoor, ZmodemDownloadOfAnArchiveFullOfIacBytes) {
    std::vector<e2e::Message> messages(3);
    messages[0].text = iac_rich(19000, 7);
    messages[1].text = std::string(5000, '\xFF') + "\r\n";
    messages[2].text = "Plain text.\r\n";
    fx.write_messages(1, messages);
    const std::string sent_copy = fx.root() + "/sent.zip";
    fx.write_protocols(
        {e2e::make_protocol("Zmodem", "sh", "-c 'cp *F " + sent_copy + " && exec sz -b -q *F'")});

    TelnetCall call(fx, Net::tcp);
    ASSERT_TRUE(call.peer);
    TelnetPeer &peer = *call.peer;
    ASSERT_TRUE(peer.wait_for(menu_prompt));
    std::size_t mark = peer.received_size();
    peer.type("D");
    ASSERT_TRUE(peer.wait_for(packet_question, 30000, mark));
    peer.type("Y");
    ASSERT_TRUE(peer.wait_for(begin_download, 60000, mark));
    const std::size_t wire_mark = peer.wire_received().size();
    std::string err;
    ASSERT_EQ(peer.run({"rz", "-q", "-y"}, caller_dir, 120000, &err), 0) << err;
    ASSERT_TRUE(peer.wait_for("RETURN", 60000, mark));
    const std::size_t before_return = peer.received_size();
    peer.type("\r");
    ASSERT_TRUE(peer.wait_for(menu_prompt, 30000, before_return));
    EXPECT_NE(peer.received().find("Transfer \x1b[1;37msuccessful", mark), std::string::npos)
        << e2e::printable(peer.received().substr(mark));
    quit(call);

    const std::string got = as_string(HostFixture::read_file(caller_dir + "/OFF001.ZIP"));
    const std::string sent = as_string(HostFixture::read_file(sent_copy));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // The archive's 0xFF bytes went doubled on the wire (and ZMODEM sends them raw).
    const auto ff = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), '\xFF'));
    EXPECT_GT(ff, 20u);
    EXPECT_GE(count_of(peer.wire_received().substr(wire_mark), "\xFF\xFF"), ff);
    // And the packet inside holds the texts as written.
    int status = -1;
    const std::string listing =
        e2e::run_capture("unzip -Z1 '" + caller_dir + "/OFF001.ZIP'", &status);
    ASSERT_EQ(status, 0);
    const std::string pkt_name = listing.substr(0, listing.find('\n'));
    ASSERT_NE(pkt_name.find(".PKT"), std::string::npos) << listing;
    const std::string pkt =
        e2e::run_capture("unzip -p '" + caller_dir + "/OFF001.ZIP' '" + pkt_name + "'");
    std::size_t off = 0;
    for (const e2e::Message &m : messages) {
        hostdata::PacketRecord rec;
        ASSERT_LE(off + rec.size, pkt.size());
        std::memcpy(rec.data(), pkt.data() + off, rec.size);
        off += rec.size;
        EXPECT_TRUE(pkt.substr(off, rec.text_length()) == m.text);
        off += rec.text_length();
    }
    EXPECT_EQ(off, pkt.size());
}

std::string reply_record(uint16_t id, const std::string &text) {
    return hostdata::reply_file_bytes({{.conference = 1,
                                        .id_a = id,
                                        .id_b = id,
                                        .id_c = id,
                                        .text = text,
                                        .from = "TEST CALLER",
                                        .subject = "Re: hello"}});
}

// The reply archive goes up with XMODEM-1K (sx -k in the caller's telnet client); the
// command interpreter keeps a copy of what the door received, and the replies are
// imported with their texts intact.
TEST_F(TelnetDoor, XmodemOneKUploadOfRepliesFullOfIacBytes) {
    const std::string text_a = iac_rich(9000, 11) + "\r\n";
    const std::string text_b = std::string(3000, '\xFF') + "\r\n";
    const std::string dir = fx.root() + "/reply";
    ::mkdir(dir.c_str(), 0755);
    HostFixture::write_file(dir + "/A.JUX", reply_record(1, text_a) + reply_record(2, text_b));
    const std::string archive = fx.root() + "/REPLIES.ZIP";
    ASSERT_EQ(std::system(("cd '" + dir + "' && zip -q -X '" + archive + "' A.JUX").c_str()), 0);
    const std::string received_copy = fx.root() + "/received.zip";
    const std::string interpreter = fx.root() + "/keeping-sh";
    HostFixture::write_file(interpreter, "#!/bin/sh\n/bin/sh -c \"$2\"; rc=$?\n"
                                         "case \"$2\" in xmodem*) cp JUX001.ZIP '" +
                                             received_copy + "';; esac\nexit $rc\n");
    ::chmod(interpreter.c_str(), 0755);
    DoorOptions o;
    o.env = {"COMSPEC=" + interpreter};

    TelnetCall call(fx, Net::tcp, o);
    ASSERT_TRUE(call.peer);
    TelnetPeer &peer = *call.peer;
    ASSERT_TRUE(peer.wait_for(menu_prompt));
    std::size_t mark = peer.received_size();
    peer.type("u");
    ASSERT_TRUE(peer.wait_for(begin_upload, 20000, mark));
    std::string err;
    ASSERT_EQ(peer.run({"sx", "-k", "-q", archive}, caller_dir, 120000, &err), 0) << err;
    ASSERT_TRUE(peer.wait_for("RETURN", 30000, mark));
    peer.type("\r");
    ASSERT_TRUE(peer.wait_for(unzipping, 30000, mark));
    const std::size_t unpack = peer.received_size();
    ASSERT_TRUE(peer.wait_for("RETURN", 60000, unpack));
    EXPECT_EQ(count_of(peer.received().substr(unpack), "Importing To General"), 2u)
        << e2e::printable(peer.received().substr(unpack));
    const std::size_t before_return = peer.received_size();
    peer.type("\r");
    ASSERT_TRUE(peer.wait_for(menu_prompt, 20000, before_return));
    quit(call);

    // What the door received is the archive and XMODEM's ^Z padding.
    const std::string sent = as_string(HostFixture::read_file(archive));
    std::string got = as_string(HostFixture::read_file(received_copy));
    ASSERT_GE(got.size(), sent.size());
    EXPECT_LT(got.size() - sent.size(), 1024u);
    EXPECT_EQ(got.find_first_not_of('\x1A', sent.size()), std::string::npos);
    got.resize(sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_GT(std::count(sent.begin(), sent.end(), '\xFF'), 20);
    EXPECT_TRUE(as_string(HostFixture::read_file(fx.host_path("TXTH.SYS"))) == text_a + text_b);
}

// The watchdog on a telnet line: a driver that never ends is stopped once the caller's
// connection closes, or once the BBS sends the door SIGTERM, and the call ends through the
// exit path.
TEST_F(TelnetDoor, DriverIsEndedByAHangUpOrSigterm) {
    fx.write_messages(1, std::vector<e2e::Message>(2));
    fx.write_protocols(
        {e2e::make_protocol("Silent", "sh", "-c 'echo $$ >driver.pid; exec sleep 600'")});
    for (const bool hang_up : {true, false}) {
        SCOPED_TRACE(hang_up ? "hang-up" : "SIGTERM");
        fx.write_lock();
        const std::string pid_file = fx.node_path("driver.pid");
        HostFixture::remove_file(pid_file);
        TelnetCall call(fx, Net::socketpair);
        ASSERT_TRUE(call.peer);
        TelnetPeer &peer = *call.peer;
        ASSERT_TRUE(peer.wait_for(menu_prompt));
        const std::size_t mark = peer.received_size();
        peer.type("D");
        ASSERT_TRUE(peer.wait_for(packet_question, 30000, mark));
        peer.type("Y");
        ASSERT_TRUE(peer.wait_for(begin_download, 60000, mark));
        // The driver is running once it has written its process id.
        for (int i = 0; i < 2000 && HostFixture::read_file(pid_file).empty(); ++i)
            ::usleep(10000);
        const std::string pid_text = as_string(HostFixture::read_file(pid_file));
        ASSERT_FALSE(pid_text.empty());
        if (hang_up)
            peer.hang_up();
        else
            call.door->send_signal(SIGTERM);
        EXPECT_EQ(call.door->wait_exit(60000), 0) << call.door->stderr_text();
        EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
        const pid_t driver = static_cast<pid_t>(std::atol(pid_text.c_str()));
        ASSERT_GT(driver, 0);
        // The group's SIGKILL is on its way when the door ends; death follows within moments.
        for (int i = 0; i < 1000 && running(driver); ++i)
            ::usleep(10000);
        EXPECT_FALSE(running(driver)); // the driver is gone with the call
    }
}

} // namespace
