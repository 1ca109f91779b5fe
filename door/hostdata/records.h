// Every on-disk layout the door, juxtool, the tests and the benchmarks read or write: the
// host's records, the packet and reply record, the door's own files (duplicate table,
// configuration entry) and the protocol table. Each is described here once: offset,
// width, name. All numbers little-endian. Header-only (the door_records library), so a
// program that only reads these files needs nothing else of the door.
#pragma once

#include "door/hostdata/record.h"

namespace hostdata {

// The call clock: hundredths of a second through the week, day_of_week Monday 1 ...
// Sunday 7; the host writes the node's call deadline in it. A time of day alone is the
// same count with day 0.
constexpr int32_t hundredths_per_second = 100;
constexpr int32_t hundredths_per_minute = 60 * hundredths_per_second;
constexpr int32_t hundredths_per_hour = 60 * hundredths_per_minute;
constexpr int32_t hundredths_per_day = 24 * hundredths_per_hour;
constexpr int32_t hundredths_per_week = 7 * hundredths_per_day;
constexpr int32_t call_clock_value(int day_of_week, int hour, int minute, int second,
                                   int hundredths) {
    return day_of_week * hundredths_per_day + hour * hundredths_per_hour +
           minute * hundredths_per_minute + second * hundredths_per_second + hundredths;
}
struct CallClockFields {
    int day_of_week, hour, minute, second, hundredths;
};
// A value taken apart again; a negative one, which no clock reading gives, comes apart
// into fields that are negative too.
constexpr CallClockFields call_clock_fields(int32_t value) {
    const int32_t of_day = value % hundredths_per_day;
    return {value / hundredths_per_day, of_day / hundredths_per_hour,
            of_day / hundredths_per_minute % 60, of_day / hundredths_per_second % 60,
            of_day % hundredths_per_second};
}
static_assert(hundredths_per_day == 8640000);
static_assert(call_clock_value(7, 23, 59, 59, 99) == 8 * hundredths_per_day - 1);
static_assert(call_clock_fields(call_clock_value(3, 14, 30, 5, 7)).minute == 30);

// NodeRecord, "out<n>.qbs", 180 bytes; only these fields are used.
//   38 u16 carried_word   replaces UserRecord offset 418 at load
//   40 s16 port_speed     bits per second
//   42 s16 port_number    0-based COM index
//   44 s32 call_deadline  call-clock value
//   56 u16 local_mode     not 0: caller at the local console
struct NodeRecord : FixedRecord<180> {
    static constexpr uint32_t used_bytes = 58; // the fields above end here
    uint16_t carried_word() const { return u16(38); }
    int16_t port_speed() const { return s16(40); }
    int16_t port_number() const { return s16(42); }
    int32_t call_deadline() const { return s32(44); }
    uint16_t local_mode() const { return u16(56); }
    void set_carried_word(uint16_t v) { set_u16(38, v); }
    void set_port_speed(int16_t v) { set_s16(40, v); }
    void set_port_number(int16_t v) { set_s16(42, v); }
    void set_call_deadline(int32_t v) { set_s32(44, v); }
    void set_local_mode(uint16_t v) { set_u16(56, v); }
};
static_assert(sizeof(NodeRecord) == 180);

// UserRecord, "user<n>.qbs", 452 bytes; every byte not listed is carried unchanged.
//   0        text   user_name (zero-terminated; read up to offset 100)
//   100+2i   u16    conf_number(i), i = 1..conf_count (offset 100 unused)
//   200      u16    conf_count, at most 49 (a larger value is taken as 49)
//   202+2i   u16    last_read(i), i = 1..conf_count (offset 202 unused)
//   398      u8     clear_method
//   400      u16    protocol_number (protocol.cfg record, from 1)
//   418      u16    carried_word
//   424      u16    access_flags
//   428      u16    security_level
//   434      u8     display_flags (bit 0: colour)
//   436      u16    high_ascii
//   438      s16    screen_lines
struct UserRecord : FixedRecord<452> {
    static constexpr int max_conferences = 49;
    std::string user_name() const { return text(0, 100); }
    void set_user_name(const std::string &n) { set_text(0, 100, n); }
    uint16_t conf_count_raw() const { return u16(200); }
    int conf_count() const {
        return conf_count_raw() > max_conferences ? max_conferences : conf_count_raw();
    }
    void set_conf_count(uint16_t v) { set_u16(200, v); }
    uint16_t conf_number(int i) const { return u16(100 + 2 * i); }
    void set_conf_number(int i, uint16_t v) { set_u16(100 + 2 * i, v); }
    uint16_t last_read(int i) const { return u16(202 + 2 * i); }
    void set_last_read(int i, uint16_t v) { set_u16(202 + 2 * i, v); }
    uint8_t clear_method() const { return u8(398); }
    void set_clear_method(uint8_t v) { set_u8(398, v); }
    uint16_t protocol_number() const { return u16(400); }
    void set_protocol_number(uint16_t v) { set_u16(400, v); }
    uint16_t carried_word() const { return u16(418); }
    void set_carried_word(uint16_t v) { set_u16(418, v); }
    uint16_t access_flags() const { return u16(424); }
    void set_access_flags(uint16_t v) { set_u16(424, v); }
    uint16_t security_level() const { return u16(428); }
    void set_security_level(uint16_t v) { set_u16(428, v); }
    uint8_t display_flags() const { return u8(434); }
    void set_display_flags(uint8_t v) { set_u8(434, v); }
    bool colour() const { return (display_flags() & 1) != 0; }
    uint16_t high_ascii() const { return u16(436); }
    void set_high_ascii(uint16_t v) { set_u16(436, v); }
    int16_t screen_lines() const { return s16(438); }
    void set_screen_lines(int16_t v) { set_s16(438, v); }
};
static_assert(sizeof(UserRecord) == 452);

// ConferenceRecord, msgboard.qbs, 220 bytes, conference n at (n - 1) * 220.
//   28  u16  write_level
//   68  u16  write_flags
//   100 text name, 32 bytes (31 characters and a zero)
//   132 u16  kind (2 and 4 mark imported messages)
struct ConferenceRecord : FixedRecord<220> {
    uint16_t write_level() const { return u16(28); }
    void set_write_level(uint16_t v) { set_u16(28, v); }
    uint16_t write_flags() const { return u16(68); }
    void set_write_flags(uint16_t v) { set_u16(68, v); }
    std::string name() const { return text(100, 32); }
    void set_name(const std::string &n) { set_text(100, 32, n); }
    uint16_t kind() const { return u16(132); }
    void set_kind(uint16_t v) { set_u16(132, v); }
};
static_assert(sizeof(ConferenceRecord) == 220);

// BaseHeader, record 0 of a header file, 170 bytes.
//   132 u16 high_msg
//   136 s16 low_msg
struct BaseHeader : FixedRecord<170> {
    uint16_t high_msg() const { return u16(132); }
    void set_high_msg(uint16_t v) { set_u16(132, v); }
    int16_t low_msg() const { return s16(136); }
    void set_low_msg(int16_t v) { set_s16(136, v); }
};
static_assert(sizeof(BaseHeader) == 170);

// The name block: the four text fields that open both a message header and a packet
// record, at the same offsets.
//   0   text from_name, 36     36  text to_name, 36
//   72  text subject, 40       112 text extra_text, 20
template <std::size_t N> struct NameBlockRecord : FixedRecord<N> {
    std::string from_name() const { return this->text(0, 36); }
    std::string to_name() const { return this->text(36, 36); }
    std::string subject() const { return this->text(72, 40); }
    std::string extra_text() const { return this->text(112, 20); }
    void set_from_name(const std::string &t) { this->set_text(0, 36, t); }
    void set_to_name(const std::string &t) { this->set_text(36, 36, t); }
    void set_subject(const std::string &t) { this->set_text(72, 40, t); }
    void set_extra_text(const std::string &t) { this->set_text(112, 20, t); }
};

// Copies the four fields of the name block, each up to and including its zero (bytes
// after a zero are left as they are; a field that fills its width is copied whole).
template <std::size_t M, std::size_t N>
void copy_name_block(NameBlockRecord<M> &to, const NameBlockRecord<N> &from) {
    to.copy_text_from(0, from, 0, 36);
    to.copy_text_from(36, from, 36, 36);
    to.copy_text_from(72, from, 72, 40);
    to.copy_text_from(112, from, 112, 20);
}

// MessageHeader, record k (k >= 1) of a header file at k * 170, 170 bytes.
//   0-131 the name block
//   148 u8   flag_byte1 (0x20: passed over; 0x40: set on import into kind 2/4)
//   149 u8   flag_byte2 (0x04: set on import into kind 2/4)
//   152 u16  conference       154 u32 text_offset     158 s32 text_length
//   162 u16  id_a             164 u16 id_b            166 u16 id_c
struct MessageHeader : NameBlockRecord<170> {
    static constexpr std::size_t flag_byte1_at = 148, text_length_at = 158;
    // The fields a scan tests on every header, read from a record's 170 bytes where they
    // lie, so that only the headers it packs are copied.
    static uint8_t flag_byte1_of(const uint8_t *record) { return record[flag_byte1_at]; }
    static int32_t text_length_of(const uint8_t *record) {
        const uint8_t *f = record + text_length_at;
        return static_cast<int32_t>(static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
                                    static_cast<uint32_t>(f[2]) << 16 |
                                    static_cast<uint32_t>(f[3]) << 24);
    }
    uint8_t flag_byte1() const { return u8(flag_byte1_at); }
    void set_flag_byte1(uint8_t v) { set_u8(flag_byte1_at, v); }
    uint8_t flag_byte2() const { return u8(149); }
    void set_flag_byte2(uint8_t v) { set_u8(149, v); }
    uint16_t conference() const { return u16(152); }
    void set_conference(uint16_t v) { set_u16(152, v); }
    uint32_t text_offset() const { return u32(154); }
    void set_text_offset(uint32_t v) { set_u32(154, v); }
    int32_t text_length() const { return s32(text_length_at); }
    void set_text_length(int32_t v) { set_s32(text_length_at, v); }
    uint16_t id_a() const { return u16(162); }
    uint16_t id_b() const { return u16(164); }
    uint16_t id_c() const { return u16(166); }
    void set_id_a(uint16_t v) { set_u16(162, v); }
    void set_id_b(uint16_t v) { set_u16(164, v); }
    void set_id_c(uint16_t v) { set_u16(166, v); }
};
static_assert(sizeof(MessageHeader) == 170);

// Packet and reply files: a plain sequence of messages, each a 142-byte PacketRecord
// directly followed by its text_length text bytes. No file header, no trailer.
//
// PacketRecord, 142 bytes:
//   0-131 the name block
//   132 u16 conference         134 u16 id_a    136 u16 id_b    138 u16 id_c
//   140 u16 text_length (unsigned)
struct PacketRecord : NameBlockRecord<142> {
    uint16_t conference() const { return u16(132); }
    void set_conference(uint16_t v) { set_u16(132, v); }
    uint16_t id_a() const { return u16(134); }
    uint16_t id_b() const { return u16(136); }
    uint16_t id_c() const { return u16(138); }
    void set_id_a(uint16_t v) { set_u16(134, v); }
    void set_id_b(uint16_t v) { set_u16(136, v); }
    void set_id_c(uint16_t v) { set_u16(138, v); }
    uint16_t text_length() const { return u16(140); }
    void set_text_length(uint16_t v) { set_u16(140, v); }
};
static_assert(sizeof(PacketRecord) == 142);

// DupTable, DUPS_JUX.<nnn>: 2,002 slots of three u16 words, slot k at 6 * k:
//   slot 0        last_slot, entry_count and a word carried as loaded
//   slots 1-2,000 the ring: id_a, id_b, id_c of one imported message each
//   slot 2,001    the intent of the group of messages being entered
//                 (door/replies/dup_table.cpp):
//     12006 u16 number of the group's first message in HDRH.SYS (0: no intent)
//     12008 u16 messages in the group
//     12010 u16 check word of the group's identities
struct DupTable : FixedRecord<12012> {
    static constexpr int slot_words = 3;
    static constexpr uint32_t slot_bytes = 2 * slot_words;
    static constexpr int ring_slots = 2000;
    static constexpr int intent_slot = ring_slots + 1;
    // Where slot k starts, and the bytes of n slots: a write covers whole slots.
    static constexpr uint32_t slot_offset(int slot) {
        return slot_bytes * static_cast<uint32_t>(slot);
    }
    static constexpr uint32_t slots_bytes(int count) {
        return slot_bytes * static_cast<uint32_t>(count);
    }
    // The counts: the first two words of slot 0 (the third is carried as loaded).
    static constexpr uint32_t counts_offset = 0, counts_bytes = 4;
    // The intent: slot 2,001 whole.
    static constexpr uint32_t intent_offset = slot_bytes * intent_slot, intent_bytes = slot_bytes;

    uint16_t intent_first() const { return word(intent_slot, 0); }
    uint16_t intent_count() const { return word(intent_slot, 1); }
    uint16_t intent_check() const { return word(intent_slot, 2); }
    void set_intent(uint16_t first, uint16_t count, uint16_t check) {
        set_word(intent_slot, 0, first);
        set_word(intent_slot, 1, count);
        set_word(intent_slot, 2, check);
    }
    uint16_t last_slot() const { return u16(counts_offset); }
    uint16_t entry_count() const { return u16(counts_offset + 2); }
    void set_last_slot(uint16_t v) { set_u16(counts_offset, v); }
    void set_entry_count(uint16_t v) { set_u16(counts_offset + 2, v); }
    uint16_t word(int slot, int w) const { return u16(slot_offset(slot) + 2 * w); }
    void set_word(int slot, int w, uint16_t v) { set_u16(slot_offset(slot) + 2 * w, v); }
};
static_assert(DupTable::slot_offset(DupTable::intent_slot + 1) == DupTable::size);
static_assert(sizeof(DupTable) == 12012);

// ProtocolRecord, protocol.cfg, 156 bytes, record n at (n - 1) * 156:
//   0 text name, 9   9 text program, 9   18 text template (up to offset 140)
//   140 s16 rate at 2400   144 s16 rate at 9600   148 u32 use count
struct ProtocolRecord : FixedRecord<156> {
    std::string name() const { return text(0, 9); }
    std::string program() const { return text(9, 9); }
    std::string arguments() const { return text(18, 122); }
    void set_name(const std::string &t) { set_text(0, 9, t); }
    void set_program(const std::string &t) { set_text(9, 9, t); }
    void set_arguments(const std::string &t) { set_text(18, 122, t); }
    int16_t rate_2400() const { return s16(140); }
    int16_t rate_9600() const { return s16(144); }
    void set_rate_2400(int16_t v) { set_s16(140, v); }
    void set_rate_9600(int16_t v) { set_s16(144, v); }
    uint32_t use_count() const { return u32(148); }
    void set_use_count(uint32_t v) { set_u32(148, v); }
    // The driver's command line: the program, one blank, then the arguments (the door
    // gives the template expanded; a listing may show it as stored). The blank is there
    // with no arguments too.
    std::string command_line(const std::string &arguments) const {
        return program() + " " + arguments;
    }
};
static_assert(sizeof(ProtocolRecord) == 156);

// PortTable, comport.dat, 96 bytes: eight 12-byte entries, COM1 first, each of three
// decimal text fields ended by a zero within their width:
//   0 base address, 6     6 IRQ mask, 3     9 interrupt vector, 3
struct PortTable : FixedRecord<96> {
    static constexpr int ports = 8;
    uint32_t base_address(int port) const { return decimal(12 * port, 6); }
    uint32_t irq_mask(int port) const { return decimal(12 * port + 6, 3); }
    uint32_t int_vector(int port) const { return decimal(12 * port + 9, 3); }
    void set_entry(int port, const std::string &base_address, const std::string &irq_mask,
                   const std::string &int_vector) {
        set_text(12 * port, 6, base_address);
        set_text(12 * port + 6, 3, irq_mask);
        set_text(12 * port + 9, 3, int_vector);
    }

  private:
    // The leading decimal digits of a field, never read past its width.
    uint32_t decimal(std::size_t off, std::size_t width) const {
        uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const uint8_t c = u8(off + i);
            if (c < '0' || c > '9')
                break;
            v = v * 10 + (c - '0');
            if (v > 0xFFFFFFu)
                break; // wider than any field's 16 bits already; stop before overflow
        }
        return v;
    }
};
static_assert(sizeof(PortTable) == 96);

// ConfigEntry, the conference configuration file: one 34-byte entry per conference of
// the caller's list (0: name, 32 bytes; 32: s16 number).
struct ConfigEntry : FixedRecord<34> {
    std::string name() const { return text(0, 32); }
    void set_name(const std::string &n) { set_text(0, 32, n); }
    int16_t number() const { return s16(32); }
    void set_number(int16_t v) { set_s16(32, v); }
};
static_assert(sizeof(ConfigEntry) == 34);

} // namespace hostdata
