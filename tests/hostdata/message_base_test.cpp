// ConferenceReader on real conference files: base header, block-wise header scan, the
// headers another writer appends during a scan, positioning and text reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "door/hostdata/message_base.h"
#include "host_fixture.h"
#include "platform/dos/files.h"

namespace {

using namespace hostdata_test;
using hostdata::BaseHeader;
using hostdata::ConferenceReader;
using hostdata::MessageHeader;

constexpr int conf = 7;

MessageHeader header_no(uint32_t k) {
    MessageHeader h;
    Bytes fill = pattern_bytes(170, static_cast<uint8_t>(k));
    std::copy(fill.begin(), fill.end(), h.bytes.begin());
    h.set_from_name("From " + std::to_string(k));
    h.set_id_a(static_cast<uint16_t>(k));
    return h;
}

Bytes bytes_of(const MessageHeader &h) {
    return Bytes(h.bytes.begin(), h.bytes.end());
}

class Reader : public HostDir {
  protected:
    std::string hdr() const { return hostdata::header_path(conf); }
    std::string txt() const { return hostdata::text_path(conf); }

    // A header file with `count` headers after a base header whose high_msg is `count`,
    // and `tail` bytes of a further header cut short.
    void write_headers(uint32_t count, uint32_t tail = 0) {
        BaseHeader base;
        Bytes fill = pattern_bytes(170, 200);
        std::copy(fill.begin(), fill.end(), base.bytes.begin());
        base.set_high_msg(static_cast<uint16_t>(count));
        base.set_low_msg(1);
        Bytes file(base.bytes.begin(), base.bytes.end());
        for (uint32_t k = 1; k <= count; ++k) {
            Bytes h = bytes_of(header_no(k));
            file.insert(file.end(), h.begin(), h.end());
        }
        Bytes cut = bytes_of(header_no(count + 1));
        file.insert(file.end(), cut.begin(), cut.begin() + tail);
        put(hdr(), file);
        put(txt(), pattern_bytes(1000, 3));
    }
    void open(ConferenceReader &r) {
        r.open_text(conf);
        r.open_headers(conf);
    }
};

TEST_F(Reader, ScanReadsEveryCompleteHeaderAndStopsAtAShortOne) {
    struct Case {
        uint32_t count, tail;
    };
    const uint32_t block = ConferenceReader::block_records;
    for (Case c :
         {Case{0, 0}, Case{0, 169}, Case{1, 0}, Case{2, 100}, Case{block - 2, 0},
          Case{block - 1, 0}, Case{block, 50}, Case{block + 1, 0}, Case{3 * block + 5, 1}}) {
        SCOPED_TRACE(testing::Message() << c.count << " headers, tail " << c.tail);
        write_headers(c.count, c.tail);
        ConferenceReader r;
        open(r);
        BaseHeader base;
        ASSERT_EQ(r.read_base_header(base), 0);
        EXPECT_EQ(base.high_msg(), c.count);
        MessageHeader h;
        uint32_t seen = 0, got = 0;
        while ((got = r.read_next_header(h)) == 170) {
            ++seen;
            ASSERT_EQ(h.bytes, header_no(seen).bytes) << "header " << seen;
        }
        EXPECT_EQ(seen, c.count);
        EXPECT_EQ(got, c.tail);
        EXPECT_EQ(r.read_next_header(h), c.tail); // stays at the short record

        // The same headers where the reader holds them, without a copy, passed over in
        // steps of one, of seven and of all that are held.
        for (const uint32_t step : {1u, 7u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "steps of " << step);
            ConferenceReader in_place;
            open(in_place);
            ASSERT_EQ(in_place.read_base_header(base), 0);
            seen = 0;
            uint32_t held = 0;
            for (const uint8_t *records; (records = in_place.held_headers(held)) != nullptr;) {
                ASSERT_GE(held, 1u);
                const uint32_t passed = std::min(step, held);
                for (uint32_t k = 0; k < passed; ++k) {
                    ++seen;
                    ASSERT_EQ(std::memcmp(records + 170 * k, header_no(seen).data(), 170), 0)
                        << "header " << seen;
                }
                in_place.pass_headers(passed);
            }
            EXPECT_EQ(seen, c.count);
            EXPECT_EQ(in_place.header_result(), 0); // the end, not a failure
            EXPECT_EQ(in_place.held_headers(held), nullptr);
            EXPECT_EQ(in_place.read_next_header(h), c.tail); // still at the short record
        }
    }
}

TEST_F(Reader, PositionsAtAnyMessage) {
    const uint32_t count = 3 * ConferenceReader::block_records;
    write_headers(count);
    ConferenceReader r;
    open(r);
    BaseHeader base;
    ASSERT_EQ(r.read_base_header(base), 0);
    MessageHeader h;
    // Forwards, backwards, into the block just read, and past the end.
    for (uint32_t k : {5u, 200u, 4u, count, 130u, 129u, 1u}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(r.position_at(k), 0);
        ASSERT_EQ(r.read_next_header(h), 170u);
        EXPECT_EQ(h.id_a(), k);
        if (k < count) {
            ASSERT_EQ(r.read_next_header(h), 170u);
            EXPECT_EQ(h.id_a(), k + 1);
        }
    }
    for (uint32_t k : {count + 1, 100000u, 0xFFFFFFFFu}) {
        ASSERT_EQ(r.position_at(k), 0);
        EXPECT_EQ(r.read_next_header(h), 0u) << k;
    }
    ConferenceReader closed;
    EXPECT_NE(closed.position_at(1), 0);
}

TEST_F(Reader, SeesHeadersAnotherWriterAppendsDuringTheScan) {
    write_headers(5);
    ConferenceReader r;
    open(r);
    BaseHeader base;
    ASSERT_EQ(r.read_base_header(base), 0);
    MessageHeader h;
    ASSERT_EQ(r.read_next_header(h), 170u);
    ASSERT_EQ(r.read_next_header(h), 170u);

    // Appended while the block still holds unread headers: seen after them.
    for (uint32_t k = 6; k <= 400; ++k)
        append_bytes(hdr(), bytes_of(header_no(k)));
    for (uint32_t k = 3; k <= 400; ++k) {
        ASSERT_EQ(r.read_next_header(h), 170u) << k;
        ASSERT_EQ(h.id_a(), k);
    }
    EXPECT_EQ(r.read_next_header(h), 0u);

    // A header being written is no message until it is complete, then it is one.
    Bytes next = bytes_of(header_no(401));
    append_bytes(hdr(), Bytes(next.begin(), next.begin() + 100));
    EXPECT_EQ(r.read_next_header(h), 100u);
    append_bytes(hdr(), Bytes(next.begin() + 100, next.end()));
    append_bytes(hdr(), bytes_of(header_no(402)));
    ASSERT_EQ(r.read_next_header(h), 170u);
    EXPECT_EQ(h.bytes, header_no(401).bytes);
    ASSERT_EQ(r.read_next_header(h), 170u);
    EXPECT_EQ(h.bytes, header_no(402).bytes);
    EXPECT_EQ(r.read_next_header(h), 0u);
}

// Counts the read system calls behind the file layer.
int g_reads = 0;
long counting_read(int fd, void *buffer, std::size_t count) {
    ++g_reads;
    return dos::real_system_calls().read(fd, buffer, count);
}
long counting_pread(int fd, void *buffer, std::size_t count, int64_t offset) {
    ++g_reads;
    return dos::real_system_calls().pread(fd, buffer, count, offset);
}

TEST_F(Reader, ReadsHeadersInBlocksNotOneCallEach) {
    const uint32_t count = 2000;
    write_headers(count);
    ConferenceReader r;
    open(r);
    dos::SystemCalls calls = dos::real_system_calls();
    calls.read = counting_read;
    calls.pread = counting_pread;
    g_reads = 0;
    dos::set_system_calls(&calls);
    BaseHeader base;
    r.read_base_header(base);
    MessageHeader h;
    uint32_t seen = 0;
    while (r.read_next_header(h) == 170)
        ++seen;
    dos::set_system_calls(nullptr);
    EXPECT_EQ(seen, count);
    // One call per block, plus the calls that find the end.
    EXPECT_GE(g_reads, static_cast<int>(count / ConferenceReader::block_records));
    EXPECT_LE(g_reads, static_cast<int>(count / ConferenceReader::block_records) + 6);
}

TEST_F(Reader, ReadsTextsWithinTheBuffer) {
    write_headers(1);
    Bytes text = pattern_bytes(30000, 11);
    put(txt(), text);
    ConferenceReader r;
    open(r);
    struct Case {
        uint32_t offset, length, expect;
    };
    for (Case c : {Case{0, 10, 10}, Case{29990, 10, 10}, Case{29995, 10, 5}, Case{30000, 10, 0},
                   Case{1u << 31, 10, 0}, Case{0, 0, 0}, Case{5, 19999, 19999},
                   Case{0, 30000, 20000}, Case{100, 65535, 20000}}) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        // Exactly the buffer's size, so a read past it is caught.
        std::vector<uint8_t> buffer(hostdata::text_buffer_size);
        uint32_t got = r.read_text(c.offset, c.length, buffer.data());
        ASSERT_EQ(got, c.expect);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got,
                               text.begin() + std::min<uint32_t>(c.offset, 30000)));
    }
}

TEST_F(Reader, MissingFilesEndTheCall) {
    ConferenceReader r;
    EXPECT_THROW(r.open_headers(99), ExitCalled);
    EXPECT_THROW(r.open_text(99), ExitCalled);
}

} // namespace
