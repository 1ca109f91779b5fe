// Record layouts: every field the door uses sits at its offset with its width, little-
// endian, and touches no other byte; text fields stop at their width when full.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "door/hostdata/records.h"

namespace {

using hostdata::BaseHeader;
using hostdata::ConferenceRecord;
using hostdata::MessageHeader;
using hostdata::NodeRecord;
using hostdata::PacketRecord;
using hostdata::UserRecord;

template <class R> struct Field {
    const char *name;
    std::size_t offset;
    std::size_t width;
    int64_t value; // stored with `width` bytes, little-endian
    std::function<int64_t(const R &)> get;
    std::function<void(R &, int64_t)> set;
};

template <class R> void check_fields(const std::vector<Field<R>> &fields) {
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        // The setter writes exactly the field's bytes.
        R r;
        f.set(r, f.value);
        for (std::size_t i = 0; i < R::size; ++i) {
            uint8_t expect = 0;
            if (i >= f.offset && i < f.offset + f.width)
                expect =
                    static_cast<uint8_t>(static_cast<uint64_t>(f.value) >> (8 * (i - f.offset)));
            ASSERT_EQ(r.bytes[i], expect) << "byte " << i;
        }
        // The getter reads them back from raw bytes, whatever surrounds them.
        R q;
        q.bytes.fill(0xA5);
        for (std::size_t i = 0; i < f.width; ++i)
            q.bytes[f.offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(f.value) >> (8 * i));
        EXPECT_EQ(f.get(q), f.value);
    }
}

#define U16(R, name, off, v)                                                                       \
    Field<R> {                                                                                     \
#name, off, 2, v, [](const R &r) { return int64_t(r.name()); }, \
                                      [](R &r, int64_t x) { r.set_##name(static_cast<uint16_t>(x)); }                                  \
    }
#define S16(R, name, off, v)                                                                       \
    Field<R> {                                                                                     \
#name, off, 2, v, [](const R &r) { return int64_t(r.name()); }, \
                                      [](R &r, int64_t x) { r.set_##name(static_cast<int16_t>(x)); }                                  \
    }
#define S32(R, name, off, v)                                                                       \
    Field<R> {                                                                                     \
#name, off, 4, v, [](const R &r) { return int64_t(r.name()); }, \
                                      [](R &r, int64_t x) { r.set_##name(static_cast<int32_t>(x)); }                                  \
    }
#define U32(R, name, off, v)                                                                       \
    Field<R> {                                                                                     \
#name, off, 4, v, [](const R &r) { return int64_t(r.name()); }, \
                                      [](R &r, int64_t x) { r.set_##name(static_cast<uint32_t>(x)); }                                  \
    }
#define U8(R, name, off, v)                                                                        \
    Field<R> {                                                                                     \
#name, off, 1, v, [](const R &r) { return int64_t(r.name()); }, \
                                     [](R &r, int64_t x) { r.set_##name(static_cast<uint8_t>(x)); }                                  \
    }

TEST(RecordLayout, NodeRecord) {
    check_fields<NodeRecord>({
        U16(NodeRecord, carried_word, 38, 0xBEEF),
        S16(NodeRecord, port_speed, 40, -7232), // 58304 as a signed word
        S16(NodeRecord, port_number, 42, 1),
        S32(NodeRecord, call_deadline, 44, 60480000 - 1),
        S32(NodeRecord, call_deadline, 44, -2),
        U16(NodeRecord, local_mode, 56, 0x0102),
    });
}

TEST(RecordLayout, UserRecord) {
    check_fields<UserRecord>({
        Field<UserRecord>{
            "conf_count", 200, 2, 0x3102,
            [](const UserRecord &r) { return int64_t(r.conf_count_raw()); },
            [](UserRecord &r, int64_t x) { r.set_conf_count(static_cast<uint16_t>(x)); }},
        U8(UserRecord, clear_method, 398, 0xC3),
        U16(UserRecord, protocol_number, 400, 0x0203),
        U16(UserRecord, carried_word, 418, 0xFACE),
        U16(UserRecord, access_flags, 424, 0x8001),
        U16(UserRecord, security_level, 428, 65535),
        U8(UserRecord, display_flags, 434, 0x81),
        U16(UserRecord, high_ascii, 436, 0x0100),
        S16(UserRecord, screen_lines, 438, -1),
    });
}

TEST(RecordLayout, UserConferenceListIsIndexedFromOne) {
    struct Case {
        int entry;
        std::size_t number_at, pointer_at;
    };
    for (Case c : {Case{1, 102, 204}, Case{2, 104, 206}, Case{49, 198, 300}}) {
        SCOPED_TRACE(c.entry);
        UserRecord u;
        u.set_conf_number(c.entry, 0x1234);
        u.set_last_read(c.entry, 0xABCD);
        EXPECT_EQ(u.u16(c.number_at), 0x1234);
        EXPECT_EQ(u.u16(c.pointer_at), 0xABCD);
        int nonzero = 0;
        for (uint8_t b : u.bytes)
            nonzero += b != 0;
        EXPECT_EQ(nonzero, 4);
    }
}

TEST(RecordLayout, ConfCountAboveTheArraysIsTakenAs49) {
    struct Case {
        uint16_t stored;
        int used;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{49, 49}, Case{50, 49}, Case{65535, 49}}) {
        UserRecord u;
        u.set_conf_count(c.stored);
        EXPECT_EQ(u.conf_count(), c.used) << c.stored;
    }
}

TEST(RecordLayout, ConferenceRecord) {
    check_fields<ConferenceRecord>({
        U16(ConferenceRecord, write_level, 28, 0x1F40),
        U16(ConferenceRecord, write_flags, 68, 0x8421),
        U16(ConferenceRecord, kind, 132, 4),
    });
}

TEST(RecordLayout, BaseHeader) {
    check_fields<BaseHeader>({
        U16(BaseHeader, high_msg, 132, 0xFFFE),
        S16(BaseHeader, low_msg, 136, -3),
    });
}

TEST(RecordLayout, MessageHeader) {
    check_fields<MessageHeader>({
        U8(MessageHeader, flag_byte1, 148, 0x60),
        U8(MessageHeader, flag_byte2, 149, 0x04),
        U16(MessageHeader, conference, 152, 0x0305),
        U32(MessageHeader, text_offset, 154, 0xF0E0D0C0),
        S32(MessageHeader, text_length, 158, -20000),
        U16(MessageHeader, id_a, 162, 0x1111),
        U16(MessageHeader, id_b, 164, 0x2222),
        U16(MessageHeader, id_c, 166, 0x3333),
    });
}

TEST(RecordLayout, PacketRecord) {
    check_fields<PacketRecord>({
        U16(PacketRecord, conference, 132, 0x0102),
        U16(PacketRecord, id_a, 134, 0xA1A2),
        U16(PacketRecord, id_b, 136, 0xB1B2),
        U16(PacketRecord, id_c, 138, 0xC1C2),
        U16(PacketRecord, text_length, 140, 65535),
    });
}

// A text field: where it lies, how wide it is, and how to read and set it.
template <class R> struct TextField {
    const char *name;
    std::size_t offset;
    std::size_t width;
    std::function<std::string(const R &)> get;
    std::function<void(R &, const std::string &)> set;
};

template <class R> void check_texts(const std::vector<TextField<R>> &fields) {
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        // Full field, no terminator, the next field's bytes right behind: the reader
        // stops at the width.
        R full;
        full.bytes.fill('#');
        for (std::size_t i = 0; i < f.width; ++i)
            full.bytes[f.offset + i] = static_cast<uint8_t>('a' + i % 26);
        std::string got = f.get(full);
        ASSERT_EQ(got.size(), f.width);
        EXPECT_EQ(got.find('#'), std::string::npos);

        // One character short of the width: the zero fits and ends the text.
        R shorter;
        shorter.bytes.fill('#');
        f.set(shorter, std::string(f.width - 1, 'x'));
        EXPECT_EQ(f.get(shorter), std::string(f.width - 1, 'x'));
        EXPECT_EQ(shorter.bytes[f.offset + f.width - 1], 0);
        EXPECT_EQ(shorter.bytes[f.offset + f.width], '#'); // the next byte is untouched

        // A text longer than the field is cut at the width, never spilled over.
        R longer;
        longer.bytes.fill('#');
        f.set(longer, std::string(f.width + 5, 'y'));
        EXPECT_EQ(f.get(longer), std::string(f.width, 'y'));
        if (f.offset + f.width < R::size) {
            EXPECT_EQ(longer.bytes[f.offset + f.width], '#');
        }
    }
}

#define TEXT(R, name, off, w)                                                                      \
    TextField<R> {                                                                                 \
#name, off, w,                                                                             \
            [](const R &r) { return r.name(); },                                                   \
                                              [](R & r, const std::string &t) { r.set_##name(t); } \
    }

TEST(RecordLayout, TextFields) {
    check_texts<UserRecord>({TEXT(UserRecord, user_name, 0, 100)});
    check_texts<ConferenceRecord>({TEXT(ConferenceRecord, name, 100, 32)});
    check_texts<MessageHeader>({
        TEXT(MessageHeader, from_name, 0, 36),
        TEXT(MessageHeader, to_name, 36, 36),
        TEXT(MessageHeader, subject, 72, 40),
        TEXT(MessageHeader, extra_text, 112, 20),
    });
    check_texts<PacketRecord>({
        TEXT(PacketRecord, from_name, 0, 36),
        TEXT(PacketRecord, to_name, 36, 36),
        TEXT(PacketRecord, subject, 72, 40),
        TEXT(PacketRecord, extra_text, 112, 20),
    });
}

TEST(RecordLayout, CopyTextStopsAfterTheZeroOrAtTheWidth) {
    MessageHeader h;
    h.bytes.fill('#');
    h.set_from_name("Ann");
    PacketRecord p;
    p.bytes.fill('.');
    p.copy_text_from(0, h, 0, 36);
    EXPECT_EQ(p.from_name(), "Ann");
    EXPECT_EQ(p.bytes[3], 0);
    EXPECT_EQ(p.bytes[4], '.'); // bytes after the zero carry no meaning and stay

    h.set_from_name(std::string(36, 'Z')); // fills the field: no terminator
    p.bytes.fill('.');
    p.copy_text_from(0, h, 0, 36);
    EXPECT_EQ(p.from_name(), std::string(36, 'Z'));
    EXPECT_EQ(p.bytes[36], '.'); // nothing copied beyond the width
}

// The name block is copied field by field: each field up to its zero or its width, the
// bytes outside the four fields never touched.
TEST(RecordLayout, NameBlockCopiesTheFourFieldsOnly) {
    MessageHeader h;
    h.bytes.fill('#');
    h.set_from_name(std::string(36, 'F')); // full width
    h.set_to_name("To");
    h.set_subject(std::string(40, 'S'));
    h.set_extra_text("Ex");
    PacketRecord p;
    p.bytes.fill('.');
    hostdata::copy_name_block(p, h);
    EXPECT_EQ(p.from_name(), std::string(36, 'F'));
    EXPECT_EQ(p.to_name(), "To");
    EXPECT_EQ(p.subject(), std::string(40, 'S'));
    EXPECT_EQ(p.extra_text(), "Ex");
    EXPECT_EQ(p.bytes[36 + 3], '.');  // after to_name's zero
    EXPECT_EQ(p.bytes[112 + 3], '.'); // after extra_text's zero
    for (std::size_t i = 132; i < PacketRecord::size; ++i)
        EXPECT_EQ(p.bytes[i], '.') << i;

    MessageHeader back;
    hostdata::copy_name_block(back, p);
    EXPECT_EQ(back.from_name(), h.from_name());
    EXPECT_EQ(back.subject(), h.subject());
    for (std::size_t i = 132; i < MessageHeader::size; ++i)
        EXPECT_EQ(back.bytes[i], 0) << i;
}

// comport.dat: decimal digits up to the first other byte, never past the field's width.
TEST(RecordLayout, PortTable) {
    hostdata::PortTable t;
    t.set_entry(0, "1016", "16", "12");
    t.set_entry(7, "744", "128", "15");
    EXPECT_EQ(t.base_address(0), 1016u);
    EXPECT_EQ(t.irq_mask(0), 16u);
    EXPECT_EQ(t.int_vector(0), 12u);
    EXPECT_EQ(t.base_address(7), 744u);
    EXPECT_EQ(t.irq_mask(7), 128u);
    EXPECT_EQ(t.int_vector(7), 15u);
    EXPECT_EQ(t.bytes[84], '7');
    EXPECT_EQ(t.bytes[84 + 6], '1');
    EXPECT_EQ(t.bytes[84 + 9], '1');

    hostdata::PortTable raw;
    const char entry[] = "123456"
                         "789"
                         "4x1"; // every field full, no zero anywhere
    std::memcpy(raw.data() + 12, entry, 12);
    EXPECT_EQ(raw.base_address(1), 123456u); // stops at the width, not at "789"
    EXPECT_EQ(raw.irq_mask(1), 789u);
    EXPECT_EQ(raw.int_vector(1), 4u);   // stops at the first non-digit
    EXPECT_EQ(raw.base_address(2), 0u); // no digits at all
}

// The duplicate table's slots: six bytes each, the counts and the intent where the table
// file keeps them, and a write of n slots from slot k covering exactly their bytes.
TEST(RecordLayout, DupTableSlots) {
    hostdata::DupTable t;
    t.set_last_slot(0x0102);
    t.set_entry_count(0x0304);
    t.set_word(2000, 2, 0xBEEF); // the ring's last word
    t.set_intent(0x1111, 0x2222, 0x3333);
    const std::vector<std::pair<std::size_t, uint16_t>> words = {{0, 0x0102},     {2, 0x0304},
                                                                 {12004, 0xBEEF}, {12006, 0x1111},
                                                                 {12008, 0x2222}, {12010, 0x3333}};
    int nonzero = 0;
    for (uint8_t b : t.bytes)
        nonzero += b != 0;
    EXPECT_EQ(nonzero, 2 * static_cast<int>(words.size()));
    for (const auto &[at, v] : words)
        EXPECT_EQ(t.u16(at), v) << at;
    EXPECT_EQ(t.intent_first(), 0x1111);
    EXPECT_EQ(t.intent_count(), 0x2222);
    EXPECT_EQ(t.intent_check(), 0x3333);
    EXPECT_EQ(hostdata::DupTable::intent_offset + hostdata::DupTable::intent_bytes, 12012u);
    EXPECT_EQ(hostdata::DupTable::slot_offset(1) + hostdata::DupTable::slots_bytes(2000),
              hostdata::DupTable::intent_offset); // the whole ring lies between
}

// The driver's command line keeps its one blank between program and arguments, also
// when there are none: the door runs what a listing shows.
TEST(RecordLayout, ProtocolCommandLine) {
    hostdata::ProtocolRecord r;
    r.set_program("sz");
    EXPECT_EQ(r.command_line("-b OFF001.ZIP"), "sz -b OFF001.ZIP");
    EXPECT_EQ(r.command_line(""), "sz ");
}

// The call clock taken apart as it was put together; a time of day is day 0.
TEST(RecordLayout, CallClockFields) {
    for (const hostdata::CallClockFields c :
         {hostdata::CallClockFields{1, 0, 0, 0, 0}, hostdata::CallClockFields{3, 14, 30, 5, 7},
          hostdata::CallClockFields{7, 23, 59, 59, 99},
          hostdata::CallClockFields{0, 12, 34, 56, 78}}) {
        const int32_t v =
            hostdata::call_clock_value(c.day_of_week, c.hour, c.minute, c.second, c.hundredths);
        const hostdata::CallClockFields back = hostdata::call_clock_fields(v);
        EXPECT_EQ(back.day_of_week, c.day_of_week) << v;
        EXPECT_EQ(back.hour, c.hour) << v;
        EXPECT_EQ(back.minute, c.minute) << v;
        EXPECT_EQ(back.second, c.second) << v;
        EXPECT_EQ(back.hundredths, c.hundredths) << v;
    }
    EXPECT_EQ(hostdata::call_clock_value(3, 14, 30, 0, 0), 31140000); // Wednesday 14:30
}

} // namespace
