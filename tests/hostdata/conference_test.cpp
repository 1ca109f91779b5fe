// load_conference on a real msgboard.qbs.
#include <gtest/gtest.h>

#include "door/hostdata/conference.h"
#include "host_fixture.h"

namespace {

using namespace hostdata_test;
using hostdata::ConferenceRecord;

// Writes small msgboard.qbs files and checks what load_conference returns and what it leaves in
// current_conference. The fixture builds each record from its number, so a test can rebuild the
// expected bytes instead of storing them. The cases cover numbers inside and outside the table,
// names that fill their field, an empty table and no table.
class Conferences : public HostDir {
  protected:
    // Conference n: its own filler, name "Conf n", write_level 10 n, kind n.
    static ConferenceRecord record(int n) {
        ConferenceRecord r;
        // The filler goes in before the setters, which then overwrite their own fields; the other
        // bytes stay recognisable in a whole-record comparison.
        Bytes fill = pattern_bytes(220, static_cast<uint8_t>(n));
        std::copy(fill.begin(), fill.end(), r.bytes.begin());
        r.set_name("Conf " + std::to_string(n));
        r.set_write_level(static_cast<uint16_t>(10 * n));
        r.set_kind(static_cast<uint16_t>(n));
        return r;
    }
    // Extra bytes follow the last whole record: 3 records and 219 bytes make 879, one short of a
    // fourth.
    void write_table(int count, std::size_t extra_bytes = 0) {
        Bytes table;
        for (int n = 1; n <= count; ++n) {
            ConferenceRecord r = record(n);
            table.insert(table.end(), r.bytes.begin(), r.bytes.end());
        }
        Bytes extra = pattern_bytes(extra_bytes, 99);
        table.insert(table.end(), extra.begin(), extra.end());
        put(path("msgboard.qbs"), table);
    }
};

TEST_F(Conferences, ReadsTheNumberedRecordOrReportsThereIsNone) {
    write_table(3, 219); // a fourth record cut one byte short
    struct Case {
        int16_t number;
        bool found;
    };
    // Number 2 after 3 reads backwards in the table; 4 is the record cut short and 5 starts past
    // the end.
    for (Case c : {Case{1, true}, Case{3, true}, Case{2, true}, Case{0, false}, Case{-1, false},
                   Case{-32768, false}, Case{4, false}, Case{5, false}, Case{32767, false}}) {
        SCOPED_TRACE(c.number);
        // Whatever the previous load left, a number without a record shows nothing of it.
        ASSERT_TRUE(hostdata::load_conference(2));
        EXPECT_EQ(hostdata::load_conference(c.number), c.found);
        const ConferenceRecord &cur = hostdata::current_conference();
        if (c.found) {
            EXPECT_EQ(cur.bytes, record(c.number).bytes);
        } else {
            // A failed load must clear the record, or conference 2's name and level would still be
            // seen.
            EXPECT_EQ(cur.bytes, ConferenceRecord{}.bytes);
            EXPECT_EQ(cur.name(), "");
            EXPECT_EQ(cur.write_level(), 0);
        }
    }
}

TEST_F(Conferences, FullLengthNameIsShownWhole) {
    ConferenceRecord r;
    // Nonzero filler shows up in the name if reading runs past the field.
    r.bytes.fill(0x7F);
    std::string name31(31, 'N');
    r.set_name(name31); // 31 characters and the zero fill the field
    ConferenceRecord r2;
    r2.bytes.fill(0x7F);
    for (int i = 0; i < 32; ++i)
        r2.bytes[100 + i] = 'M'; // no zero at all; kind follows
    Bytes table(r.bytes.begin(), r.bytes.end());
    table.insert(table.end(), r2.bytes.begin(), r2.bytes.end());
    put(path("msgboard.qbs"), table);

    ASSERT_TRUE(hostdata::load_conference(1));
    EXPECT_EQ(hostdata::current_conference().name(), name31);
    ASSERT_TRUE(hostdata::load_conference(2));
    EXPECT_EQ(hostdata::current_conference().name(), std::string(32, 'M'));
}

TEST_F(Conferences, EmptyTableHasNoRecords) {
    // The file exists with no bytes, which is an ordinary "not found", unlike the missing file
    // below.
    put(path("msgboard.qbs"), {});
    EXPECT_FALSE(hostdata::load_conference(1));
    EXPECT_EQ(hostdata::current_conference().bytes, ConferenceRecord{}.bytes);
}

TEST_F(Conferences, MissingTableEndsTheCall) {
    // No table was written here, so the load ends the call, which the test sees as an exception.
    EXPECT_THROW(hostdata::load_conference(1), ExitCalled);
}

} // namespace
