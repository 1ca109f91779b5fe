// show-packet, show-base, show-user: listings of the door's and the host's files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "door/hostdata/records.h"
#include "platform/dos/text.h"
#include "tools/juxtool/files.h"
#include "tools/juxtool/juxtool.h"

namespace juxtool {
namespace {

// Prints packets, configuration files, message bases and user records as text tables. show_packet
// takes a plain file or goes through an archive's members, and list_any picks the reader by the
// end of the name; show_base and show_user read their fixed-size records directly. File sizes are
// bounded before reading, and a packet or configuration file has its shape checked before the
// first row, so a damaged one gives a single message instead of half a table. Exit statuses travel
// up as return values, 0 for a complete listing.
std::string upper(std::string s) {
    for (auto &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// `tail` must be given in upper case, since only `s` is raised: "reply.jux" ends with ".JUX". The
// size test comes first because a longer tail would make the start position wrap around.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && upper(s.substr(s.size() - tail.size())) == tail;
}

std::string printable(const std::string &s, size_t width) {
    return dos::escaped(s, width);
}

// Leaves `rec` untouched and returns false when the record would run past the end. Several callers
// ignore the result, because their loop condition or an earlier size check already guarantees the
// room.
template <class R> bool load(const Bytes &b, size_t offset, R &rec) {
    if (offset + R::size > b.size())
        return false;
    for (size_t i = 0; i < R::size; ++i)
        rec.bytes[i] = b[offset + i];
    return true;
}

// Why the bytes are no packet or reply file (records of 142 bytes, each followed by its
// text), or "" when they are one.
std::string packet_shape(const Bytes &b) {
    size_t pos = 0;
    int count = 0;
    // `pos` never passes b.size(), so this subtraction cannot wrap; the text length is checked
    // before it is added to keep it so.
    while (b.size() - pos >= hostdata::PacketRecord::size) {
        hostdata::PacketRecord rec;
        load(b, pos, rec);
        pos += hostdata::PacketRecord::size;
        if (b.size() - pos < rec.text_length())
            return "the file ends inside the text of message " + std::to_string(count + 1) + " (" +
                   std::to_string(b.size() - pos) + " of " + std::to_string(rec.text_length()) +
                   " bytes)";
        pos += rec.text_length();
        ++count;
    }
    if (pos != b.size())
        return std::to_string(b.size() - pos) + " trailing byte(s) are no whole record";
    return "";
}

// Lists a packet or reply file held in memory; 2 when it is not one.
int list_packet(const std::string &label, const Bytes &b) {
    const std::string why = packet_shape(b);
    if (!why.empty())
        return refuse(label + ": not a packet or reply file: " + why);
    std::printf("%s\n%-5s %-20s %-20s %-30s %6s\n", label.c_str(), "Conf", "From", "To", "Subject",
                "Size");
    size_t pos = 0;
    int count = 0;
    // packet_shape has already walked these lengths, so the record and its text are known to lie
    // inside the buffer.
    while (b.size() - pos >= hostdata::PacketRecord::size) {
        hostdata::PacketRecord rec;
        load(b, pos, rec);
        pos += hostdata::PacketRecord::size + rec.text_length();
        std::printf("%-5u %-20s %-20s %-30s %6u\n", rec.conference(),
                    printable(rec.from_name(), 20).c_str(), printable(rec.to_name(), 20).c_str(),
                    printable(rec.subject(), 30).c_str(), rec.text_length());
        ++count;
    }
    std::printf("%d message(s)\n", count);
    return 0;
}

int list_config(const std::string &label, const Bytes &b) {
    if (b.size() % hostdata::ConfigEntry::size != 0)
        return refuse(label + ": not a configuration file: " + std::to_string(b.size()) +
                      " bytes are no whole number of " +
                      std::to_string(hostdata::ConfigEntry::size) + "-byte entries");
    std::printf("%s\n%-6s %s\n", label.c_str(), "Number", "Conference");
    size_t pos = 0;
    for (; b.size() - pos >= hostdata::ConfigEntry::size; pos += hostdata::ConfigEntry::size) {
        hostdata::ConfigEntry e;
        load(b, pos, e);
        std::printf("%-6d %s\n", e.number(), printable(e.name(), 32).c_str());
    }
    // The size is a multiple of the entry size, so `pos` has reached the end and the division
    // gives the number of entries.
    std::printf("%zu entr%s\n", pos / hostdata::ConfigEntry::size,
                pos / hostdata::ConfigEntry::size == 1 ? "y" : "ies");
    return 0;
}

// The name decides, not the content: whatever does not end in .@@@ or .CTL is tried as a packet
// and left to packet_shape to refuse. An archive path in front of a member name does no harm, as
// only the end is compared.
int list_any(const std::string &name, const Bytes &b) {
    if (ends_with(name, ".@@@") || ends_with(name, ".CTL"))
        return list_config(name, b);
    return list_packet(name, b);
}

} // namespace

int show_packet(const Args &args) {
    if (args.size() != 1)
        return refuse("show-packet takes one FILE (see --help)");
    const std::string &path = args[0];
    // A packet never comes to more than a reply archive may unpack to, so the door's
    // unpack limits bound the file, an archive's member count and what they inflate to.
    const uint64_t limit = unzip_limit_bytes();
    const uint64_t max_entries = unzip_limit_entries();
    // The limit is a 64-bit number from the environment and may not fit size_t; the cap makes the
    // cast lossless.
    const std::size_t read_limit =
        limit > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<std::size_t>(limit);
    Bytes b;
    uint64_t file_size = 0;
    std::string error;
    if (int rc = read_regular(path, read_limit, b, file_size, error))
        return rc == 1 ? fail(error) : refuse(error);
    if (!looks_like_zip(b)) {
        // Only a plain file must have been read completely. An archive may be larger than the
        // limit, because its first bytes are enough to recognise it and the members are read
        // through the path.
        if (file_size > b.size())
            return refuse(path + ": " + std::to_string(file_size) +
                          " bytes, more than JUX_UNZIP_LIMIT_BYTES (" + std::to_string(limit) +
                          ") lets a packet be");
        return list_any(path, b);
    }
    b.clear();

    std::vector<std::string> names;
    const std::size_t name_limit =
        max_entries > 1000000 ? 1000000 : static_cast<std::size_t>(max_entries);
    if (int rc = zip_list(path, name_limit, names, error))
        return rc == 1 ? fail(error)
                       : refuse(path + ": more entries than JUX_UNZIP_LIMIT_ENTRIES (" +
                                std::to_string(max_entries) + ") allows");
    int status = 0;
    // The byte limit covers the members together, not each alone: with a limit of 100 and members
    // of 60 and 50 bytes, the second may inflate to 40 and is refused.
    std::size_t inflated = 0;
    for (const auto &n : names) {
        // Members with other endings are named but not extracted, so they use up nothing of the
        // byte limit.
        if (!(ends_with(n, ".PKT") || ends_with(n, ".JUX") || ends_with(n, ".@@@") ||
              ends_with(n, ".CTL"))) {
            std::printf("%s: %s (not a packet or configuration file)\n\n", path.c_str(),
                        dos::escaped(n).c_str());
            continue;
        }
        Bytes member;
        // Cannot wrap: an extraction yields at most the bytes it was allowed, so `inflated` stays
        // within read_limit.
        const int rc = zip_extract(path, n, read_limit - inflated, member, error);
        if (rc == 1)
            return fail(error);
        if (rc == 2)
            return refuse(path + ": its members inflate to more than JUX_UNZIP_LIMIT_BYTES (" +
                          std::to_string(limit) + ") allows; " + dos::escaped(n) + " not listed");
        inflated += member.size();
        // A member of the wrong shape does not end the listing; the highest status is kept, so the
        // command still ends with 2 after showing the rest.
        status = std::max(status, list_any(path + ": " + dos::escaped(n), member));
        std::printf("\n");
    }
    return status;
}

int show_base(const Args &args) {
    if (args.size() != 2)
        return refuse("show-base takes DIR and N (see --help)");
    std::string file;
    if (upper(args[1]) == "H") {
        file = args[0] + "/HDRH.SYS";
    } else {
        char *end = nullptr;
        long n = std::strtol(args[1].c_str(), &end, 10);
        // Text that is empty or starts with a letter leaves n at 0, so the lower bound or the
        // leftover character refuses it.
        if (*end || n < 1 || n > 32767)
            return refuse("show-base: N must be a conference number or H, not '" + args[1] + "'");
        file = args[0] + "/hdr" + std::to_string(n) + ".sys";
    }
    // high_msg numbers at most 65,535 messages: a file longer than that many records is
    // listed up to there.
    constexpr std::size_t max_records = 65536; // the base header and 65,535 messages
    Bytes b;
    uint64_t file_size = 0;
    std::string error;
    // The limit is a whole number of 170-byte records, so a longer file is cut between two records
    // and never inside one.
    if (int rc = read_regular(file, max_records * 170, b, file_size, error))
        return rc == 1 ? fail(error) : refuse(error);
    if (looks_like_zip(b))
        return refuse(file + ": a ZIP archive, not a message base header file");
    hostdata::BaseHeader base;
    // Needed before the remainder test: an empty file has remainder 0 there and would pass without
    // a base header.
    if (!load(b, 0, base))
        return refuse(file + ": not a header file: record cut short (" + std::to_string(b.size()) +
                      " of 170 bytes)");
    if (file_size % 170 != 0)
        return refuse(file + ": not a header file: the last record is cut short (" +
                      std::to_string(file_size % 170) + " of 170 bytes)");
    std::printf("%s\nhigh_msg %u  low_msg %d\n\n%-5s %-20s %-20s %-26s %-5s %-3s %8s %6s %s\n",
                file.c_str(), base.high_msg(), base.low_msg(), "Msg", "From", "To", "Subject",
                "Conf", "Flg", "Offset", "Length", "Ids");
    // Record 0 is the base header, so k is both the record index and the message number. In a
    // 510-byte file, k = 1 ends at 340 and k = 2 at 510, k = 3 would need 680, and k - 1 = 2
    // messages are counted.
    size_t k = 1;
    for (; (k + 1) * 170 <= b.size(); ++k) {
        hostdata::MessageHeader h;
        load(b, k * 170, h);
        std::printf("%-5zu %-20s %-20s %-26s %-5u %c%c%c %8u %6d %04x:%04x:%04x\n", k,
                    printable(h.from_name(), 20).c_str(), printable(h.to_name(), 20).c_str(),
                    printable(h.subject(), 26).c_str(), h.conference(),
                    (h.flag_byte1() & 0x20) ? 'x' : '-', (h.flag_byte1() & 0x40) ? 'm' : '-',
                    (h.flag_byte2() & 0x04) ? 'm' : '-', h.text_offset(), h.text_length(), h.id_a(),
                    h.id_b(), h.id_c());
    }
    std::printf("%zu message record(s)\n", k - 1);
    // Comes after the table so that the readable messages are shown first; the status is 2 all the
    // same, since the listing is incomplete.
    if (file_size > b.size())
        return refuse(file + ": " + std::to_string((file_size - b.size()) / 170) +
                      " more record(s) past the 65,535 messages a base can number, not listed");
    return 0;
}

int show_user(const Args &args) {
    if (args.size() != 1)
        return refuse("show-user takes one FILE (see --help)");
    Bytes b;
    if (int rc = read_record_file(args[0], hostdata::UserRecord::size, "user record", b))
        return rc;
    hostdata::UserRecord u;
    load(b, 0, u);
    std::printf("%s\nName            %s\nSecurity level  %u\nAccess flags    0x%04x\n"
                "Display         %s, high ASCII %s, %d screen lines, clear method %u\n"
                "Protocol        %u\n",
                args[0].c_str(), printable(u.user_name(), 100).c_str(), u.security_level(),
                u.access_flags(), u.colour() ? "colour" : "plain", u.high_ascii() ? "on" : "off",
                u.screen_lines(), u.clear_method(), u.protocol_number());
    // Shows the count as stored, even when it is larger than the record has room for; the rows
    // below follow conf_count() instead.
    std::printf("Conferences     %u%s\n%-6s %-10s %s\n", u.conf_count_raw(),
                u.conf_count_raw() > hostdata::UserRecord::max_conferences ? " (only 49 fit)" : "",
                "Entry", "Conference", "Last read");
    // Entries are addressed from 1, not 0.
    for (int i = 1; i <= u.conf_count(); ++i)
        std::printf("%-6d %-10u %u\n", i, u.conf_number(i), u.last_read(i));
    return 0;
}

} // namespace juxtool
