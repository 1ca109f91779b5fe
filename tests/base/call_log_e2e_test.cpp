// The call log of whole calls with the real juxdoor: a download sent by ZMODEM (sz to the
// caller's rz), an upload by XMODEM-1K (sx to the door's rx) with one reply entered, one
// refused for access and one duplicate, a protocol error shown to the caller, the ends of
// a call, and a log that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/hostdata/reply_file.h"
#include "tests/base/log_lines.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

// Runs the real door program against a made-up host directory and plays the caller on its line,
// then checks what the call left in its log or on standard error. The CallLog fixture writes the
// host files and names the log; a test may overwrite some of them, and does so before it builds
// its Door. The test then waits for screen text, types keys and waits for the exit. Only after the
// exit is the log read, by events_of, which strips stamp and caller, and in_order compares what
// remains with patterns.
const char menu_prompt[] = "JUX MENU [";

// The events of the log, without the time stamps, after checking each line's shape.
std::vector<std::string> events_of(const std::string &path, const std::string &who) {
    // An empty log gives an empty list and no failure here, so callers that look at the last event
    // check for emptiness first.
    const auto bytes = HostFixture::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> events;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "the last line is not ended";
        // A last line without its newline is reported but still kept as an event; at then becomes
        // size + 1, which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        EXPECT_TRUE(logtest::has_stamp(line)) << line;
        // The stamp and the blank after it take 20 characters. For "node 1 TEST CALLER" another 18
        // + 2 go for the name and ": ", so the event text begins at column 40. A line that lacks
        // the prefix fails the check but stays in the list, so that it shows in later failure
        // output.
        const std::string rest = line.size() > 20 ? line.substr(20) : line;
        EXPECT_EQ(rest.rfind(who + ": ", 0), 0u) << line;
        events.push_back(rest.rfind(who + ": ", 0) == 0 ? rest.substr(who.size() + 2) : rest);
    }
    return events;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &e : v)
        s += e + "\n";
    return s;
}

// Every expected event, in this order, each one a pattern (log_lines.h) matching a whole
// event; other events may stand between them.
::testing::AssertionResult in_order(const std::vector<std::string> &events,
                                    const std::vector<std::string> &patterns) {
    // The position carries over from one pattern to the next and never moves back, so an event
    // found too early cannot satisfy a later pattern.
    std::size_t at = 0;
    for (const auto &p : patterns) {
        while (at < events.size() && !logtest::matches(events[at], p))
            ++at;
        if (at == events.size())
            return ::testing::AssertionFailure() << "no event /" << p << "/ in order in\n"
                                                 << joined(events);
        // Steps past the matched event, so that one event cannot serve two patterns in a row.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Bytes of one reply for the packet. Only conference, id_b and text vary; two replies with the
// same conference and id_b thus differ in nothing but their text.
std::string reply(uint16_t conference, uint16_t id_b, const std::string &text) {
    return hostdata::reply_file_bytes({{.conference = conference,
                                        .id_a = 0x7001,
                                        .id_b = id_b,
                                        .id_c = 1,
                                        .text = text,
                                        .from = "TEST CALLER",
                                        .subject = "Re: hello"}});
}

// Gtest builds a new fixture for each test, so host files changed in one test do not reach the
// next. Inside a test they persist, which is why the tests that loop over cases remove the log
// before each call.
class CallLog : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::User user;
        user.security_level = 10;
        // Pairs of conference number and last message read. With three messages in conference 1
        // and two in conference 2, {1, 0} and {2, 1} leave 3 and 1 new, the 4 messages the whole
        // call expects to find.
        user.conferences = {{1, 0}, {2, 1}};
        fx.standard(user);
        fx.add_conference(1, {"General"});
        fx.add_conference(2, {"Sysop Only", 100});
        std::vector<e2e::Message> general(3), sysop(2);
        for (int k = 0; k < 3; ++k)
            general[k].id_b = static_cast<uint16_t>(k + 1);
        fx.write_messages(1, general);
        fx.write_messages(2, sysop);
        // The door puts the packet's name in place of *F: the log shows this command as "sz -q
        // OFF001.ZIP". It is the only protocol in the file, so number 9 in a later test finds
        // none.
        fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-q *F")});
        caller_dir = fx.root() + "/caller";
        ::mkdir(caller_dir.c_str(), 0755);
        log = fx.root() + "/call.log";
    }
    DoorOptions options() {
        DoorOptions o;
        // The door learns the log's path from this variable. The path is set in SetUp, so
        // options() is of use only after that.
        o.env = {"JUXLOG=" + log};
        return o;
    }
    HostFixture fx;
    std::string caller_dir, log;
};

TEST_F(CallLog, WholeCallWithDownloadUploadAndQuit) {
    // A reply file: entered, refused (no write access to Sysop Only), duplicate of the first.
    const std::string src = caller_dir + "/src";
    ::mkdir(src.c_str(), 0755);
    // The third reply repeats the first one's conference and ids with another text, and is still
    // expected to count as a duplicate. Together the three give "1 entered, 1 refused for access,
    // 1 duplicates".
    HostFixture::write_file(src + "/R.JUX", reply(1, 1, "first\r\n") +
                                                reply(2, 2, "no access\r\n") +
                                                reply(1, 1, "first again\r\n"));
    const std::string zip = caller_dir + "/JUX001.ZIP";
    // Zipping from inside src stores the entry as plain R.JUX, the name the log is expected to
    // show.
    ASSERT_EQ(std::system(("cd '" + src + "' && zip -q -X '" + zip + "' R.JUX").c_str()), 0);

    Door door(fx, options());
    ASSERT_TRUE(door.wait_for(menu_prompt));
    // Taken before the key is typed, so that the waits below look only at output that came after
    // it. Without the mark, text already on the screen, such as an earlier menu prompt, would end
    // a wait too soon.
    std::size_t mark = door.received_size();
    door.type("d");
    ASSERT_TRUE(door.wait_for("]oodbye when done? ", 30000, mark));
    door.type("y");
    ASSERT_TRUE(door.wait_for("Beginning transfer now.", 60000, mark));
    std::string err;
    // The receiver runs on the caller's side of the line and must start only once the door has
    // announced the transfer. It works in caller_dir, so the packet lands apart from the door's
    // files.
    ASSERT_EQ(door.run_on_line({e2e::build_path("tests/zmodem_caller"), "-q", "-y"}, caller_dir,
                               120000, &err),
              0)
        << err;
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    mark = door.received_size();
    door.type("\r");
    ASSERT_TRUE(door.wait_for(menu_prompt, 30000, mark));

    mark = door.received_size();
    door.type("u");
    ASSERT_TRUE(door.wait_for("Send NOW.", 20000, mark));
    ASSERT_EQ(door.run_on_line({"sx", "-k", zip}, caller_dir, 120000, &err), 0) << err;
    ASSERT_TRUE(door.wait_for("RETURN", 30000, mark));
    mark = door.received_size();
    door.type("\r");
    ASSERT_TRUE(door.wait_for("Please Stand by", 30000, mark));
    // Uses the same mark as the wait before it, because both texts answer the one RETURN key.
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    mark = door.received_size();
    door.type("\r");
    ASSERT_TRUE(door.wait_for(menu_prompt, 20000, mark));
    door.type("q");
    ASSERT_EQ(door.wait_exit(), 0) << door.stderr_text();
    door.settle(100, 2000);

    const auto events = events_of(log, "node 1 TEST CALLER");
    EXPECT_TRUE(in_order(
        events,
        {
            "call start: line /dev/pts/# (COM# #N81), 2400 bps, # minutes left, screen cp437",
            "menu: D",
            "download: conference 1 General: 3 new",
            "download: conference 2 Sysop Only: 1 new",
            "download: 4 messages found, caller answered Y",
            "download: configuration file added to the packet",
            "sending OFF001.ZIP: # bytes, protocol Zmodem (sz -q OFF001.ZIP)",
            "OFF001.ZIP sent",
            "menu: U",
            "upload: JUX001.ZIP received",
            "upload: R.JUX: 1 entered, 1 refused for access, 1 duplicates",
            "call end: Q (back to the BBS)",
        }));
    // in_order allows further events after the last pattern, so this check is what proves that
    // nothing is logged after the end of the call.
    EXPECT_EQ(events.back(), "call end: Q (back to the BBS)");
    EXPECT_EQ(door.stderr_text(), "");
}

TEST_F(CallLog, ErrorShownToTheCallerAndHangUp) {
    e2e::User user;
    user.protocol_number = 9; // not in protocol.cfg
    // Replaces the fixture's user. Only conference 1 remains, hence 3 messages found here and not
    // 4.
    user.conferences = {{1, 0}};
    fx.write_user(user);
    Door door(fx, options());
    ASSERT_TRUE(door.wait_for(menu_prompt));
    std::size_t mark = door.received_size();
    door.type("d");
    ASSERT_TRUE(door.wait_for("]oodbye when done? ", 30000, mark));
    door.type("y");
    ASSERT_TRUE(door.wait_for("not set up on this BBS", 60000, mark));
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    mark = door.received_size();
    door.type("\r");
    ASSERT_TRUE(door.wait_for(menu_prompt, 30000, mark));
    door.type("h");
    ASSERT_EQ(door.wait_exit(), 0);
    const auto events = events_of(log, "node 1 TEST CALLER");
    EXPECT_TRUE(in_order(events, {"download: 3 messages found, caller answered Y",
                                  "OFF001.ZIP not sent: protocol 9 is not in protocol.cfg",
                                  "call end: H (hang-up)"}));
}

// The other results of a download: a driver that fails (and the caller gives up), a
// transfer the caller's time would not cover, nothing new to send.
TEST_F(CallLog, DownloadResults) {
    // The name is more than a label: "driver fails" also selects the keys typed below. A last_read
    // of 0 leaves three messages new, 3 leaves none.
    struct Case {
        const char *name;
        hostdata::ProtocolRecord protocol;
        uint16_t last_read;
        int minutes; // the caller's time left
        std::vector<std::string> events;
    } cases[] = {
        // What the driver says on its standard error reaches the log as it says it.
        {"driver fails",
         e2e::make_protocol("Broken", "sh", "-c 'echo no answer >&2; exit 1' *F"),
         0,
         60,
         {"sending OFF001.ZIP: # bytes, protocol Broken (sh -c 'echo no answer >&2; exit 1' "
          "OFF001.ZIP)",
          "outside program: no answer", "OFF001.ZIP failed: driver exit code 1",
          "OFF001.ZIP not sent: the caller gave up"}},
        // 1 byte a second: a packet of a few hundred bytes needs more than 3 minutes.
        {"no time",
         e2e::make_protocol("Slow", "sz", "-q *F", 1, 1),
         0,
         3,
         {"sending OFF001.ZIP: # bytes, protocol Slow (sz -q OFF001.ZIP)",
          "OFF001.ZIP not sent, refused for time: # min # s needed, # min left"}},
        {"nothing new",
         e2e::make_protocol("Zmodem", "sz", "-q *F"),
         3,
         60,
         {"download: conference 1 General: 0 new", "download: nothing new"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture::remove_file(log);
        fx.write_protocols({c.protocol});
        e2e::User user;
        user.conferences = {{1, c.last_read}};
        fx.write_user(user);
        e2e::Node node;
        // The call clock counts hundredths of a second, so 3000 adds half a minute. Whole minutes
        // are cut off, not rounded: a deadline 3 minutes and 30 seconds away still reads as 3
        // after the door has taken some seconds to start.
        node.call_deadline = e2e::call_clock_in_minutes(c.minutes) + 3000;
        fx.write_node(node);
        Door door(fx, options());
        ASSERT_TRUE(door.wait_for(menu_prompt));
        std::size_t mark = door.received_size();
        door.type("d");
        // The goodbye question comes only when something was found. With nothing new the door goes
        // straight to the RETURN prompt.
        if (c.last_read == 0) {
            ASSERT_TRUE(door.wait_for("]oodbye when done? ", 30000, mark));
            door.type("y");
        }
        // A failed driver brings a retry question after RETURN. Answering N yields the "caller
        // gave up" event; the other cases return to the menu at once.
        if (std::string(c.name) == "driver fails") {
            ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
            mark = door.received_size();
            door.type("\r");
            ASSERT_TRUE(door.wait_for("Try again <Y/n> ?", 30000, mark));
            mark = door.received_size();
            door.type("N");
        } else {
            ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
            mark = door.received_size();
            door.type("\r");
        }
        ASSERT_TRUE(door.wait_for(menu_prompt, 30000, mark)) << e2e::printable(door.received());
        door.type("q");
        ASSERT_EQ(door.wait_exit(), 0);
        std::vector<std::string> want = c.events;
        want.push_back("call end: Q (back to the BBS)");
        EXPECT_TRUE(in_order(events_of(log, "node 1 TEST CALLER"), want));
    }
}

TEST_F(CallLog, HowACallEnded) {
    struct Case {
        const char *name;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*end)(Door &);
        const char *how;
    } cases[] = {
        {"carrier lost", [](Door &d) { d.drop_carrier(); }, "call end: carrier lost"},
        {"SIGTERM", [](Door &d) { d.send_signal(SIGTERM); }, "call end: SIGTERM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture::remove_file(log);
        Door door(fx, options());
        ASSERT_TRUE(door.wait_for(menu_prompt));
        c.end(door);
        // Exit code 0 is expected after SIGTERM too: the door must catch the signal and end the
        // call itself, or the last event would be missing.
        ASSERT_EQ(door.wait_exit(), 0);
        const auto events = events_of(log, "node 1 TEST CALLER");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), c.how) << joined(events);
    }
    // Time up: a deadline already passed when the call starts.
    HostFixture::remove_file(log);
    e2e::Node node;
    // One minute in the past. The door ends the call by itself, so the test waits for the exit
    // without waiting for the menu or typing a key.
    node.call_deadline = e2e::call_clock_in_minutes(-1);
    fx.write_node(node);
    Door door(fx, options());
    ASSERT_EQ(door.wait_exit(), 0);
    const auto events = events_of(log, "node 1 TEST CALLER");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "call end: time up") << joined(events);
}

TEST_F(CallLog, FileThatCannotBeOpenedIsLoggedWithItsReason) {
    // Without protocol.cfg the file layer cannot open it and ends the call.
    HostFixture::remove_file(fx.host_path("protocol.cfg"));
    Door door(fx, options());
    // The menu still appears without protocol.cfg; the call ends only after the download is
    // answered with Y.
    ASSERT_TRUE(door.wait_for(menu_prompt));
    door.type("d");
    ASSERT_TRUE(door.wait_for("]oodbye when done? ", 30000));
    door.type("y");
    ASSERT_EQ(door.wait_exit(), 0);
    door.settle(100, 2000);
    const std::string err = door.stderr_text();
    EXPECT_EQ(err.rfind("juxdoor: cannot open ", 0), 0u) << err;
    const auto events = events_of(log, "node 1 TEST CALLER");
    // Drops the 9 characters of "juxdoor: " and the final newline, 10 in all: a 50-character
    // message leaves a reason of 40. This holds only while standard error is a single line, and it
    // ties both log events to the exact words shown there.
    const std::string reason = err.substr(9, err.size() - 10);
    EXPECT_TRUE(in_order(events, {"error: " + reason, "call end: fatal error: " + reason}));
}

TEST_F(CallLog, LogThatCannotBeWrittenNeverStopsTheCall) {
    DoorOptions o;
    o.env = {"JUXLOG=" + fx.root() + "/no-such-dir/call.log"};
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for(menu_prompt));
    door.type("q");
    ASSERT_EQ(door.wait_exit(), 0);
    door.settle(100, 2000);
    // Comparing the whole of standard error shows that the complaint comes once, though the call
    // has several events to log.
    EXPECT_EQ(door.stderr_text(), "juxdoor: call log " + fx.root() +
                                      "/no-such-dir/call.log: No such file or directory; going "
                                      "on without it\n");
}

} // namespace
