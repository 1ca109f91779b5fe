// The D and G commands end to end: the real juxdoor on a pty, the real pkzip adapter over
// zip, lrzsz's sz as the caller's protocol and rz (or a receiver that fails) on the
// caller's side; the archive checked with unzip, the user record and protocol table byte
// for byte afterwards.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "tests/e2e/harness.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

const std::string menu_prompt = "JUX MENU [";
const std::string packet_question = "]oodbye when done? ";
const std::string begin_transfer = "Beginning transfer now.";
const std::string retry_question = "Download Failure, Try again <Y/n> ?";
const std::string caller_name = "TEST CALLER";

// Incompressible text of a given size, the same on every run.
std::string noise(std::size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 23);
    }
    return s;
}

std::vector<std::string> zip_entries(const std::string &archive) {
    std::vector<std::string> names;
    std::string listing = e2e::run_capture("unzip -Z1 '" + archive + "' 2>/dev/null");
    std::size_t start = 0, nl;
    while ((nl = listing.find('\n', start)) != std::string::npos) {
        names.push_back(listing.substr(start, nl - start));
        start = nl + 1;
    }
    return names;
}

std::string zip_member(const std::string &archive, const std::string &name) {
    return e2e::run_capture("unzip -p '" + archive + "' '" + name + "'");
}

bool has_suffix(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the caller receives, with the spinner's glyph-and-backspace pairs taken out.
std::string without_spinner(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i + 1 < s.size() && s[i + 1] == '\b' &&
            (s[i] == '/' || s[i] == '\\' || s[i] == '\xC4' || s[i] == '\xB3')) {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

std::string table_line(const std::string &name, int high, int last, int found, int to_you) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\x1b[1;37m%-39s\x1b[0m%-5d      %-4d   %-5d    %-5d\r\n",
                  name.c_str(), high, last, found, to_you);
    return buf;
}

// A process that ended and that nothing has reaped yet lingers as a zombie: gone too.
bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0)
        return true;
    std::vector<uint8_t> stat = HostFixture::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text(stat.begin(), stat.end());
    if (text.empty())
        return true; // reaped between the two looks
    std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

struct PacketMessage {
    hostdata::PacketRecord rec;
    std::string text;
};

std::vector<PacketMessage> parse_packet(const std::string &bytes) {
    std::vector<PacketMessage> out;
    std::size_t off = 0;
    while (off + hostdata::PacketRecord::size <= bytes.size()) {
        PacketMessage m;
        std::memcpy(m.rec.data(), bytes.data() + off, m.rec.size);
        off += m.rec.size;
        m.text = bytes.substr(off, m.rec.text_length());
        off += m.rec.text_length();
        out.push_back(m);
    }
    EXPECT_EQ(off, bytes.size()) << "packet ends inside a record or text";
    return out;
}

// The host and caller of most tests: conferences in list order 2, 1, 3, 4, 5, 6, 9, 8.
//   2 Second   8 messages, pointer 5: 6-8; 7 to the caller in other case, 8 with a blank
//   1 General  12, pointer 0: all but 3 (flagged), 6 (20,000-byte text), 9 (negative
//              text length); 2 to the caller
//   3 Quiet    4, pointer 4: nothing new
//   4 Purged   20, low_msg 15, pointer 9: 15-20 (the messages that still exist)
//   5 Gone     a record but no message files: no line, pointer kept
//   6 Single   1 message, pointer 0: delivered
//   9          message files but no record in msgboard.qbs: no line, pointer kept
//   8 Above    5, pointer 30: nothing new, shown as 5 and 5
class Download : public ::testing::Test {
  protected:
    struct Conf {
        uint16_t number;
        std::string name;
        uint16_t pointer;
        std::vector<e2e::Message> messages;
    };

    void SetUp() override {
        e2e::User user;
        user.name = caller_name;
        user.carried_word = 0x1111;
        e2e::Node node;
        node.carried_word = 0xBEEF; // the one word start-up replaces at offset 418
        node.call_deadline = e2e::call_clock_in_minutes(60) + 3000;
        confs = {
            {2, "Second", 5, messages(2, 8)},
            {1, "General", 0, messages(1, 12)},
            {3, "Quiet", 4, messages(3, 4)},
            {4, "Purged", 9, messages(4, 20)},
            {5, "Gone", 3, {}},
            {6, "Single", 0, messages(6, 1)},
            {9, "", 2, messages(9, 3)},
            {8, "Above", 30, messages(8, 5)},
        };
        confs[0].messages[6].to = "test caller";
        confs[0].messages[7].to = "TEST CALLER ";
        confs[1].messages[1].to = caller_name;
        confs[1].messages[2].flag_byte1 = 0x20;
        confs[1].messages[5].text = std::string(20000, 'L');
        for (const Conf &c : confs)
            user.conferences.push_back({c.number, c.pointer});
        fx.standard(user, node);
        write_host();
        fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-q *F")});
        receive_dir = fx.root() + "/caller";
        mkdir(receive_dir.c_str(), 0755);
    }

    static std::vector<e2e::Message> messages(uint16_t conf, int count) {
        std::vector<e2e::Message> v;
        for (int k = 1; k <= count; ++k) {
            e2e::Message m;
            m.from = "FROM " + std::to_string(conf) + "/" + std::to_string(k);
            m.subject = "Subject " + std::to_string(conf) + "/" + std::to_string(k);
            m.extra = "x"; // appended: "x" + std::to_string(k) trips GCC 12's -Wrestrict
            m.extra += std::to_string(k);
            m.id_a = conf;
            m.id_b = static_cast<uint16_t>(k);
            m.id_c = static_cast<uint16_t>(1000 + k);
            m.text = "Text of " + std::to_string(conf) + "/" + std::to_string(k) + "\r\n";
            v.push_back(m);
        }
        return v;
    }

    void write_host() {
        for (const Conf &c : confs) {
            if (c.number != 9)
                fx.add_conference(c.number, e2e::Conference{c.name});
            if (c.number != 5)
                fx.write_messages(c.number, c.messages);
        }
        fx.add_conference(7, e2e::Conference{"Unlisted"});
        // General's message 9 claims a negative text length.
        patch(fx.host_path("hdr1.sys"), 9 * 170 + 158, {0xFF, 0xFF, 0xFF, 0xFF});
        // Purged: messages below 15 are gone.
        patch(fx.host_path("hdr4.sys"), 136, {15, 0});
    }

    static void patch(const std::string &path, std::size_t offset,
                      const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> data = HostFixture::read_file(path);
        ASSERT_LE(offset + bytes.size(), data.size());
        std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
        HostFixture::write_file(path, data);
    }

    const Conf &conf(uint16_t number) const {
        for (const Conf &c : confs)
            if (c.number == number)
                return c;
        static Conf none;
        return none;
    }

    std::vector<uint8_t> user_bytes() { return HostFixture::read_file(fx.node_path("user1.qbs")); }
    uint32_t use_count() {
        std::vector<uint8_t> t = HostFixture::read_file(fx.host_path("protocol.cfg"));
        hostdata::ProtocolRecord r;
        if (t.size() >= r.size)
            std::copy(t.begin(), t.begin() + r.size, r.bytes.begin());
        return r.use_count();
    }

    // The user record as it must be after a successful download: the given pointers
    // moved, offset 418 from the node record, nothing else.
    std::vector<uint8_t> expected_user(const std::vector<uint8_t> &before,
                                       const std::map<uint16_t, uint16_t> &moved) {
        hostdata::UserRecord r;
        std::copy(before.begin(), before.end(), r.bytes.begin());
        for (int i = 1; i <= r.conf_count(); ++i) {
            auto it = moved.find(r.conf_number(i));
            if (it != moved.end())
                r.set_last_read(i, it->second);
        }
        r.set_carried_word(0xBEEF);
        return std::vector<uint8_t>(r.bytes.begin(), r.bytes.end());
    }

    void expect_unreadable_file_ends_the_download(const std::string &name,
                                                  const std::string &shown);

    // Nothing of a download stays behind: no packet, archive, configuration or control
    // file in the host or node directory.
    void expect_nothing_left() {
        for (const std::string &n : HostFixture::list_dir(fx.host_dir()))
            EXPECT_FALSE(has_suffix(n, ".PKT") || has_suffix(n, ".CTL") || has_suffix(n, ".@@@"))
                << n;
        for (const std::string &n : HostFixture::list_dir(fx.node_dir()))
            EXPECT_TRUE(n == "out1.qbs" || n == "user1.qbs" || n == "driver.pid") << n;
    }

    // At the menu: D, and the packet question.
    ::testing::AssertionResult start_download(Door &door) {
        auto at_menu = door.wait_for(menu_prompt);
        if (!at_menu)
            return at_menu;
        mark = door.received_size();
        door.type("D");
        return door.wait_for(packet_question, 30000, mark);
    }

    // Runs the caller's receiver once the door has said it begins; by default rz.
    int receive(Door &door, std::vector<std::string> receiver = {}) {
        if (receiver.empty())
            receiver = {e2e::build_path("tests/zmodem_caller"), "-q", "-y"};
        auto begun = door.wait_for(begin_transfer, 60000, mark);
        EXPECT_TRUE(begun);
        if (!begun)
            return e2e::no_exit;
        std::string err;
        int rc = door.run_on_line(receiver, receive_dir, 120000, &err);
        last_receiver_stderr = err;
        return rc;
    }

    ::testing::AssertionResult press_return_then_menu(Door &door) {
        auto prompt = door.wait_for("RETURN", 60000, mark);
        if (!prompt)
            return prompt;
        std::size_t before = door.received_size();
        door.type("\r");
        return door.wait_for(menu_prompt, 30000, before);
    }

    void quit(Door &door) {
        door.type("Q");
        EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    }

    HostFixture fx;
    std::vector<Conf> confs;
    std::string receive_dir;
    std::size_t mark = 0;
    std::string last_receiver_stderr;
};

TEST_F(Download, ZmodemDownloadDeliversTheNewMessagesAndMovesThePointers) {
    const std::vector<uint8_t> user_before = user_bytes();
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(start_download(door));

    const std::string table = without_spinner(door.received_since(mark));
    for (const std::string &line :
         {table_line("Second", 8, 5, 3, 1), table_line("General", 12, 0, 9, 1),
          table_line("Quiet", 4, 4, 0, 0), table_line("Purged", 20, 9, 6, 0),
          table_line("Single", 1, 0, 1, 0), table_line("Above", 5, 5, 0, 0)})
        EXPECT_NE(table.find(line), std::string::npos) << e2e::printable(line) << "\n"
                                                       << e2e::printable(table);
    EXPECT_EQ(table.find("Gone"), std::string::npos);
    EXPECT_NE(table.find("Total messages found: \x1b[1;36m19\r\n"), std::string::npos)
        << e2e::printable(table);
    // Byte for byte as the caller gets it: one glyph and a backspace per examined header
    // (messages 6, 7 and 8), the row ended by CR LF.
    const std::string raw = door.received_since(mark);
    EXPECT_NE(raw.find("\x1b[1;37mSecond                                 \x1b[0m8          5      "
                       "/\b\xC4\b\\\b3        1    \r\n"),
              std::string::npos)
        << e2e::printable(raw);
    // The table lines follow the list order.
    EXPECT_LT(table.find("Second"), table.find("General"));
    EXPECT_LT(table.find("Single"), table.find("Above"));

    door.type("Y");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(press_return_then_menu(door));
    EXPECT_NE(door.received_since(mark).find("Transfer \x1b[1;37msuccessful"), std::string::npos);

    // The archive: the packet and one configuration file.
    const std::string archive = receive_dir + "/OFF001.ZIP";
    std::vector<std::string> entries = zip_entries(archive);
    ASSERT_EQ(entries.size(), 2u) << e2e::run_capture("unzip -l '" + archive + "'");
    std::string pkt, cfg;
    for (const std::string &e : entries) {
        EXPECT_EQ(e.size(), 12u) << e; // eight digits of the time of day and the extension
        if (has_suffix(e, ".PKT"))
            pkt = e;
        if (has_suffix(e, ".@@@"))
            cfg = e;
    }
    ASSERT_FALSE(pkt.empty());
    ASSERT_FALSE(cfg.empty());

    // The packet: exactly the eligible messages, in list order then message order.
    struct Want {
        uint16_t conf;
        int number;
    };
    std::vector<Want> want = {{2, 6}, {2, 7}, {2, 8}};
    for (int k : {1, 2, 4, 5, 7, 8, 10, 11, 12})
        want.push_back({1, k});
    for (int k = 15; k <= 20; ++k)
        want.push_back({4, k});
    want.push_back({6, 1});
    std::vector<PacketMessage> got = parse_packet(zip_member(archive, pkt));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const e2e::Message &m =
            conf(want[i].conf).messages[static_cast<std::size_t>(want[i].number - 1)];
        SCOPED_TRACE("conference " + std::to_string(want[i].conf) + " message " +
                     std::to_string(want[i].number));
        EXPECT_EQ(got[i].rec.from_name(), m.from);
        EXPECT_EQ(got[i].rec.to_name(), m.to);
        EXPECT_EQ(got[i].rec.subject(), m.subject);
        EXPECT_EQ(got[i].rec.extra_text(), m.extra);
        EXPECT_EQ(got[i].rec.conference(), want[i].conf);
        EXPECT_EQ(got[i].rec.id_a(), m.id_a);
        EXPECT_EQ(got[i].rec.id_b(), m.id_b);
        EXPECT_EQ(got[i].rec.id_c(), m.id_c);
        EXPECT_EQ(got[i].text, m.text);
    }

    // The configuration file: the listed conferences that have a record, in list order.
    std::string cfg_bytes = zip_member(archive, cfg);
    std::vector<std::pair<std::string, int>> cfg_entries;
    for (std::size_t off = 0; off + hostdata::ConfigEntry::size <= cfg_bytes.size();
         off += hostdata::ConfigEntry::size) {
        hostdata::ConfigEntry e;
        std::memcpy(e.data(), cfg_bytes.data() + off, e.size);
        cfg_entries.emplace_back(e.name(), e.number());
    }
    std::vector<std::pair<std::string, int>> cfg_want = {
        {"Second", 2}, {"General", 1}, {"Quiet", 3}, {"Purged", 4},
        {"Gone", 5},   {"Single", 6},  {"Above", 8}};
    EXPECT_EQ(cfg_bytes.size(), cfg_want.size() * hostdata::ConfigEntry::size);
    EXPECT_EQ(cfg_entries, cfg_want);

    quit(door);
    EXPECT_EQ(user_bytes(), expected_user(user_before, {{2, 8}, {1, 12}, {4, 20}, {6, 1}}));
    EXPECT_EQ(use_count(), uses_before + 1);
    expect_nothing_left();
}

// Beside DOS programs under dosemu2: a whole download marks every file it opens in the lock
// directory, and once the door has quit nothing of it is left there (a plain file or an
// empty marker left behind would refuse dosemu2's own opens of that file).
TEST_F(Download, BesideDosemuTheLockDirectoryEndsAsItWas) {
    const std::string lock_dir = fx.root() + "/dosemu2_lock";
    ASSERT_EQ(mkdir(lock_dir.c_str(), 0775), 0);
    DoorOptions opt;
    opt.env = {"JUXDOSEMU=" + lock_dir};
    const uint32_t uses_before = use_count();
    Door door(fx, opt);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(press_return_then_menu(door));
    EXPECT_NE(door.received_since(mark).find("Transfer \x1b[1;37msuccessful"), std::string::npos);
    quit(door);
    EXPECT_EQ(HostFixture::list_dir(lock_dir), std::vector<std::string>{});
    EXPECT_EQ(use_count(), uses_before + 1) << "protocol.cfg is updated under the markers";
}

TEST_F(Download, AnswerNoSendsNothingAndMovesNothing) {
    const std::vector<uint8_t> user_before = user_bytes();
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    std::size_t before = door.received_size();
    door.type("n");
    ASSERT_TRUE(door.wait_for(menu_prompt, 30000, before));
    EXPECT_EQ(door.received_since(before).find("PKZIP"), std::string::npos);
    quit(door);
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_EQ(use_count(), uses_before);
    expect_nothing_left();
}

TEST_F(Download, ReceiverAbortingMidTransferLeavesThePointers) {
    // Texts that do not compress, so the archive is far larger than the receiver may write.
    for (int k = 0; k < 4; ++k)
        confs[1].messages[static_cast<std::size_t>(k)].text = noise(15000, 7u + k);
    write_host();
    const std::vector<uint8_t> user_before = user_bytes();
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    // rz dies of its file-size limit after 8 KB; the caller's side then cancels.
    int rc = receive(door, {"sh", "-c", "ulimit -f 16; exec rz -q -y"});
    EXPECT_NE(rc, 0);
    door.type(std::string(10, '\x18') + std::string(10, '\b'));
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    std::size_t before = door.received_size();
    door.type("\r");
    ASSERT_TRUE(door.wait_for(retry_question, 30000, before));
    before = door.received_size();
    door.type("n");
    ASSERT_TRUE(door.wait_for(menu_prompt, 30000, before));
    quit(door);
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_EQ(use_count(), uses_before + 1);
    expect_nothing_left();
}

TEST_F(Download, GoodbyeHangsUpAfterSuccess) {
    const std::vector<uint8_t> user_before = user_bytes();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("G");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    door.type("\r");
    ASSERT_TRUE(door.wait_for("CLICK", 30000, mark));
    EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    EXPECT_EQ(zip_entries(receive_dir + "/OFF001.ZIP").size(), 2u);
    EXPECT_EQ(user_bytes(), expected_user(user_before, {{2, 8}, {1, 12}, {4, 20}, {6, 1}}));
    expect_nothing_left();
}

TEST_F(Download, GoodbyeAfterAFailedTransferDoesNotHangUp) {
    fx.write_protocols({e2e::make_protocol("Broken", "false", "*F")});
    const std::vector<uint8_t> user_before = user_bytes();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("G");
    ASSERT_TRUE(door.wait_for("RETURN", 60000, mark));
    door.type("\r");
    ASSERT_TRUE(door.wait_for(retry_question, 30000, mark));
    std::size_t before = door.received_size();
    door.type("N");
    ASSERT_TRUE(door.wait_for(menu_prompt, 30000, before));
    EXPECT_EQ(door.received_since(mark).find("CLICK"), std::string::npos);
    quit(door);
    EXPECT_EQ(user_bytes(), user_before);
    expect_nothing_left();
}

TEST_F(Download, ConfigurationCommandAloneUsesTheSameDriver) {
    const std::vector<uint8_t> user_before = user_bytes();
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(door.wait_for(menu_prompt));
    mark = door.received_size();
    door.type("G");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(press_return_then_menu(door));
    std::vector<std::string> names = HostFixture::list_dir(receive_dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(has_suffix(names[0], ".CTL")) << names[0];
    EXPECT_EQ(names[0].size(), 12u) << names[0];
    std::vector<uint8_t> bytes = HostFixture::read_file(receive_dir + "/" + names[0]);
    ASSERT_EQ(bytes.size(), 7 * hostdata::ConfigEntry::size);
    hostdata::ConfigEntry first;
    std::copy(bytes.begin(), bytes.begin() + first.size, first.bytes.begin());
    EXPECT_EQ(first.name(), "Second");
    EXPECT_EQ(first.number(), 2);
    quit(door);
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_EQ(use_count(), uses_before + 1);
    expect_nothing_left();
}

TEST_F(Download, NotEnoughTimeForALongEstimate) {
    // About 60,000 bytes at one byte a second: 1,000 minutes, more than a 16-bit count of
    // seconds holds. The caller has 60.
    for (int k = 0; k < 4; ++k)
        confs[1].messages[static_cast<std::size_t>(k)].text = noise(15000, 3u + k);
    write_host();
    fx.write_protocols({e2e::make_protocol("Slow", "sz", "-q *F", 1, 1)});
    const std::vector<uint8_t> user_before = user_bytes();
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    ASSERT_TRUE(door.wait_for("You don't have enough time left!", 60000, mark));
    std::string shown = door.received_since(mark);
    std::size_t bytes_at = shown.find("\x1b[33m", shown.find("sectors, "));
    ASSERT_NE(bytes_at, std::string::npos) << e2e::printable(shown);
    long size = std::strtol(shown.c_str() + bytes_at + 5, nullptr, 10);
    ASSERT_GT(size, 32767);
    char time_line[160];
    std::snprintf(
        time_line, sizeof time_line,
        "Transfer Time ....: \x1b[0;1;37m%2ld \x1b[0;32mMins \x1b[0;1;37m%2ld \x1b[0;32mSec.",
        size / 60, size % 60);
    EXPECT_NE(shown.find(time_line), std::string::npos) << e2e::printable(shown);
    EXPECT_EQ(shown.find(begin_transfer), std::string::npos);
    ASSERT_TRUE(press_return_then_menu(door));
    quit(door);
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_EQ(use_count(), uses_before + 1); // counted before the time check
    expect_nothing_left();
}

TEST_F(Download, ProtocolOutsideTheTableIsRefused) {
    e2e::User user;
    user.name = caller_name;
    user.protocol_number = 3; // the table holds one record
    for (const Conf &c : confs)
        user.conferences.push_back({c.number, c.pointer});
    fx.write_user(user);
    const std::vector<uint8_t> table_before = HostFixture::read_file(fx.host_path("protocol.cfg"));
    const std::vector<uint8_t> user_before = user_bytes();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    ASSERT_TRUE(door.wait_for("transfer protocol is not set up", 60000, mark));
    ASSERT_TRUE(press_return_then_menu(door));
    quit(door);
    EXPECT_EQ(HostFixture::read_file(fx.host_path("protocol.cfg")), table_before);
    EXPECT_EQ(user_bytes(), user_before);
    expect_nothing_left();
}

TEST_F(Download, FiveHundredMessagesAcrossConferences) {
    e2e::User user;
    user.name = caller_name;
    user.conferences = {{10, 0}, {11, 0}, {12, 0}};
    fx.write_user(user);
    fx.add_conference(10, e2e::Conference{"Big"});
    fx.add_conference(11, e2e::Conference{"Next"});
    fx.add_conference(12, e2e::Conference{"After"});
    fx.write_messages(10, messages(10, 498));
    std::vector<e2e::Message> next = messages(11, 10);
    next[0].flag_byte1 = 0x20; // examined, not packed: 2 and 3 fill the packet
    fx.write_messages(11, next);
    fx.write_messages(12, messages(12, 5));
    const std::vector<uint8_t> user_before = user_bytes();

    Door door(fx);
    ASSERT_TRUE(start_download(door));
    const std::string table = without_spinner(door.received_since(mark));
    EXPECT_NE(table.find(table_line("Big", 498, 0, 498, 0)), std::string::npos)
        << e2e::printable(table);
    EXPECT_NE(table.find(table_line("Next", 10, 0, 2, 0)), std::string::npos)
        << e2e::printable(table);
    EXPECT_EQ(table.find("After"), std::string::npos); // not visited
    EXPECT_NE(table.find("Total messages found: \x1b[1;36m500\r\n"), std::string::npos);
    door.type("Y");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(press_return_then_menu(door));
    quit(door);

    const std::string archive = receive_dir + "/OFF001.ZIP";
    std::string pkt;
    for (const std::string &e : zip_entries(archive))
        if (has_suffix(e, ".PKT"))
            pkt = e;
    std::vector<PacketMessage> got = parse_packet(zip_member(archive, pkt));
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got[498].rec.subject(), "Subject 11/2");
    EXPECT_EQ(got[499].rec.subject(), "Subject 11/3");
    EXPECT_EQ(user_bytes(), expected_user(user_before, {{10, 498}, {11, 3}}));
    expect_nothing_left();
}

// A long scan with messages to pack among headers passed over, at the edges of the reader's
// blocks and of the looks at the line: the caller gets one glyph and a backspace per header
// examined, turning in order, and the packet the messages to pack.
TEST_F(Download, SpinnerTurnsOncePerHeaderExamined) {
    const int count = 2600;
    const std::set<int> to_pack = {1, 2, 511, 512, 1024, 1025, 2048, 2600};
    e2e::User user;
    user.name = caller_name;
    user.conferences = {{10, 0}};
    fx.write_user(user);
    fx.add_conference(10, e2e::Conference{"Long"});
    std::vector<e2e::Message> ms = messages(10, count);
    for (int k = 1; k <= count; ++k)
        if (to_pack.count(k) == 0) {
            ms[static_cast<std::size_t>(k - 1)].flag_byte1 = 0x20;
            ms[static_cast<std::size_t>(k - 1)].text.clear();
        }
    fx.write_messages(10, ms);

    Door door(fx);
    ASSERT_TRUE(start_download(door));
    const std::string got = door.received_since(mark);
    const std::string before = "\x1b[0m2600       0      ", after = "8        0    \r\n";
    const std::size_t from = got.find(before);
    ASSERT_NE(from, std::string::npos) << e2e::printable(got);
    const std::size_t to = got.find(after, from);
    ASSERT_NE(to, std::string::npos) << e2e::printable(got);
    std::string turns;
    for (int k = 0; k < count; ++k)
        turns += std::string("/\xC4\\\xB3").substr(static_cast<std::size_t>(k % 4), 1) + "\b";
    const std::string spun = got.substr(from + before.size(), to - from - before.size());
    std::size_t same = 0;
    while (same < spun.size() && same < turns.size() && spun[same] == turns[same])
        ++same;
    EXPECT_EQ(same, turns.size()) << "the spinner goes wrong at byte " << same;
    EXPECT_EQ(spun.size(), turns.size());
    door.type("Y");
    ASSERT_EQ(receive(door), 0) << last_receiver_stderr;
    ASSERT_TRUE(press_return_then_menu(door));
    quit(door);

    const std::string archive = receive_dir + "/OFF001.ZIP";
    std::string pkt;
    for (const std::string &e : zip_entries(archive))
        if (has_suffix(e, ".PKT"))
            pkt = e;
    std::set<int> packed;
    for (const PacketMessage &m : parse_packet(zip_member(archive, pkt)))
        packed.insert(m.rec.id_b());
    EXPECT_EQ(packed, to_pack);
}

// The carrier goes while the first conference's scan waits for its header file, which a
// DOS program beside the door holds with reading denied (a write lock on the emulator's
// byte, as its share code takes one).
TEST_F(Download, CarrierDroppedDuringAScan) {
    const std::string headers = fx.host_path("hdr2.sys");
    int holder = open(headers.c_str(), O_RDWR | O_CLOEXEC); // the door must not inherit it
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x100000000;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);
    const std::vector<uint8_t> user_before = user_bytes();

    DoorOptions o;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_for(menu_prompt));
    mark = door.received_size();
    door.type("D");
    // The name of the first conference is shown before its scan opens the header file.
    ASSERT_TRUE(door.wait_for("Second", 30000, mark));
    door.drop_carrier();
    close(holder); // the scan goes on, and finds the caller gone at its first header
    EXPECT_EQ(door.wait_exit(60000), 0) << door.stderr_text();
    const std::string local = door.local_output();
    EXPECT_NE(local.find("Preparing mail packet"), std::string::npos);
    EXPECT_EQ(local.find("General"), std::string::npos) << "the scan went on";
    EXPECT_EQ(local.find("Total messages found"), std::string::npos);
    EXPECT_EQ(local.find("PKZIP"), std::string::npos);
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    EXPECT_EQ(user_bytes(), user_before);
    expect_nothing_left();
}

// The call ends while the driver waits for a receiver that never starts: the caller hangs
// up, or the BBS sends SIGTERM. The launcher's watchdog ends the driver, whether it would
// notice a hang-up itself (sz) or never (a silent one), and the door leaves nothing behind.
// Each case is a whole call of seconds, in a test of its own.
struct WaitingDriver {
    const char *name;
    const char *driver_name, *arguments;
    bool hang_up; // else SIGTERM
};
void PrintTo(const WaitingDriver &c, std::ostream *os) {
    *os << c.name;
}

class DownloadEnds : public Download, public ::testing::WithParamInterface<WaitingDriver> {};

TEST_P(DownloadEnds, WhileTheDriverWaits) {
    const WaitingDriver &c = GetParam();
    fx.write_lock();
    fx.write_protocols({e2e::make_protocol(c.driver_name, "sh", c.arguments)});
    HostFixture::remove_file(fx.node_path("driver.pid"));
    const std::vector<uint8_t> user_before = user_bytes();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    ASSERT_TRUE(door.wait_for(begin_transfer, 60000, mark));
    // The driver is running once it has written its process id.
    for (int i = 0; i < 3000 && HostFixture::read_file(fx.node_path("driver.pid")).empty(); ++i)
        usleep(10000);
    std::vector<uint8_t> pid_text = HostFixture::read_file(fx.node_path("driver.pid"));
    ASSERT_FALSE(pid_text.empty());
    pid_t driver_pid = std::atoi(std::string(pid_text.begin(), pid_text.end()).c_str());
    if (c.hang_up)
        door.drop_carrier();
    else
        door.send_signal(SIGTERM);
    EXPECT_EQ(door.wait_exit(60000), 0) << door.stderr_text();
    // A grandchild of the door dies of the signal to its group within moments.
    for (int i = 0; i < 1000 && !process_gone(driver_pid); ++i)
        usleep(10000);
    EXPECT_TRUE(process_gone(driver_pid)) << "the driver outlived the door";
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    EXPECT_EQ(user_bytes(), user_before);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DownloadEnds,
    ::testing::Values(
        WaitingDriver{"ZmodemHangUp", "Zmodem", "-c 'echo $$ >driver.pid; exec sz -q *F'", true},
        WaitingDriver{"SilentHangUp", "Silent", "-c 'echo $$ >driver.pid; exec sleep 600'", true},
        WaitingDriver{"SilentSigterm", "Silent", "-c 'echo $$ >driver.pid; exec sleep 600'",
                      false}),
    [](const ::testing::TestParamInfo<WaitingDriver> &info) {
        return std::string(info.param.name);
    });

// Only a whole packet goes out. A command interpreter (COMSPEC) stands in for an archiver
// that fails in each way it can; the door must then send nothing, say so, and keep every
// pointer, and nothing of the download may stay behind.
TEST_F(Download, FailedPackingSendsNothing) {
    const std::string packing_error =
        "\r\n\x1b[0;1;31mError packing the mail packet; nothing was sent.\x1b[0m\r\n";
    struct Case {
        const char *what;
        const char *action; // a case item of the interpreter's script, on its command line $2
        const char *reason; // on the door's standard error
    } cases[] = {
        {"archiver fails", "*.PKT) exit 12 ;;", "exit status 12"},
        {"archiver killed", "*.PKT) kill -9 $$ ;;", "exit status -1"},
        {"archiver says 0 and makes nothing", "*.PKT) exit 0 ;;", "does not hold"},
        {"archive holds a cut packet",
         "*.PKT) f=${2##* }; head -c 100 \"$f\" >\"$f.cut\" && mv -f \"$f.cut\" \"$f\" ;;",
         "does not hold"},
        {"configuration file not added", "*.@@@) exit 3 ;;", "configuration file"},
    };
    const std::string interpreter = fx.root() + "/failing-sh";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostFixture::write_file(interpreter, std::string("#!/bin/sh\ncase $2 in\n") + c.action +
                                                 "\nesac\nexec /bin/sh -c \"$2\"\n");
        chmod(interpreter.c_str(), 0755);
        const std::vector<uint8_t> user_before = user_bytes();
        const uint32_t uses_before = use_count();
        const std::string log = fx.root() + "/call.log";
        ::unlink(log.c_str());
        DoorOptions o;
        o.env = {"COMSPEC=" + interpreter, "JUXLOG=" + log};
        Door door(fx, o);
        ASSERT_TRUE(start_download(door));
        door.type("Y");
        ASSERT_TRUE(door.wait_for(packing_error, 60000, mark));
        ASSERT_TRUE(press_return_then_menu(door));
        EXPECT_EQ(door.received_since(mark).find(begin_transfer), std::string::npos);
        quit(door);
        EXPECT_NE(door.stderr_text().find(c.reason), std::string::npos) << door.stderr_text();
        // the sysop finds the reason in the call log as well
        const std::vector<uint8_t> log_bytes = HostFixture::read_file(log);
        const std::string logged(log_bytes.begin(), log_bytes.end());
        const auto at = logged.find(": error: ");
        ASSERT_NE(at, std::string::npos) << logged;
        EXPECT_LT(logged.find(c.reason, at), logged.find('\n', at)) << logged;
        EXPECT_EQ(user_bytes(), user_before);
        EXPECT_EQ(use_count(), uses_before) << "the driver ran";
        expect_nothing_left();
    }
}

// A real full disk: the door's directory on a tmpfs too small for the archive.
TEST_F(Download, FullDiskWhilePackingSendsNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    for (int k = 0; k < 4; ++k)
        confs[1].messages[static_cast<std::size_t>(k)].text = noise(15000, 11u + k);
    write_host();
    const std::vector<uint8_t> user_before = user_bytes();
    const std::vector<uint8_t> node_before = HostFixture::read_file(fx.node_path("out1.qbs"));
    const std::string dir = fx.node_dir();
    if (std::system(("mount -t tmpfs -o size=16k tmpfs '" + dir + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine does not let the test mount a tmpfs";
    struct Unmount {
        std::string dir;
        ~Unmount() { std::system(("umount -l '" + dir + "'").c_str()); }
    } unmount{dir};
    HostFixture::write_file(fx.node_path("user1.qbs"), user_before);
    HostFixture::write_file(fx.node_path("out1.qbs"), node_before);
    const uint32_t uses_before = use_count();
    Door door(fx);
    ASSERT_TRUE(start_download(door));
    door.type("Y");
    ASSERT_TRUE(door.wait_for("Error packing the mail packet; nothing was sent.", 60000, mark));
    ASSERT_TRUE(press_return_then_menu(door));
    quit(door);
    EXPECT_NE(door.stderr_text().find("exit status"), std::string::npos) << door.stderr_text();
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_EQ(use_count(), uses_before);
    expect_nothing_left();
}

// A host file the scan reads gives EIO (a link to the door's own /proc/self/mem, whose
// first pages cannot be read): the call ends as for an unreadable header, nothing is sent
// and the pointers stay; stderr names the file.
void Download::expect_unreadable_file_ends_the_download(const std::string &name,
                                                        const std::string &shown) {
    HostFixture::remove_file(fx.host_path(name));
    ASSERT_EQ(symlink("/proc/self/mem", fx.host_path(name).c_str()), 0);
    const std::vector<uint8_t> user_before = user_bytes();
    Door door(fx);
    ASSERT_TRUE(door.wait_for(menu_prompt));
    mark = door.received_size();
    door.type("D");
    ASSERT_TRUE(door.wait_for(shown, 30000, mark));
    ASSERT_TRUE(door.wait_for("RETURN", 30000, mark));
    EXPECT_EQ(door.received_since(mark).find(packet_question), std::string::npos);
    door.type("\r");
    EXPECT_EQ(door.wait_exit(30000), 0);
    EXPECT_NE(door.stderr_text().find("cannot read " + fx.host_path(name) + ": Input/output error"),
              std::string::npos)
        << door.stderr_text();
    EXPECT_EQ(user_bytes(), user_before);
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    expect_nothing_left();
}

// Nothing is packed around a hole in a text.
TEST_F(Download, UnreadableTextEndsTheDownload) {
    expect_unreadable_file_ends_the_download("txt1.sys", "Error reading TXT File");
}

// A conference is not passed over because its record could not be read.
TEST_F(Download, UnreadableConferenceTableEndsTheDownload) {
    expect_unreadable_file_ends_the_download("msgboard.qbs", "Error reading Conference File");
}

// Under a stopped clock every download begins in the same hundredth: 10:00:00.00 on
// Monday 5 January 2026. A packet of that name that another door holds stays as it is;
// this door's takes the next hundredth's name, and a second node's door the one after.
TEST_F(Download, PacketNamesAreNeverShared) {
    const std::string taken = fx.host_path("10000000.PKT");
    HostFixture::write_file(taken, "another door's packet");
    int holder = open(taken.c_str(), O_RDONLY | O_CLOEXEC); // held as a live door holds it
    ASSERT_GE(holder, 0);
    struct flock hold {};
    hold.l_type = F_RDLCK;
    hold.l_whence = SEEK_SET;
    hold.l_start = 0x7FFFFFE0;
    hold.l_len = 1;
    ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &hold), 0);

    std::tm monday{};
    monday.tm_year = 126;
    monday.tm_mon = 0;
    monday.tm_mday = 5;
    monday.tm_hour = 10;
    monday.tm_wday = 1;
    e2e::Node node;
    node.call_deadline = e2e::call_clock_of(monday) + 60 * 6000;
    fx.write_node(node);
    HostFixture::write_file(fx.node_path("user2.qbs"), user_bytes());
    HostFixture::write_file(fx.node_path("out2.qbs"),
                            HostFixture::read_file(fx.node_path("out1.qbs")));

    std::tm local = monday;
    local.tm_isdst = -1;
    DoorOptions o;
    o.program = e2e::build_path("tests/clock_door");
    o.env = {"JUX_TEST_CLOCK=@" + std::to_string(static_cast<long long>(std::mktime(&local)))};
    DoorOptions o2 = o;
    o2.args = {"/N", "2", "/P", "1", "/B", "2400"};
    Door first(fx, o);
    ASSERT_TRUE(start_download(first));
    Door second(fx, o2);
    ASSERT_TRUE(second.wait_for(menu_prompt));
    const std::size_t second_mark = second.received_size();
    second.type("D");
    ASSERT_TRUE(second.wait_for(packet_question, 30000, second_mark));

    const std::vector<uint8_t> kept = HostFixture::read_file(taken);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "another door's packet");
    // Both packets whole and alike: the same caller's 19 new messages, none appended twice.
    for (const std::string name : {"10000001.PKT", "10000002.PKT"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes = HostFixture::read_file(fx.host_path(name));
        EXPECT_EQ(parse_packet(std::string(bytes.begin(), bytes.end())).size(), 19u);
    }
    for (Door *door : {&first, &second}) {
        const std::size_t at = door->received_size();
        door->type("N");
        ASSERT_TRUE(door->wait_for(menu_prompt, 30000, at));
        quit(*door);
    }
    EXPECT_TRUE(HostFixture::exists(taken));
    EXPECT_FALSE(HostFixture::exists(fx.host_path("10000001.PKT")));
    EXPECT_FALSE(HostFixture::exists(fx.host_path("10000002.PKT")));
    close(holder);
}

} // namespace
