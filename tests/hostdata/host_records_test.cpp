// load_host_records and save_user_record on real per-node files.
#include <gtest/gtest.h>

#include <filesystem>

#include "door/hostdata/host_records.h"
#include "host_fixture.h"

namespace {

using namespace hostdata_test;
using hostdata::NodeRecord;
using hostdata::UserRecord;

// Writes raw host files into a temporary directory, loads them through load_host_records and
// checks what lands in the shared settings and the shared user record. Tests of the way back then
// change that record, call save_user_record and compare the file on disk byte by byte. The load
// has to come first, since it fills the record that the save writes out and moves the node file's
// carried word into it. The fixture resets the settings for each test but not the two records, so
// every test that reads them loads its own files first.
class HostRecords : public HostDir {
  protected:
    // The base SetUp must run first because path() builds on the directory it creates. Without
    // sysinfo.qbs the load would end the call.
    void SetUp() override {
        HostDir::SetUp();
        put(path("sysinfo.qbs"), Bytes(64, 1));
    }
    static Bytes node_bytes(int16_t speed, int16_t port, int32_t deadline, uint16_t local,
                            uint16_t carried) {
        NodeRecord n;
        n.bytes.fill(0x5A); // bytes the door does not use
        n.set_port_speed(speed);
        n.set_port_number(port);
        n.set_call_deadline(deadline);
        n.set_local_mode(local);
        n.set_carried_word(carried);
        return Bytes(n.bytes.begin(), n.bytes.end());
    }
};

TEST_F(HostRecords, NodeRecordValuesBecomeSettings) {
    struct Case {
        int16_t speed;
        int16_t port;
        uint16_t local;
        int16_t expect_speed;
    };
    // Any nonzero local mode yields 2400 whatever speed is stored, even 0x100, whose low byte is
    // zero. With local mode 0 the stored speed passes through, negative values included.
    for (Case c : {Case{14400, 1, 1, 2400}, Case{14400, 1, 0, 14400}, Case{9600, 0, 0x100, 2400},
                   Case{-7232, 3, 0, -7232}}) {
        SCOPED_TRACE(c.speed);
        // The deadline is day 3 plus 123.45 seconds in hundredths, 25932345, which does not fit in
        // 16 bits.
        put(path("out1.qbs"), node_bytes(c.speed, c.port, 8640000 * 3 + 12345, c.local, 0x1234));
        put(path("user1.qbs"), pattern_bytes(452));
        // No case expects 300 or port 7, so a setting the load failed to replace shows up.
        base::settings().port_speed = 300;
        base::settings().port_number = 7; // as the command line gave it
        hostdata::load_host_records();
        const base::Settings &s = base::settings();
        EXPECT_EQ(s.port_speed, c.expect_speed);
        EXPECT_EQ(s.port_number, c.port);
        EXPECT_EQ(s.call_deadline, 8640000 * 3 + 12345);
        EXPECT_EQ(s.local_mode, c.local);
        EXPECT_EQ(hostdata::user_record().carried_word(), 0x1234);
    }
}

TEST_F(HostRecords, ShortFilesReadAsZeroBeyondTheirEnd) {
    Bytes node(hostdata::NodeRecord::used_bytes, 0); // the fields the door uses, and no more
    node[38] = node[39] = 0x01;
    node[40] = 0x01;
    put(path("out1.qbs"), node);
    Bytes user = pattern_bytes(300);
    put(path("user1.qbs"), user);
    // A previous load must not show through the missing bytes.
    hostdata::user_record().bytes.fill(0xEE);
    hostdata::node_record().bytes.fill(0xEE);
    hostdata::load_host_records();

    const UserRecord &u = hostdata::user_record();
    for (std::size_t i = 0; i < 300; ++i)
        ASSERT_EQ(u.bytes[i], user[i]) << i;
    // Bytes 418 and 419 lie past the short file's end too, but the load fills them with the node
    // file's carried word.
    for (std::size_t i = 300; i < 452; ++i)
        if (i != 418 && i != 419) {
            ASSERT_EQ(u.bytes[i], 0) << i;
        }
    EXPECT_EQ(u.screen_lines(), 0);
    EXPECT_FALSE(u.colour());
    EXPECT_EQ(u.carried_word(), 0x0101); // offset 38 of the node file
    EXPECT_EQ(base::settings().port_speed, 0x0001);
    EXPECT_EQ(base::settings().call_deadline, 0);
    EXPECT_EQ(base::settings().local_mode, 0);

    // Only 300 bytes were read, yet the save writes the whole 452-byte record.
    hostdata::save_user_record();
    EXPECT_EQ(get(path("user1.qbs")).size(), 452u);
}

TEST_F(HostRecords, WriteBackChangesOnlyThePointersAndTheCarriedWord) {
    Bytes user = pattern_bytes(452, 9);
    UserRecord original;
    std::copy(user.begin(), user.end(), original.bytes.begin());
    // The pattern's own count would be taken as 49, and the loop below would then change far more
    // than three pointers.
    original.set_conf_count(3);
    put(path("user1.qbs"), Bytes(original.bytes.begin(), original.bytes.end()));
    put(path("out1.qbs"), node_bytes(2400, 0, 0, 0, 0xC0DE));
    hostdata::load_host_records();

    UserRecord &u = hostdata::user_record();
    for (int i = 1; i <= u.conf_count(); ++i)
        u.set_last_read(i, static_cast<uint16_t>(1000 + i));
    hostdata::save_user_record();

    Bytes saved = get(path("user1.qbs"));
    ASSERT_EQ(saved.size(), 452u);
    for (std::size_t i = 0; i < 452; ++i) {
        SCOPED_TRACE(i);
        if (i >= 204 && i < 210) { // last_read(1..3)
            // Entry 1 starts at offset 204, low byte first: bytes 204 and 205 both give 1001, or
            // 0x03E9, so they hold 0xE9 and 0x03.
            uint16_t expect = static_cast<uint16_t>(1000 + (i - 202) / 2);
            EXPECT_EQ(saved[i], static_cast<uint8_t>(expect >> (8 * ((i - 202) % 2))));
        } else if (i == 418 || i == 419) {
            EXPECT_EQ(saved[i], i == 418 ? 0xDE : 0xC0);
        } else {
            EXPECT_EQ(saved[i], original.bytes[i]);
        }
    }
    // Nothing but the host's files: the temporary file of the write-back is gone.
    EXPECT_EQ(entries(dir_), 5u); // sysinfo.qbs, out1.qbs, user1.qbs, txt, hdr
}

TEST_F(HostRecords, RecordsNamedInAnotherCaseAreReadAndReplacedInPlace) {
    put(path("OUT1.QBS"), node_bytes(9600, 0, 0, 0, 0));
    put(path("USER1.QBS"), pattern_bytes(452));
    hostdata::load_host_records();
    EXPECT_EQ(base::settings().port_speed, 9600);
    hostdata::user_record().set_last_read(1, 77);
    hostdata::save_user_record();
    // A lower-case file here would mean the save had created a second record beside the host's
    // own.
    EXPECT_FALSE(std::filesystem::exists(path("user1.qbs")));
    EXPECT_EQ(get(path("USER1.QBS"))[204], 77);
}

TEST_F(HostRecords, MissingFilesEndTheCall) {
    struct Case {
        bool sysinfo, node, user;
    };
    // Each row leaves out exactly one file, so each of the three is shown to be required by
    // itself.
    for (Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.sysinfo << c.node << c.user);
        std::filesystem::remove(path("sysinfo.qbs"));
        std::filesystem::remove(path("out1.qbs"));
        std::filesystem::remove(path("user1.qbs"));
        if (c.sysinfo)
            put(path("sysinfo.qbs"), Bytes(1, 0));
        if (c.node)
            put(path("out1.qbs"), Bytes(180, 0));
        if (c.user)
            put(path("user1.qbs"), Bytes(452, 0));
        EXPECT_THROW(hostdata::load_host_records(), ExitCalled);
    }
}

TEST_F(HostRecords, PerNodeFilesAreNamedByTheNodeNumber) {
    base::settings().node_number = 12;
    // Node 1's files are decoys: a load that ignored the node number would give 1200, and a
    // misdirected save would change user1.qbs.
    put(path("out1.qbs"), node_bytes(1200, 0, 0, 0, 0));
    put(path("user1.qbs"), Bytes(452, 0));
    put(path("out12.qbs"), node_bytes(19200, 0, 0, 0, 0));
    put(path("user12.qbs"), Bytes(452, 0));
    hostdata::load_host_records();
    EXPECT_EQ(base::settings().port_speed, 19200);
    hostdata::user_record().set_last_read(1, 5);
    hostdata::save_user_record();
    EXPECT_EQ(get(path("user12.qbs"))[204], 5);
    EXPECT_EQ(get(path("user1.qbs"))[204], 0);
}

} // namespace
