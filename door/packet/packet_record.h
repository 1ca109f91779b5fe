// Packet and reply files: a plain sequence of messages, each a 142-byte PacketRecord
// directly followed by its text_length text bytes. No file header, no trailer.
//
// PacketRecord, 142 bytes:
//   0   text from_name, 36     36  text to_name, 36
//   72  text subject, 40       112 text extra_text, 20
//   132 u16 conference         134 u16 id_a    136 u16 id_b    138 u16 id_c
//   140 u16 text_length (unsigned)
#pragma once

#include "door/control/file_layer.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/record.h"

namespace packet {

struct PacketRecord : hostdata::FixedRecord<142> {
    std::string from_name() const { return text(0, 36); }
    std::string to_name() const { return text(36, 36); }
    std::string subject() const { return text(72, 40); }
    std::string extra_text() const { return text(112, 20); }
    void set_from_name(const std::string &t) { set_text(0, 36, t); }
    void set_to_name(const std::string &t) { set_text(36, 36, t); }
    void set_subject(const std::string &t) { set_text(72, 40, t); }
    void set_extra_text(const std::string &t) { set_text(112, 20, t); }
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

// Writes the record and then `text_length` bytes of `text`. DOS result; a write that stops
// short without a DOS error gives 39 (the disk is full).
int write_message(control::FileHandle h, const PacketRecord &rec, const uint8_t *text);

// What read_record found.
enum class ReadResult {
    message,    // a whole record (its text follows in the file)
    end,        // end of file, or a remainder shorter than 142 bytes: no record
};
// Reads the next 142-byte record. At the end `rec` is left zeroed.
ReadResult read_record(control::FileHandle h, PacketRecord &rec);

// Reads up to `count` text bytes into `buffer`, never more than `capacity` (the door's one
// text buffer unless told otherwise); returns the number read. A text longer than the
// buffer is read by the caller in pieces; a result below min(count, capacity) means the
// file ended inside the text.
uint32_t read_text_piece(control::FileHandle h, uint8_t *buffer, uint32_t count,
                         uint32_t capacity = hostdata::text_buffer_size);

// What read_message found.
enum class MessageRead {
    message,   // the record and its whole text; the text is in the buffer
    long_text, // the text is as long as the buffer or longer (20,000 bytes or more for the
               // door's buffer): nothing of it read, the file stands at its first byte
               // (read it in pieces with read_text_piece, or skip it)
    cut_short, // the file ended inside the text; what there was is in the buffer
    end,       // no further record
};
// Reads one message: the record, then its text into `buffer` when it fits `capacity`.
// `text_read` is the number of text bytes put into the buffer.
MessageRead read_message(control::FileHandle h, PacketRecord &rec, uint8_t *buffer,
                         uint32_t capacity, uint32_t &text_read);

} // namespace packet
