// Fuzz target: arbitrary bytes from the caller's telnet client through the codec.
//
// Input: one mode byte (bit 0: the codec in transparent mode; bit 1: the door's opening
// offer sent first; bits 2-7: where the stream is cut, as a seed), then the wire bytes.
// The stream is decoded whole and again cut into pieces; the two must give the same data
// and answers, no more data bytes than were received, and answers that are whole telnet
// commands (IAC verb option, or the AYT answer). Data encoded back and decoded by a second
// codec must come out unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/async/telnet.h"

namespace {

using async::TelnetCodec;
using Bytes = std::vector<uint8_t>;

#define check(ok)                                                                                  \
    do {                                                                                           \
        if (!(ok)) {                                                                               \
            std::fprintf(stderr, "fuzz_telnet_codec: line %d: %s\n", __LINE__, #ok);               \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (0)

TelnetCodec make(TelnetCodec::Mode mode, bool offered) {
    TelnetCodec c(mode);
    if (offered) {
        Bytes wire;
        c.open_offer(wire);
    }
    return c;
}

// Every answer is IAC WILL/WONT/DO/DONT option, or the AYT answer in line mode.
bool whole_answers(const Bytes &r, TelnetCodec::Mode mode) {
    static const char yes[] = "\r\n[Yes]\r\n";
    const std::size_t yes_len = sizeof yes - 1;
    for (std::size_t i = 0; i < r.size();) {
        if (r[i] == async::telnet::iac && i + 2 < r.size() && r[i + 1] >= async::telnet::cmd_will &&
            r[i + 1] <= async::telnet::cmd_dont) {
            i += 3;
        } else if (mode == TelnetCodec::Mode::line && r.size() - i >= yes_len &&
                   std::memcmp(r.data() + i, yes, yes_len) == 0) {
            i += yes_len;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    const TelnetCodec::Mode mode =
        (flags & 1) ? TelnetCodec::Mode::transparent : TelnetCodec::Mode::line;
    const bool offered = (flags & 2) != 0;
    ++data;
    --size;

    Bytes whole_data, whole_replies;
    TelnetCodec whole = make(mode, offered);
    whole.decode(data, size, whole_data, whole_replies);
    check(whole_data.size() <= size);
    check(whole_answers(whole_replies, mode));

    // The same stream in pieces of 1 to 64 bytes, lengths from a small generator.
    Bytes cut_data, cut_replies;
    TelnetCodec cut = make(mode, offered);
    uint32_t seed = 0x9E3779B9u ^ (flags >> 2);
    for (std::size_t at = 0; at < size;) {
        seed = seed * 1664525u + 1013904223u;
        const std::size_t n = std::min<std::size_t>(size - at, 1 + (seed >> 26));
        cut.decode(data + at, n, cut_data, cut_replies);
        at += n;
    }
    check(cut_data == whole_data);
    check(cut_replies == whole_replies);
    for (int option = 0; option < 256; ++option) {
        check(cut.we_do(static_cast<uint8_t>(option)) == whole.we_do(static_cast<uint8_t>(option)));
        check(cut.caller_does(static_cast<uint8_t>(option)) ==
              whole.caller_does(static_cast<uint8_t>(option)));
    }

    // The input as data from the door: encoded, then decoded by a caller's codec in
    // transparent mode that agreed to binary as the door did, it arrives unchanged.
    Bytes wire;
    TelnetCodec sender = make(TelnetCodec::Mode::transparent, false);
    TelnetCodec receiver = make(TelnetCodec::Mode::transparent, false);
    const uint8_t will_binary[] = {async::telnet::iac, async::telnet::cmd_will,
                                   async::telnet::opt_binary};
    const uint8_t do_binary[] = {async::telnet::iac, async::telnet::cmd_do,
                                 async::telnet::opt_binary};
    Bytes ignored_data, ignored_replies;
    sender.decode(do_binary, sizeof do_binary, ignored_data, ignored_replies);
    receiver.decode(will_binary, sizeof will_binary, ignored_data, ignored_replies);
    sender.encode(data, size, wire);
    check(wire.size() <= 2 * size + 1);
    Bytes back;
    receiver.decode(wire.data(), wire.size(), back, ignored_replies);
    check(back == Bytes(data, data + size));
    return 0;
}
