// Test helpers for the reply import: a scratch host directory wired into the door-wide
// settings, reply files (door/hostdata/reply_file.h) described with test defaults, and the
// holding files read back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"

namespace replytest {

inline std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// One message of a reply file.
struct Reply {
    uint16_t conference = 1;
    uint16_t id_a = 0, id_b = 0, id_c = 0;
    std::string text{};
    std::string from = "SOMEONE ELSE";
    std::string to = "ALL";
    std::string subject = "Re: hello";
    std::string extra{};
    // Declared length; -1: the text's size.
    int32_t declared_length = -1;
};

// The reply file's own builder, with a length other than the text's where one is declared.
inline hostdata::PacketRecord record_of(const Reply &r) {
    hostdata::PacketRecord rec = hostdata::reply_record({.conference = r.conference,
                                                         .id_a = r.id_a,
                                                         .id_b = r.id_b,
                                                         .id_c = r.id_c,
                                                         .text = r.text,
                                                         .from = r.from,
                                                         .to = r.to,
                                                         .subject = r.subject,
                                                         .extra_text = r.extra});
    if (r.declared_length >= 0)
        rec.set_text_length(static_cast<uint16_t>(r.declared_length));
    return rec;
}

inline std::string reply_file(const std::vector<Reply> &replies) {
    std::string out;
    for (const Reply &r : replies)
        hostdata::append_message(out, record_of(r), r.text);
    return out;
}

struct Conf {
    std::string name;
    uint16_t write_level = 0;
    uint16_t write_flags = 0;
    uint16_t kind = 0;
};

// A scratch directory that serves as host, text and header directory of node `node`.
class HostDir {
  public:
    explicit HostDir(int16_t node = 1) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "juxreply.XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        path_ = tmpl;
        use_node(node);
        hostdata::UserRecord &u = hostdata::user_record();
        u.clear();
        u.set_user_name("TEST CALLER");
        u.set_security_level(10);
        u.set_display_flags(1);
    }
    ~HostDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    HostDir(const HostDir &) = delete;
    HostDir &operator=(const HostDir &) = delete;

    void use_node(int16_t node) {
        base::Settings &s = base::settings();
        s.host_dir = s.text_dir = s.header_dir = path_;
        s.node_number = node;
    }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    // msgboard.qbs with conference k + 1 = confs[k].
    void conferences(const std::vector<Conf> &confs) const {
        std::string all;
        for (const Conf &c : confs) {
            hostdata::ConferenceRecord rec;
            rec.set_name(c.name);
            rec.set_write_level(c.write_level);
            rec.set_write_flags(c.write_flags);
            rec.set_kind(c.kind);
            all.append(reinterpret_cast<const char *>(rec.data()), rec.size);
        }
        write_bytes(*this / "msgboard.qbs", all);
    }
    // Writes a reply file and returns its path.
    std::string reply(const std::string &name, const std::string &bytes) const {
        write_bytes(*this / name, bytes);
        return *this / name;
    }

    std::string headers() const { return read_bytes(*this / "HDRH.SYS"); }
    std::string texts() const { return read_bytes(*this / "TXTH.SYS"); }
    // Message header k (from 1) of HDRH.SYS.
    hostdata::MessageHeader header(int k) const {
        hostdata::MessageHeader h;
        const std::string all = headers();
        if (all.size() >= static_cast<std::size_t>(k + 1) * 170)
            all.copy(reinterpret_cast<char *>(h.data()), 170, k * 170);
        return h;
    }
    hostdata::BaseHeader base() const {
        hostdata::BaseHeader b;
        const std::string all = headers();
        if (all.size() >= 170)
            all.copy(reinterpret_cast<char *>(b.data()), 170, 0);
        return b;
    }
    std::size_t message_count() const {
        const std::size_t n = headers().size();
        return n < 170 ? 0 : n / 170 - 1;
    }
    // The text of message header `h` as TXTH.SYS holds it.
    std::string text_of(const hostdata::MessageHeader &h) const {
        const std::string all = texts();
        if (h.text_offset() + static_cast<uint64_t>(h.text_length()) > all.size())
            return "<out of range>";
        return all.substr(h.text_offset(), static_cast<std::size_t>(h.text_length()));
    }

  private:
    std::string path_;
};

// A text of `n` bytes that shows where each byte came from.
inline std::string pattern_text(std::size_t n, char seed) {
    std::string t(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        t[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return t;
}

} // namespace replytest
