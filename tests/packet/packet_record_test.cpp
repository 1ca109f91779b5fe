// Packet and reply files on disk: record after text after record, the ends of a file, and
// texts too long for the buffer or cut short by the end of the file.
#include <gtest/gtest.h>

#include "door/packet/packet_record.h"
#include "tests/hostdata/host_fixture.h"

namespace {

using namespace hostdata_test;
using packet::MessageRead;
using packet::PacketRecord;
using packet::ReadResult;

// Builds the same bytes for the same id and length, so a test can call it again to get the
// expected record instead of keeping the one it wrote. The id shows in the from name, the subject
// and id_a, which makes records from different messages differ. The length is only what the record
// claims; the caller supplies the text itself.
PacketRecord record_for(uint16_t id, uint16_t length) {
    PacketRecord r;
    r.set_from_name("From " + std::to_string(id));
    r.set_to_name("To");
    r.set_subject("Re: " + std::to_string(id));
    r.set_extra_text("x");
    r.set_conference(4);
    r.set_id_a(id);
    r.set_id_b(0x2222);
    r.set_id_c(0x3333);
    r.set_text_length(length);
    return r;
}

// Each test works on one file of its own making: through write() for well-formed messages, or
// through put() when the bytes must be cut at an exact place.
class PacketFile : public HostDir {
  protected:
    std::string file() const { return path("TEST.PKT"); }

    // Only the text's pointer is passed on, so the record's text length decides how much is
    // written, and each Bytes must hold at least that many. The function returns void because
    // ASSERT_EQ needs that.
    void write(const std::vector<std::pair<PacketRecord, Bytes>> &messages) {
        base::FileHandle h = base::no_handle;
        ASSERT_EQ(base::file_create(file(), 0, h), 0);
        for (const auto &[rec, text] : messages)
            ASSERT_EQ(packet::write_message(h, rec, text.data()), 0);
        base::file_close(h);
    }
    // The caller must close the handle. Reads then move through the file in order, so each call
    // starts where the one before it stopped.
    base::FileHandle open() {
        base::FileHandle h = base::no_handle;
        base::file_open(file(), 0, h);
        return h;
    }
};

// The door packs texts of at most its buffer's size in one write with their records; a
// longer one (a record built elsewhere) still follows its record whole.
TEST_F(PacketFile, TextsOfEveryLengthFollowTheirRecords) {
    const Bytes full = pattern_bytes(hostdata::text_buffer_size, 3);
    // 65535 is the largest length a uint16_t can state.
    const Bytes longer = pattern_bytes(65535, 4);
    write({{record_for(1, static_cast<uint16_t>(full.size())), full},
           {record_for(2, 65535), longer}});
    const Bytes f = get(file());
    // Stops the test on a wrong size, since the iterators below would otherwise run past the end.
    ASSERT_EQ(f.size(), 142u + full.size() + 142u + longer.size());
    const PacketRecord first = record_for(1, static_cast<uint16_t>(full.size()));
    const PacketRecord second = record_for(2, 65535);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), f.begin()));
    EXPECT_TRUE(std::equal(full.begin(), full.end(), f.begin() + 142));
    const auto at = f.begin() + 142 + static_cast<std::ptrdiff_t>(full.size());
    EXPECT_TRUE(std::equal(second.bytes.begin(), second.bytes.end(), at));
    EXPECT_TRUE(std::equal(longer.begin(), longer.end(), at + 142));
}

TEST_F(PacketFile, MessagesFollowTheirRecordsDirectly) {
    // The empty text sits in the middle, so record 3 must come straight after record 2 with no
    // filler between.
    Bytes ten = pattern_bytes(10, 1), none, five = pattern_bytes(5, 2);
    write({{record_for(1, 10), ten}, {record_for(2, 0), none}, {record_for(3, 5), five}});
    Bytes f = get(file());
    // 152 is 142 + 10, then 142 with no text, then 142 + 5.
    ASSERT_EQ(f.size(), 152u + 142u + 147u);
    PacketRecord first = record_for(1, 10);
    EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), f.begin()));
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), f.begin() + 142));

    base::FileHandle h = open();
    std::vector<uint8_t> buffer(hostdata::text_buffer_size);
    PacketRecord rec;
    uint32_t got = 0;
    for (auto [id, text] : {std::pair<uint16_t, Bytes>{1, ten}, {2, none}, {3, five}}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(packet::read_message(h, rec, buffer.data(), hostdata::text_buffer_size, got),
                  MessageRead::message);
        EXPECT_EQ(rec.bytes, record_for(id, static_cast<uint16_t>(text.size())).bytes);
        // Must hold before the comparison, because the buffer is reused and may still have an
        // earlier text behind this one.
        ASSERT_EQ(got, text.size());
        EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin()));
    }
    // All three messages are used up, so this is a plain end, not a text cut short. Asking again
    // still gives the end.
    EXPECT_EQ(packet::read_message(h, rec, buffer.data(), hostdata::text_buffer_size, got),
              MessageRead::end);
    EXPECT_EQ(packet::read_record(h, rec), ReadResult::end);
    base::file_close(h);
}

TEST_F(PacketFile, ARemainderShorterThanARecordIsNoRecord) {
    // Nothing left over, a single byte, a partial record, and one byte less than the 142 a record
    // takes.
    for (std::size_t remainder : {0u, 1u, 100u, 141u}) {
        SCOPED_TRACE(remainder);
        PacketRecord r = record_for(1, 0);
        Bytes f(r.bytes.begin(), r.bytes.end());
        f.insert(f.end(), r.bytes.begin(), r.bytes.begin() + remainder);
        put(file(), f);
        base::FileHandle h = open();
        PacketRecord rec;
        // Leaves real data in rec, so the last check shows that the failed read clears it and does
        // not keep the old record.
        ASSERT_EQ(packet::read_record(h, rec), ReadResult::message);
        EXPECT_EQ(packet::read_record(h, rec), ReadResult::end);
        EXPECT_EQ(rec.bytes, PacketRecord{}.bytes); // nothing of the remainder shows
        base::file_close(h);
    }
}

TEST_F(PacketFile, TextsTooLongOrCutShortAreReported) {
    // length is what the record claims, present is how many text bytes really follow it, and
    // in_buffer is the count read_message should report.
    struct Case {
        uint16_t length;
        uint32_t present;
        MessageRead result;
        uint32_t in_buffer;
    };
    // 19999 still fits and 20000 no longer does. A long text leaves 0 in the count, while a cut
    // one reports what was there: 20 of 50, or 0 of 50, which is still cut_short and not the end.
    for (Case c :
         {Case{19999, 19999, MessageRead::message, 19999},
          Case{20000, 20000, MessageRead::long_text, 0},
          Case{65535, 65535, MessageRead::long_text, 0}, Case{50, 20, MessageRead::cut_short, 20},
          Case{50, 0, MessageRead::cut_short, 0}}) {
        SCOPED_TRACE(c.length);
        PacketRecord r = record_for(7, c.length);
        Bytes text = pattern_bytes(c.present, 4);
        Bytes f(r.bytes.begin(), r.bytes.end());
        f.insert(f.end(), text.begin(), text.end());
        put(file(), f);

        base::FileHandle h = open();
        // Exactly the buffer's size, so a read past it is caught.
        std::vector<uint8_t> buffer(hostdata::text_buffer_size);
        PacketRecord rec;
        // No case expects 99, so a count left unset is noticed even where 0 is right.
        uint32_t got = 99;
        ASSERT_EQ(packet::read_message(h, rec, buffer.data(), hostdata::text_buffer_size, got),
                  c.result);
        EXPECT_EQ(got, c.in_buffer);
        // The record is usable even when its text was not read whole.
        EXPECT_EQ(rec.text_length(), c.length);
        if (c.result == MessageRead::long_text) {
            // The file stands at the text: read whole in pieces through the buffer.
            Bytes whole;
            uint32_t piece = 0;
            // Each call asks only for what is still missing, so the loop ends once the request
            // drops to 0, or earlier if the file runs out.
            while ((piece = packet::read_text_piece(
                        h, buffer.data(), c.length - static_cast<uint32_t>(whole.size()))) > 0)
                whole.insert(whole.end(), buffer.begin(), buffer.begin() + piece);
            EXPECT_EQ(whole, text);
        }
        base::file_close(h);
    }
}

TEST_F(PacketFile, TextPiecesNeverExceedTheCapacity) {
    Bytes text = pattern_bytes(100, 8);
    put(file(), text);
    base::FileHandle h = open();
    uint8_t buffer[24];
    // The filler shows whether a read with capacity 16 touches the last 8 bytes.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    EXPECT_EQ(packet::read_text_piece(h, buffer, 100, 16), 16u);
    EXPECT_TRUE(std::equal(text.begin(), text.begin() + 16, buffer));
    for (int i = 16; i < 24; ++i)
        EXPECT_EQ(buffer[i], 0xEE) << i;
    // Here the request is the smaller limit: 8 wanted, room for 16, 8 read. It goes on from byte
    // 16 of the text.
    EXPECT_EQ(packet::read_text_piece(h, buffer, 8, 16), 8u);
    EXPECT_TRUE(std::equal(text.begin() + 16, text.begin() + 24, buffer));
    // The file ends inside the text: fewer bytes than asked for.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(packet::read_text_piece(h, buffer, 100, 24), 24u);
    // 16 + 8 + 3 * 24 = 96 bytes are gone, so 4 of the 100 remain.
    EXPECT_EQ(packet::read_text_piece(h, buffer, 100, 24), 4u);
    EXPECT_TRUE(std::equal(text.begin() + 96, text.end(), buffer));
    EXPECT_EQ(packet::read_text_piece(h, buffer, 100, 24), 0u);
    base::file_close(h);
}

TEST_F(PacketFile, NamesFillingTheirFieldsTravelWhole) {
    PacketRecord r = record_for(1, 0);
    r.set_from_name(std::string(35, 'A'));
    // With no zero to end it, the name must be read by the field's width, or it would run on into
    // what follows.
    r.set_to_name(std::string(36, 'B')); // no zero
    r.set_subject(std::string(40, 'C'));
    r.set_extra_text(std::string(20, 'D'));
    write({{r, {}}});
    base::FileHandle h = open();
    PacketRecord rec;
    ASSERT_EQ(packet::read_record(h, rec), ReadResult::message);
    EXPECT_EQ(rec.from_name(), std::string(35, 'A'));
    // The from name, unlike the to name, still has a zero after its 35 characters.
    EXPECT_EQ(rec.bytes[35], 0);
    EXPECT_EQ(rec.to_name(), std::string(36, 'B'));
    EXPECT_EQ(rec.subject(), std::string(40, 'C'));
    EXPECT_EQ(rec.extra_text(), std::string(20, 'D'));
    // The value set by record_for survives, so the full text fields did not spill into it.
    EXPECT_EQ(rec.conference(), 4);
    base::file_close(h);
}

} // namespace
