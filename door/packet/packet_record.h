// Reading and writing packet and reply files, message by message. The record itself,
// PacketRecord, is described with the other records in door/hostdata/records.h. The
// reader never puts more into a buffer than the buffer holds, and tells its caller when a
// text is too long for it or the file ends inside one.
#pragma once

#include "door/base/file_layer.h"
#include "door/hostdata/message_base.h"
#include "door/hostdata/records.h"

namespace packet {

using hostdata::PacketRecord;

// Writes the record and then `text_length` bytes of `text`. DOS result (a full disk gives
// dos::error::disk_full).
int write_message(base::FileHandle h, const PacketRecord &rec, const uint8_t *text);

// What read_record found.
enum class ReadResult {
    message, // a whole record (its text follows in the file)
    end,     // end of file, or a remainder shorter than 142 bytes: no record
};
// Reads the next 142-byte record. At the end `rec` is left zeroed.
ReadResult read_record(base::FileHandle h, PacketRecord &rec);

// Reads up to `count` text bytes into `buffer`, never more than `capacity` (the door's one
// text buffer unless told otherwise); returns the number read. A text longer than the
// buffer is read by the caller in pieces; a result below min(count, capacity) means the
// file ended inside the text.
uint32_t read_text_piece(base::FileHandle h, uint8_t *buffer, uint32_t count,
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
MessageRead read_message(base::FileHandle h, PacketRecord &rec, uint8_t *buffer, uint32_t capacity,
                         uint32_t &text_read);

} // namespace packet
