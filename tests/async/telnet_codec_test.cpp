// The telnet codec as a state machine: negotiation answers, what reaches the door as data,
// escaping, and decoding that does not depend on where a read happened to end.
#include "platform/async/telnet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using async::TelnetCodec;
using namespace async::telnet;

namespace {

using Bytes = std::vector<uint8_t>;

// Built from iterators, so NUL bytes inside the string are kept, and a char holding 0xFF becomes
// the byte 255 whether char is signed or not.
Bytes b(const std::string &s) {
    return Bytes(s.begin(), s.end());
}
std::string s(const Bytes &v) {
    return std::string(v.begin(), v.end());
}

// The builders return const, so "x" + sb(...) copies and appends: inserting at the
// front of a temporary is what GCC 12 at -O3 misreports as an overlapping copy (-Wrestrict).
const std::string cmd(uint8_t verb, uint8_t option) {
    return std::string{static_cast<char>(iac), static_cast<char>(verb), static_cast<char>(option)};
}
// A one-byte string rather than a char, so that IAC can start or join any concatenation in the
// tables below.
const std::string IAC(1, static_cast<char>(iac));
const std::string c(uint8_t byte) {
    return std::string(1, static_cast<char>(byte));
}
// Nothing is escaped here: params go in as given, so a 255 among them must already be doubled by
// whoever builds them, or the decoder would read it as the start of a command.
const std::string sb(uint8_t option, const std::string &params) {
    return IAC + c(cmd_sb) + c(option) + params + IAC + c(cmd_se);
}

// Expected and actual bytes both go through this before a comparison, so that a failure prints
// control bytes and NULs as readable text.
std::string show(const std::string &bytes) {
    std::string out;
    // The unsigned type matters: a signed char of 0xFF would widen to -1 and print as FFFFFFFF
    // instead of FF, besides falling below 32 by accident.
    for (unsigned char ch : bytes) {
        // An escape such as \xFF takes four characters and the terminating NUL, five of the eight
        // bytes.
        char buf[8];
        if (ch >= 32 && ch < 127)
            out += static_cast<char>(ch);
        else {
            std::snprintf(buf, sizeof buf, "\\x%02X", ch);
            out += buf;
        }
    }
    return out;
}

// The two outputs of one decode run, kept apart: data goes to the door, replies go back to the
// caller over the wire.
struct Decoded {
    std::string data, replies;
};

// A codec as the door has it after sending its opening offer (or a fresh one).
TelnetCodec make_codec(TelnetCodec::Mode mode, bool offered) {
    TelnetCodec codec(mode);
    if (offered) {
        // The offer's bytes are dropped. The call is made for the state it leaves in the codec,
        // which now knows what it asked for and can tell a caller's acknowledgement from a new
        // request.
        Bytes wire;
        codec.open_offer(wire);
    }
    return codec;
}

// Feeds one stream to the codec as cuts.size() + 1 reads. The cuts are offsets into the input in
// ascending order; one below the previous cut would make end - at wrap round. With "abcd" and cuts
// {1, 3} the reads are "a", "bc" and "d". The codec is taken by value, so the test's own codec
// stays in its starting state.
Decoded decode_in_pieces(TelnetCodec codec, const std::string &in,
                         const std::vector<std::size_t> &cuts) {
    Decoded out;
    // The same two buffers serve all the reads, so decode has to append to them; if it overwrote
    // them, only the last read's output would be left to compare.
    Bytes data, replies;
    std::size_t at = 0;
    auto feed = [&](std::size_t end) {
        // Two equal cuts give an empty piece here, which exercises a decode call of zero bytes.
        Bytes piece = b(in.substr(at, end - at));
        codec.decode(piece.data(), piece.size(), data, replies);
        at = end;
    };
    for (std::size_t cut : cuts)
        feed(cut);
    // The rest after the last cut. With no cuts this is the only call, and the stream is decoded
    // in one read.
    feed(in.size());
    out.data = s(data);
    out.replies = s(replies);
    return out;
}

} // namespace

TEST(TelnetCodec, OpeningOfferIsEchoSuppressGoAheadAndBinaryBothWays) {
    TelnetCodec codec;
    Bytes wire;
    codec.open_offer(wire);
    // The whole string is compared, so the order of the five commands is fixed as well as their
    // presence.
    EXPECT_EQ(show(s(wire)),
              show(cmd(cmd_will, opt_echo) + cmd(cmd_will, opt_sga) + cmd(cmd_do, opt_sga) +
                   cmd(cmd_will, opt_binary) + cmd(cmd_do, opt_binary)));
    // Until the caller answers nothing is in effect, and a second offer repeats nothing.
    EXPECT_FALSE(codec.we_do(opt_binary));
    EXPECT_FALSE(codec.caller_does(opt_binary));
    Bytes again;
    codec.open_offer(again);
    EXPECT_TRUE(again.empty());
}

TEST(TelnetCodec, NegotiationAnswers) {
    // With offered set, the codec has already sent its opening offer, which changes the right
    // answer: DO echo is then an acknowledgement and gets no reply, while without the offer it is
    // a request and gets WILL echo.
    struct Case {
        const char *what;
        bool offered;
        std::string in;
        std::string replies;
    };
    const Case cases[] = {
        // Acknowledgements of the offer are never answered.
        {"offer accepted", true,
         cmd(cmd_do, opt_echo) + cmd(cmd_do, opt_sga) + cmd(cmd_will, opt_sga) +
             cmd(cmd_do, opt_binary) + cmd(cmd_will, opt_binary),
         ""},
        {"offer refused", true,
         cmd(cmd_dont, opt_echo) + cmd(cmd_wont, opt_binary) + cmd(cmd_dont, opt_binary), ""},
        {"offer accepted twice", true, cmd(cmd_do, opt_echo) + cmd(cmd_do, opt_echo), ""},
        // Requests from a caller the door has not asked.
        {"caller asks door to echo", false, cmd(cmd_do, opt_echo), cmd(cmd_will, opt_echo)},
        {"caller offers binary", false, cmd(cmd_will, opt_binary), cmd(cmd_do, opt_binary)},
        {"caller offers sga", false, cmd(cmd_will, opt_sga), cmd(cmd_do, opt_sga)},
        {"caller offers to echo", true, cmd(cmd_will, opt_echo), cmd(cmd_dont, opt_echo)},
        {"caller offers window size", true, cmd(cmd_will, opt_naws), cmd(cmd_dont, opt_naws)},
        {"caller offers terminal type", true, cmd(cmd_will, opt_ttype), cmd(cmd_dont, opt_ttype)},
        {"caller asks door for terminal type", true, cmd(cmd_do, opt_ttype),
         cmd(cmd_wont, opt_ttype)},
        {"unknown option 34 both ways", true, cmd(cmd_do, 34) + cmd(cmd_will, 34),
         cmd(cmd_wont, 34) + cmd(cmd_dont, 34)},
        {"option 255", true, cmd(cmd_do, 255), cmd(cmd_wont, 255)},
        // Switching off what was on is acknowledged once; what is already off is not.
        {"echo on then off", true, cmd(cmd_do, opt_echo) + cmd(cmd_dont, opt_echo),
         cmd(cmd_wont, opt_echo)},
        {"binary on then off then off", true,
         cmd(cmd_will, opt_binary) + cmd(cmd_wont, opt_binary) + cmd(cmd_wont, opt_binary),
         cmd(cmd_dont, opt_binary)},
        {"refusals of what is off", false, cmd(cmd_wont, opt_naws) + cmd(cmd_dont, opt_echo), ""},
        {"off then asked again", true,
         cmd(cmd_do, opt_echo) + cmd(cmd_dont, opt_echo) + cmd(cmd_do, opt_echo),
         cmd(cmd_wont, opt_echo) + cmd(cmd_will, opt_echo)},
    };
    for (const auto &k : cases) {
        // A new codec for each row, so the options one row switches on cannot change the answers
        // expected in the next.
        Decoded d = decode_in_pieces(make_codec(TelnetCodec::Mode::line, k.offered), k.in, {});
        EXPECT_EQ(show(d.replies), show(k.replies)) << k.what;
        // Negotiation bytes must be consumed completely; a leftover option byte would reach the
        // door as a key.
        EXPECT_EQ(d.data, "") << k.what;
    }
}

TEST(TelnetCodec, OptionStateFollowsTheAnswers) {
    TelnetCodec codec = make_codec(TelnetCodec::Mode::line, true);
    Bytes data, replies;
    // The two directions of binary are answered differently on purpose: DO turns on the door's
    // side while WONT leaves the caller's side off, so a codec holding one flag per option would
    // fail. The window size is an offer the door refuses, so it must stay off too.
    Bytes in = b(cmd(cmd_do, opt_binary) + cmd(cmd_wont, opt_binary) + cmd(cmd_do, opt_echo) +
                 cmd(cmd_will, opt_naws));
    codec.decode(in.data(), in.size(), data, replies);
    EXPECT_TRUE(codec.we_do(opt_binary));
    EXPECT_FALSE(codec.caller_does(opt_binary));
    EXPECT_TRUE(codec.we_do(opt_echo));
    EXPECT_FALSE(codec.caller_does(opt_naws));
}

// Two door codecs talking to each other must fall silent: nothing is answered for ever.
TEST(TelnetCodec, NegotiationBetweenTwoDoorsEnds) {
    TelnetCodec a, z;
    Bytes to_z, to_a;
    // Both offers are written before either side decodes, so they cross on the wire, and each side
    // sees the other's WILL or DO where it expects an answer to its own.
    a.open_offer(to_z);
    z.open_offer(to_a);
    int rounds = 0;
    // The bound turns an endless exchange into a failed test instead of a hang. By the answers
    // tested above, the first round leaves only a DONT echo each way, the second answers nothing,
    // and the loop ends after two.
    while ((!to_z.empty() || !to_a.empty()) && rounds < 10) {
        Bytes data, next_z, next_a;
        // What z answers is addressed to a, hence next_a, and the other way round below. The new
        // buffers replace the old ones only after both sides have decoded, so a reply is never
        // read in the round that produced it.
        z.decode(to_z.data(), to_z.size(), data, next_a);
        a.decode(to_a.data(), to_a.size(), data, next_z);
        EXPECT_TRUE(data.empty());
        to_z = next_z;
        to_a = next_a;
        ++rounds;
    }
    EXPECT_LT(rounds, 10);
    for (uint8_t o : {opt_binary, opt_sga}) {
        EXPECT_TRUE(a.we_do(o) && a.caller_does(o) && z.we_do(o) && z.caller_does(o));
    }
    EXPECT_FALSE(a.we_do(opt_echo) || z.we_do(opt_echo)); // each refuses the other's echo
}

TEST(TelnetCodec, DataDecoding) {
    using M = TelnetCodec::Mode;
    // The field caller_binary says whether the caller's direction is switched to binary before the
    // input is decoded; the relay rows show that this decides whether the NUL of a CR NUL is kept.
    struct Case {
        const char *what;
        M mode;
        bool caller_binary;
        std::string in;
        std::string data;
        std::string replies;
    };
    // The length is given because the text starts with a NUL, which would otherwise end it.
    // Unescaped, the parameters are 00 FF 00 19, a window of 255 columns by 25 rows; the width's
    // low byte is the one that has to be doubled.
    const std::string naws_255 = sb(opt_naws, std::string("\x00\xFF\xFF\x00\x19", 5));
    // Some literals are split in two because a hex escape takes in as many hex digits as follow:
    // "\xFF" directly followed by b would be read as one oversized escape, and "\x00" followed by
    // ANSI would swallow the A.
    const Case cases[] = {
        {"plain text", M::line, true, "hello", "hello", ""},
        {"IAC IAC", M::line, true, "a" + IAC + IAC + "b",
         "a\xFF"
         "b",
         ""},
        {"commands vanish", M::line, true,
         "a" + IAC + c(cmd_nop) + IAC + c(cmd_ga) + IAC + c(cmd_dm) + IAC + c(cmd_brk) + IAC +
             c(cmd_ip) + IAC + c(cmd_ao) + IAC + c(cmd_ec) + IAC + c(cmd_el) + IAC + c(cmd_se) +
             "b",
         "ab", ""},
        {"IAC then no command byte", M::line, true, "a" + IAC + "xb", "ab", ""},
        {"window size", M::line, true, "1" + sb(opt_naws, std::string("\x00\x50\x00\x18", 4)) + "2",
         "12", ""},
        {"window size with 255 escaped", M::line, true, "1" + naws_255 + "2", "12", ""},
        {"terminal type", M::line, true,
         "x" +
             sb(opt_ttype, std::string("\x00"
                                       "ANSI",
                                       5)) +
             "y",
         "xy", ""},
        {"option byte 255 in SB", M::line, true, "<" + sb(255, "ab") + ">", "<>", ""},
        {"lost SE ends the SB at the next command", M::line, true,
         "<" + IAC + c(cmd_sb) + c(opt_naws) + "\x01\x02" + cmd(cmd_will, opt_naws) + ">", "<>",
         cmd(cmd_dont, opt_naws)},
        {"negotiation between keys", M::line, true, "a" + cmd(cmd_do, opt_ttype) + "b", "ab",
         cmd(cmd_wont, opt_ttype)},
        {"AYT answered in line mode", M::line, true, IAC + c(cmd_ayt), "", "\r\n[Yes]\r\n"},
        {"AYT silent in transparent mode", M::transparent, true, IAC + c(cmd_ayt), "", ""},
        // The caller's Enter, however it is sent, is one CR at the door.
        {"CR NUL", M::line, true, std::string("a\r\0b", 4), "a\rb", ""},
        {"CR LF", M::line, true, "a\r\nb", "a\rb", ""},
        {"lone CR", M::line, true, "a\rb", "a\rb", ""},
        {"CR CR LF", M::line, true, "\r\r\n", "\r\r", ""},
        {"lone LF", M::line, true, "a\nb", "a\nb", ""},
        {"CR, command, LF", M::line, true, "\r" + IAC + c(cmd_nop) + "\n", "\r", ""},
        {"CR IAC IAC", M::line, true, "\r" + IAC + IAC, "\r\xFF", ""},
        // A relay passes the child's CR bytes unchanged.
        {"relay CR LF", M::transparent, true, "a\r\nb", "a\r\nb", ""},
        {"relay CR NUL from a binary caller", M::transparent, true, std::string("\r\0", 2),
         std::string("\r\0", 2), ""},
        {"relay CR NUL from a caller not binary", M::transparent, false, std::string("\r\0\r\n", 4),
         "\r\r\n", ""},
        {"relay data with IAC IAC", M::transparent, true, IAC + IAC + IAC + IAC, "\xFF\xFF", ""},
    };
    for (const auto &k : cases) {
        TelnetCodec codec = make_codec(k.mode, true);
        if (k.caller_binary) {
            // This answers the DO binary of the opening offer. Its output goes to buffers local to
            // the block, so the replies checked below come from the row's input alone.
            Bytes in = b(cmd(cmd_will, opt_binary)), data, replies;
            codec.decode(in.data(), in.size(), data, replies);
            ASSERT_TRUE(codec.caller_does(opt_binary));
        }
        // The copy handed over carries the mode and the option state set up above.
        Decoded d = decode_in_pieces(codec, k.in, {});
        EXPECT_EQ(show(d.data), show(k.data)) << k.what;
        EXPECT_EQ(show(d.replies), show(k.replies)) << k.what;
    }
}

// A subnegotiation is swallowed up to the limit; past it the IAC SE counts as lost and the
// bytes from there on are the caller's input, however the reads split them.
TEST(TelnetCodec, OverlongSubnegotiationEndsAndInputGoesOn) {
    const std::size_t max = TelnetCodec::max_subnegotiation_bytes;
    const std::string open_ttype = IAC + c(cmd_sb) + c(opt_ttype);
    // Needs an even limit: with an odd one the last 255 would pair with the IAC that closes the
    // subnegotiation.
    const std::string escaped(max, static_cast<char>(iac)); // max / 2 escaped 255s
    struct Case {
        const char *what;
        std::string in, data;
    };
    // The limit counts the parameter bytes after the option byte, as they stand on the wire. In
    // the third row max of the max + 3 q's are swallowed, the other three are data, and the IAC SE
    // that follows is dropped as a command with no subnegotiation to end, which leaves "<qqq>".
    const Case cases[] = {
        {"longest one swallowed whole", "<" + sb(99, std::string(max, 'q')) + ">", "<>"},
        {"escaped 255s count as two bytes", "<" + sb(99, escaped) + ">", "<>"},
        {"longer: its tail is input, its SE a stray command",
         "<" + sb(99, std::string(max + 3, 'q')) + ">", "<qqq>"},
        {"never ended: the keys after the limit arrive",
         open_ttype + std::string(max, '\0') + "q\r", "q\r"},
        {"never ended, an escaped 255 past the limit",
         open_ttype + std::string(max, 'x') + IAC + IAC + "k",
         "\xFF"
         "k"},
        {"never ended, a negotiation among the keys",
         open_ttype + std::string(max, 'x') + "D" + cmd(cmd_do, opt_naws) + "Y", "DY"},
    };
    for (const auto &k : cases) {
        std::vector<std::size_t> every;
        // Cutting at 1 up to size - 1 makes every read a single byte: four bytes give the cuts 1,
        // 2, 3 and so four reads.
        for (std::size_t i = 1; i < k.in.size(); ++i)
            every.push_back(i);
        // The bytewise run shows that the count towards the limit is kept in the codec from one
        // decode call to the next and does not start again with each read.
        for (bool bytewise : {false, true}) {
            Decoded d = decode_in_pieces(make_codec(TelnetCodec::Mode::line, true), k.in,
                                         bytewise ? every : std::vector<std::size_t>{});
            EXPECT_EQ(show(d.data), show(k.data)) << k.what << (bytewise ? ", bytewise" : "");
        }
    }
    // A second subnegotiation has the whole limit again.
    TelnetCodec codec = make_codec(TelnetCodec::Mode::line, true);
    // If the count were carried over from the first subnegotiation, the second would pass the
    // limit early and its b's would show up in the data ahead of the k.
    Decoded d = decode_in_pieces(
        codec, sb(99, std::string(max, 'a')) + sb(99, std::string(max, 'b')) + "k", {});
    EXPECT_EQ(show(d.data), "k");
}

// However the reads split a stream, the door gets the same data and sends the same answers.
TEST(TelnetCodec, SplitsAtEveryBoundaryDecodeTheSame) {
    using M = TelnetCodec::Mode;
    const std::string streams[] = {
        // what a common client sends at connect, keys among it
        cmd(cmd_do, opt_echo) + cmd(cmd_do, opt_sga) + cmd(cmd_will, opt_naws) +
            sb(opt_naws, std::string("\x00\x50\x00\x18", 4)) + cmd(cmd_will, opt_ttype) + "D\r" +
            std::string(1, '\0') + "Y\r\n" + IAC + IAC + "q",
        // subnegotiation parameters with escaped 255s, a lost SE, AYT
        "<" + sb(opt_naws, std::string("\xFF\xFF\x01\xFF\xFF\x02", 6)) + ">" + IAC + c(cmd_sb) +
            c(opt_ttype) + "xx" + cmd(cmd_will, opt_binary) + "\r" + IAC + c(cmd_ayt) + "\n" + IAC +
            c(cmd_nop) + "\r\r" + std::string(1, '\0'),
    };
    for (M mode : {M::line, M::transparent}) {
        for (const auto &stream : streams) {
            // The decode in one read is the reference; this test checks only that the splits agree
            // with it, not that it is right, which the tables above do.
            const Decoded whole = decode_in_pieces(make_codec(mode, true), stream, {});
            // Guards against a comparison of empty with empty, which would pass whatever the
            // splits did.
            ASSERT_FALSE(whole.data.empty());
            std::vector<std::size_t> every;
            for (std::size_t i = 1; i < stream.size(); ++i)
                every.push_back(i);
            Decoded bytewise = decode_in_pieces(make_codec(mode, true), stream, every);
            EXPECT_EQ(show(bytewise.data), show(whole.data));
            EXPECT_EQ(show(bytewise.replies), show(whole.replies));
            for (std::size_t i = 1; i < stream.size(); ++i) {
                // Starting j at i covers single cuts too, with an empty read in the middle. The
                // work grows with the square of the length: a stream of 10 bytes has 9 places to
                // cut and 45 pairs.
                for (std::size_t j = i; j < stream.size(); ++j) {
                    Decoded d = decode_in_pieces(make_codec(mode, true), stream, {i, j});
                    ASSERT_EQ(show(d.data), show(whole.data)) << "cuts " << i << ", " << j;
                    ASSERT_EQ(show(d.replies), show(whole.replies)) << "cuts " << i << ", " << j;
                }
            }
        }
    }
}

// Each input is one encode call; the door hands its output over a byte at a time, so a CR
// LF pair split between two calls must still go as CR LF.
TEST(TelnetCodec, EncodingDoublesIacAndAddsNulToBareCrOutsideBinary) {
    // Each string in calls is passed to encode separately, and wire is what all the calls together
    // must produce.
    struct Case {
        const char *what;
        bool binary;
        std::vector<std::string> calls;
        std::string wire;
    };
    // Outside binary the NUL after a CR depends on the next byte, which may only come with the
    // next call. After "\r" alone the codec cannot add it yet: a "\n" next must give CR LF, while
    // an "x" next must give CR NUL x. The codec therefore has to remember the pending CR between
    // calls.
    const Case cases[] = {
        {"IAC doubled",
         true,
         {"a\xFF"
          "b\xFF\xFF"},
         "a\xFF\xFF"
         "b\xFF\xFF\xFF\xFF"},
        {"CR raw in binary", true, {"a\rb\r", "c"}, "a\rb\rc"},
        {"CR LF kept outside binary", false, {"a\r\nb"}, "a\r\nb"},
        {"bare CR outside binary", false, {"a\rb\r", "c"}, std::string("a\r\0b\r\0c", 7)},
        {"CR LF a byte at a time", false, {"a", "\r", "\n", "b"}, "a\r\nb"},
        {"bare CR a byte at a time", false, {"\r", "\r", "x"}, std::string("\r\0\r\0x", 5)},
        {"IAC doubled outside binary", false, {"\xFF"}, "\xFF\xFF"},
    };
    for (const auto &k : cases) {
        TelnetCodec codec = make_codec(TelnetCodec::Mode::line, true);
        // Encoding depends on the door's own direction, so it is the caller's DO that switches it,
        // not the WILL used for the decoding rows.
        if (k.binary) {
            Bytes in = b(cmd(cmd_do, opt_binary)), data, replies;
            codec.decode(in.data(), in.size(), data, replies);
            ASSERT_TRUE(codec.we_do(opt_binary));
        }
        // Shared by all the calls of a row, since encode appends.
        Bytes wire;
        for (const std::string &call : k.calls) {
            Bytes in = b(call);
            codec.encode(in.data(), in.size(), wire);
        }
        EXPECT_EQ(show(s(wire)), show(k.wire)) << k.what;
    }
}

// Every byte value survives encoding by one side and decoding by a relay on the other,
// whether binary was agreed or not.
TEST(TelnetCodec, EveryByteValueRoundTrips) {
    // A fixed seed, so the payload is the same on every run and a failure can be repeated.
    std::mt19937 rng(7);
    std::string payload;
    for (int i = 0; i < 256; ++i)
        payload += static_cast<char>(i);
    for (int i = 0; i < 4096; ++i)
        payload += static_cast<char>(rng() & 0xFF);
    // Ends with the awkward cases in a row: a CR followed by a CR, a CR LF pair, and a final CR
    // with no byte after it to settle whether it is bare.
    payload += "\r\r\n\r";
    for (bool binary : {true, false}) {
        // The receiver must be transparent: in line mode it would turn CR LF into a lone CR and
        // the payload could not come back unchanged.
        TelnetCodec sender, receiver(TelnetCodec::Mode::transparent);
        Bytes data, replies;
        // Both ends have to be switched together. A binary sender adds no NUL after a CR, so a
        // receiver still outside binary would take a NUL that belongs to the payload for padding
        // and drop it.
        if (binary) {
            Bytes to_sender = b(cmd(cmd_do, opt_binary)),
                  to_receiver = b(cmd(cmd_will, opt_binary));
            sender.decode(to_sender.data(), to_sender.size(), data, replies);
            receiver.decode(to_receiver.data(), to_receiver.size(), data, replies);
        }
        Bytes in = b(payload), wire;
        sender.encode(in.data(), in.size(), wire);
        // Empties the buffer that the negotiation above also wrote to, so that only the decoded
        // payload is compared.
        data.clear();
        receiver.decode(wire.data(), wire.size(), data, replies);
        EXPECT_EQ(s(data), payload) << (binary ? "binary" : "not binary");
    }
}

// Random streams of telnet-ish tokens: cut anywhere they decode as in one piece, and never
// yield more data than was received.
TEST(TelnetCodec, RandomStreamsDecodeTheSameHoweverCut) {
    // The verbs and options come without their IAC, so complete commands, broken ones and plain
    // data all arise from the order in which the tokens are drawn.
    const std::string tokens[] = {IAC,
                                  c(cmd_sb),
                                  c(cmd_se),
                                  c(cmd_will),
                                  c(cmd_wont),
                                  c(cmd_do),
                                  c(cmd_dont),
                                  c(cmd_ayt),
                                  c(opt_naws),
                                  c(opt_binary),
                                  "\r",
                                  "\n",
                                  std::string(1, '\0'),
                                  "a",
                                  "Z"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        // Between 1 and 60 tokens, so the stream is never empty.
        const int count = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < count; ++i)
            stream += tokens[rng() % std::size(tokens)];
        for (auto mode : {TelnetCodec::Mode::line, TelnetCodec::Mode::transparent}) {
            const Decoded whole = decode_in_pieces(make_codec(mode, true), stream, {});
            ASSERT_LE(whole.data.size(), stream.size());
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < stream.size(); ++i)
                if (rng() % 3 == 0)
                    cuts.push_back(i);
            const Decoded cut = decode_in_pieces(make_codec(mode, true), stream, cuts);
            // Prints the stream on failure, so that the case can be copied into one of the tables
            // above.
            ASSERT_EQ(show(cut.data), show(whole.data)) << show(stream);
            ASSERT_EQ(show(cut.replies), show(whole.replies)) << show(stream);
        }
    }
}
