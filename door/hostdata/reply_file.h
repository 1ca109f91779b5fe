// Reply and packet files built and taken apart in memory, message after message, over
// PacketRecord (records.h): for juxtool's sample replies and for the programs that check
// the door from outside. The door itself reads and writes these files through the file
// layer (door/packet/packet_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "door/hostdata/records.h"

namespace hostdata {

// One message as an offline reader writes it.
struct ReplyMessage {
    uint16_t conference = 0;
    uint16_t id_a = 0, id_b = 0, id_c = 0;
    std::string text{};
    std::string from{}, to = "ALL", subject{}, extra_text{};
};

// The message's record; its text_length is the text's size, which a reply file holds in
// 16 bits (a longer text has no record: the caller keeps to 65,535 bytes).
inline PacketRecord reply_record(const ReplyMessage &m) {
    PacketRecord rec;
    rec.set_from_name(m.from);
    rec.set_to_name(m.to);
    rec.set_subject(m.subject);
    rec.set_extra_text(m.extra_text);
    rec.set_conference(m.conference);
    rec.set_id_a(m.id_a);
    rec.set_id_b(m.id_b);
    rec.set_id_c(m.id_c);
    rec.set_text_length(static_cast<uint16_t>(m.text.size()));
    return rec;
}

// A record and then the text behind it, as the file holds them. The text is taken as
// given: a record may declare another length on purpose.
inline void append_message(std::string &file, const PacketRecord &rec, std::string_view text) {
    file.append(reinterpret_cast<const char *>(rec.data()), rec.size);
    file.append(text);
}

inline std::string reply_file_bytes(const std::vector<ReplyMessage> &messages) {
    std::string file;
    for (const ReplyMessage &m : messages)
        append_message(file, reply_record(m), m.text);
    return file;
}

// Where one whole message of a file lies.
struct MessageSpan {
    std::size_t record_at; // its PacketRecord
    std::size_t text_at;   // its text, text_length bytes
    uint16_t text_length;
};
// The whole messages of a file, first to last. The list ends before a remainder shorter
// than a record and before a record whose text the file cuts short.
inline std::vector<MessageSpan> message_spans(std::string_view file) {
    std::vector<MessageSpan> spans;
    std::size_t at = 0;
    while (file.size() - at >= PacketRecord::size) {
        PacketRecord rec;
        file.copy(reinterpret_cast<char *>(rec.data()), rec.size, at);
        const std::size_t text_at = at + rec.size;
        if (file.size() - text_at < rec.text_length())
            break;
        spans.push_back({at, text_at, rec.text_length()});
        at = text_at + rec.text_length();
    }
    return spans;
}

} // namespace hostdata
