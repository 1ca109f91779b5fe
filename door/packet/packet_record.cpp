// Packet and reply file records, message after message (the contract is in
// packet_record.h).
#include "door/packet/packet_record.h"

#include <algorithm>

#include "door/hostdata/record_io.h"

namespace packet {

int write_message(base::FileHandle h, const PacketRecord &rec, const uint8_t *text) {
    int rc = hostdata::write_fully(h, rec.data(), PacketRecord::size);
    if (rc == 0 && rec.text_length() > 0)
        rc = hostdata::write_fully(h, text, rec.text_length());
    return rc;
}

ReadResult read_record(base::FileHandle h, PacketRecord &rec) {
    if (hostdata::read_fully(h, rec.data(), PacketRecord::size) == PacketRecord::size)
        return ReadResult::message;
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
    if (length >= capacity)
        return MessageRead::long_text;
    text_read = read_text_piece(h, buffer, length, capacity);
    return text_read == length ? MessageRead::message : MessageRead::cut_short;
}

} // namespace packet
