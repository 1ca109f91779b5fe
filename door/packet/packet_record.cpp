// Packet and reply file records, message after message (the contract is in
// packet_record.h).
#include "door/packet/packet_record.h"

#include <algorithm>
#include <array>

#include "door/hostdata/message_base.h"
#include "door/hostdata/record_io.h"

namespace packet {

// The static buffer is shared by all calls, so two threads must not be in here at once. `text`
// must hold at least rec.text_length() bytes, since the length comes from the record alone.
int write_message(base::FileHandle h, const PacketRecord &rec, const uint8_t *text) {
    // A message the size of the text buffer, which is every packed one, goes in one write.
    static std::array<uint8_t, PacketRecord::size + hostdata::text_buffer_size> whole;
    const uint32_t length = rec.text_length();
    if (length <= hostdata::text_buffer_size) {
        std::copy_n(rec.data(), PacketRecord::size, whole.data());
        std::copy_n(text, length, whole.data() + PacketRecord::size);
        return hostdata::write_fully(h, whole.data(), PacketRecord::size + length);
    }
    // A longer text needs two writes; if the second fails, the record already stands in the file
    // without its whole text.
    int rc = hostdata::write_fully(h, rec.data(), PacketRecord::size);
    if (rc == 0)
        rc = hostdata::write_fully(h, text, length);
    return rc;
}

ReadResult read_record(base::FileHandle h, PacketRecord &rec) {
    if (hostdata::read_fully(h, rec.data(), PacketRecord::size) == PacketRecord::size)
        return ReadResult::message;
    // A partial read may have left bytes of a broken record in `rec`.
    rec.clear();
    return ReadResult::end;
}

uint32_t read_text_piece(base::FileHandle h, uint8_t *buffer, uint32_t count, uint32_t capacity) {
    return hostdata::read_fully(h, buffer, std::min(count, capacity));
}

MessageRead read_message(base::FileHandle h, PacketRecord &rec, uint8_t *buffer, uint32_t capacity,
                         uint32_t &text_read) {
    text_read = 0;
    if (read_record(h, rec) != ReadResult::message)
        return MessageRead::end;
    const uint32_t length = rec.text_length();
    // The limit is exclusive: with a capacity of 20,000, a text of 19,999 bytes is read and one of
    // 20,000 is left to the caller.
    if (length >= capacity)
        return MessageRead::long_text;
    text_read = read_text_piece(h, buffer, length, capacity);
    // An empty text compares 0 with 0 and counts as a whole message.
    return text_read == length ? MessageRead::message : MessageRead::cut_short;
}

} // namespace packet
