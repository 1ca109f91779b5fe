// HoldingWriter on real holding files: creation, counts, offsets, pieces, the repair at
// open, and a door process killed at chosen points of an import.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "door/hostdata/message_base.h"
#include "host_fixture.h"
#include "platform/dos/files.h"

namespace {

using namespace hostdata_test;
using hostdata::BaseHeader;
using hostdata::HoldingWriter;
using hostdata::MessageHeader;

// The header the reply import would build for message `id` with a text of `length`.
MessageHeader reply_header(uint16_t id, int32_t length, uint32_t text_offset) {
    MessageHeader h;
    h.set_from_name("Sender " + std::to_string(id));
    h.set_to_name("All");
    h.set_subject("Subject " + std::to_string(id));
    h.set_conference(3);
    h.set_text_offset(text_offset);
    h.set_text_length(length);
    h.set_id_a(id);
    h.set_id_b(static_cast<uint16_t>(id * 2));
    h.set_id_c(static_cast<uint16_t>(id * 3));
    return h;
}

Bytes text_of(uint16_t id, uint32_t length) {
    return pattern_bytes(length, static_cast<uint8_t>(id));
}

// Appends message `id` as the reply import does: the text offset first, then the message.
int append_message(HoldingWriter &w, uint16_t id, uint32_t length) {
    MessageHeader h = reply_header(id, static_cast<int32_t>(length), w.next_text_offset());
    Bytes text = text_of(id, length);
    return w.append(h, text.data());
}

struct Holding {
    BaseHeader base;
    std::vector<MessageHeader> records; // records[0] is message 1
    std::size_t tail = 0;               // bytes of a trailing partial record
    std::size_t header_bytes = 0;
    Bytes text;
};

class Holdings : public HostDir {
  protected:
    std::string hdrh() const { return hostdata::holding_header_path(); }
    std::string txth() const { return hostdata::holding_text_path(); }

    Holding read_holding() const {
        Holding h;
        Bytes hdr = get(hdrh());
        h.header_bytes = hdr.size();
        std::copy(hdr.begin(), hdr.begin() + std::min<std::size_t>(170, hdr.size()),
                  h.base.bytes.begin());
        std::size_t at = 170;
        for (; at + 170 <= hdr.size(); at += 170) {
            MessageHeader m;
            std::copy(hdr.begin() + at, hdr.begin() + at + 170, m.bytes.begin());
            h.records.push_back(m);
        }
        h.tail = hdr.size() > at ? hdr.size() - at : 0;
        h.text = get(txth());
        return h;
    }

    // Every counted message has its whole text, as it was appended; high_msg counts the
    // records, or lags one behind them.
    static void expect_consistent(const Holding &h, bool allow_lag) {
        const std::size_t high = h.base.high_msg();
        EXPECT_TRUE(high == h.records.size() || (allow_lag && high + 1 == h.records.size()))
            << "high_msg " << high << ", records " << h.records.size();
        for (std::size_t k = 0; k < h.records.size(); ++k) {
            SCOPED_TRACE(testing::Message() << "message " << k + 1);
            const MessageHeader &m = h.records[k];
            ASSERT_GE(m.text_length(), 0);
            ASSERT_LE(m.text_offset() + static_cast<uint64_t>(m.text_length()), h.text.size());
            Bytes expect = text_of(m.id_a(), static_cast<uint32_t>(m.text_length()));
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), h.text.begin() + m.text_offset()));
        }
    }

    // Holding files as another import left them: `records` messages of 40 text bytes,
    // the given base counts and `tail` bytes of a header cut short.
    void write_holding(uint32_t records, uint16_t high, int16_t low, std::size_t tail = 0,
                       std::size_t text_bytes_missing = 0) {
        BaseHeader base;
        Bytes host = pattern_bytes(170, 77); // host fields the door must carry
        std::copy(host.begin(), host.end(), base.bytes.begin());
        base.set_high_msg(high);
        base.set_low_msg(low);
        Bytes hdr(base.bytes.begin(), base.bytes.end());
        Bytes txt;
        for (uint32_t k = 1; k <= records; ++k) {
            MessageHeader m =
                reply_header(static_cast<uint16_t>(k), 40, static_cast<uint32_t>(txt.size()));
            hdr.insert(hdr.end(), m.bytes.begin(), m.bytes.end());
            Bytes t = text_of(static_cast<uint16_t>(k), 40);
            txt.insert(txt.end(), t.begin(), t.end());
        }
        Bytes cut = pattern_bytes(tail, 5);
        hdr.insert(hdr.end(), cut.begin(), cut.end());
        txt.resize(txt.size() - text_bytes_missing);
        put(hdrh(), hdr);
        put(txth(), txt);
    }
};

TEST_F(Holdings, FirstMessageCreatesBothFiles) {
    HoldingWriter w;
    w.open();
    ASSERT_TRUE(w.is_open());
    EXPECT_EQ(get(hdrh()), Bytes(170, 0));
    EXPECT_EQ(get(txth()), Bytes{});
    EXPECT_EQ(w.next_text_offset(), 0u);

    MessageHeader h = reply_header(1, 10, 0);
    Bytes text = text_of(1, 10);
    ASSERT_EQ(w.append(h, text.data()), 0);
    EXPECT_EQ(read_holding().base.high_msg(), 0) << "nothing counts before the commit";

    // On disk at the commit, before close: the base header too.
    ASSERT_EQ(w.commit(), 0);
    Holding now = read_holding();
    EXPECT_EQ(now.header_bytes, 340u);
    EXPECT_EQ(now.base.high_msg(), 1);
    EXPECT_EQ(now.base.low_msg(), 1);
    ASSERT_EQ(now.records.size(), 1u);
    EXPECT_EQ(now.records[0].bytes, h.bytes);
    EXPECT_EQ(now.text, text);
    w.close();
    EXPECT_FALSE(w.is_open());
    Holding after = read_holding();
    EXPECT_EQ(after.base.bytes, now.base.bytes);
    for (std::size_t i = 0; i < 170; ++i)
        if (i < 132 || (i > 133 && i < 136) || i > 137) {
            EXPECT_EQ(after.base.bytes[i], 0) << i;
        }
}

TEST_F(Holdings, LowMsgIsRaisedToOneOnlyWhenBelowOne) {
    struct Case {
        int16_t low_before, low_after;
    };
    for (Case c : {Case{5, 5}, Case{1, 1}, Case{0, 1}, Case{-3, 1}, Case{-32768, 1}}) {
        SCOPED_TRACE(c.low_before);
        write_holding(0, 0, c.low_before);
        HoldingWriter w;
        w.open();
        ASSERT_EQ(append_message(w, 1, 10), 0);
        ASSERT_EQ(w.commit(), 0);
        w.close();
        Holding h = read_holding();
        EXPECT_EQ(h.base.low_msg(), c.low_after);
        EXPECT_EQ(h.base.high_msg(), 1);
    }
}

TEST_F(Holdings, MessagesFollowOneAnotherInBothFiles) {
    write_holding(2, 2, 1);
    const Bytes host_base = get(hdrh());
    HoldingWriter w;
    w.open();
    EXPECT_EQ(w.next_text_offset(), 80u);
    ASSERT_EQ(append_message(w, 3, 10), 0);
    ASSERT_EQ(append_message(w, 4, 0), 0); // a header and no text bytes

    // A text given in pieces lands as one.
    Bytes text5 = text_of(5, 25);
    MessageHeader h5 = reply_header(5, 25, w.next_text_offset());
    ASSERT_EQ(w.begin_message(), 0);
    ASSERT_EQ(w.add_text(text5.data(), 7), 0);
    ASSERT_EQ(w.add_text(text5.data() + 7, 0), 0);
    ASSERT_EQ(w.add_text(text5.data() + 7, 18), 0);
    ASSERT_EQ(w.end_message(h5), 0);
    ASSERT_EQ(w.commit(), 0);
    w.close();

    Holding h = read_holding();
    expect_consistent(h, false);
    ASSERT_EQ(h.records.size(), 5u);
    EXPECT_EQ(h.base.high_msg(), 5);
    EXPECT_EQ(h.records[2].text_offset(), 80u);
    EXPECT_EQ(h.records[3].text_offset(), 90u);
    EXPECT_EQ(h.records[3].text_length(), 0);
    EXPECT_EQ(h.records[4].text_offset(), 90u);
    EXPECT_EQ(h.text.size(), 115u);
    EXPECT_EQ(h.records[4].bytes, h5.bytes);
    // The host's fields of the base header are carried unchanged.
    for (std::size_t i = 0; i < 170; ++i)
        if (i < 132 || i > 133) {
            EXPECT_EQ(h.base.bytes[i], host_base[i]) << i;
        }
}

TEST_F(Holdings, AMessageWhoseTextDoesNotAddUpIsNotCounted) {
    HoldingWriter w;
    w.open();
    Bytes text = text_of(1, 10);
    MessageHeader h = reply_header(1, 10, w.next_text_offset());
    ASSERT_EQ(w.begin_message(), 0);
    ASSERT_EQ(w.add_text(text.data(), 5), 0);
    EXPECT_EQ(w.end_message(h), dos::error::invalid_data);

    ASSERT_EQ(w.begin_message(), 0);
    ASSERT_EQ(w.add_text(text.data(), 5), 0);
    w.cancel_message(); // the reply file ended inside this text
    EXPECT_NE(w.end_message(h), 0);
    EXPECT_NE(w.add_text(text.data(), 5), 0);

    MessageHeader negative = reply_header(9, -1, w.next_text_offset());
    EXPECT_EQ(w.append(negative, text.data()), dos::error::invalid_data);

    ASSERT_EQ(append_message(w, 2, 10), 0);
    ASSERT_EQ(w.commit(), 0);
    w.close();
    Holding after = read_holding();
    expect_consistent(after, false);
    ASSERT_EQ(after.records.size(), 1u); // no gap, no stray header
    EXPECT_EQ(after.records[0].id_a(), 2);
    EXPECT_EQ(after.records[0].text_offset(), 10u); // behind the orphaned bytes
}

TEST_F(Holdings, OpenRepairsWhatAnEndedImportLeft) {
    struct Case {
        const char *what;
        uint32_t records;
        uint16_t high;
        int16_t low;
        std::size_t tail, text_missing;
        uint16_t high_after_open;
        int16_t low_after_open;
        uint32_t records_kept; // complete records the next message goes behind
    };
    for (Case c : {
             Case{"consistent", 3, 3, 1, 0, 0, 3, 1, 3},
             Case{"partial header", 2, 2, 1, 60, 0, 2, 1, 2},
             // Records past high_msg never counted (a group whose commit did not come):
             // cut off, whole or not.
             Case{"a record past high_msg", 3, 2, 1, 0, 0, 2, 1, 2},
             Case{"records past high_msg and a partial one", 4, 2, 1, 169, 0, 2, 1, 2},
             Case{"never counted", 2, 0, 0, 0, 0, 0, 0, 0},
             // Counts only what is there.
             Case{"host counts more", 2, 5, 1, 0, 0, 2, 1, 2},
             Case{"host counts more, partial header", 2, 9, 1, 100, 0, 2, 1, 2},
         }) {
        SCOPED_TRACE(c.what);
        write_holding(c.records, c.high, c.low, c.tail, c.text_missing);
        HoldingWriter w;
        w.open();
        EXPECT_EQ(w.base().high_msg(), c.high_after_open);
        // The repaired base header is on disk before any message is appended, and nothing
        // past the counted records is left.
        Holding opened = read_holding();
        EXPECT_EQ(opened.base.high_msg(), c.high_after_open);
        EXPECT_EQ(opened.base.low_msg(), c.low_after_open);
        EXPECT_EQ(opened.header_bytes, 170u * (c.records_kept + 1));

        ASSERT_EQ(append_message(w, 50, 12), 0);
        ASSERT_EQ(w.commit(), 0);
        w.close();
        Holding h = read_holding();
        EXPECT_EQ(h.tail, 0u);
        EXPECT_EQ(h.header_bytes, 170u * (c.records_kept + 2));
        ASSERT_EQ(h.records.size(), c.records_kept + 1);
        EXPECT_EQ(h.records.back().id_a(), 50);
        EXPECT_EQ(h.base.high_msg(), c.high_after_open + 1);
        EXPECT_EQ(h.base.low_msg(), 1);
    }
}

// Where the next text goes when TXTH.SYS and the counted headers disagree: behind the
// furthest end a sound claim reaches (one that starts within TXTH.SYS and is no longer
// than 65,535 bytes), so a text cut short is never written into; any other claim is
// damage, said once on standard error, and never moves the append point.
TEST_F(Holdings, AppendPointCountsOnlyClaimsWithinReason) {
    struct Case {
        const char *what;
        std::size_t text_missing; // bytes cut off the end of TXTH.SYS (3 x 40 bytes)
        uint32_t claim_offset;    // what header 2 claims instead (0: its true claim)
        int32_t claim_length;
        uint32_t next_offset;
        bool damage_said;
    };
    const Case cases[] = {
        {"TXTH.SYS cut by 1 byte", 1, 0, 0, 120, false},
        {"cut by a text and a half: message 3 starts beyond it", 60, 0, 0, 80, true},
        {"cut to nothing", 120, 0, 0, 40, true},
        {"a claim at 0x7FFFFFF0", 0, 0x7FFFFFF0, 16, 120, true},
        {"a claim at 0xFFFFFFF0", 0, 0xFFFFFFF0, 40, 120, true},
        {"a claim longer than a holding text", 0, 40, 70000, 120, true},
        {"a negative length", 0, 40, -5, 120, true},
        {"the longest sound claim, past the end", 0, 100, 65535, 100 + 65535, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_holding(3, 3, 1, 0, c.text_missing);
        if (c.claim_offset != 0) {
            Bytes hdr = get(hdrh());
            MessageHeader m;
            std::copy(hdr.begin() + 340, hdr.begin() + 510, m.bytes.begin());
            m.set_text_offset(c.claim_offset);
            m.set_text_length(c.claim_length);
            std::copy(m.bytes.begin(), m.bytes.end(), hdr.begin() + 340);
            put(hdrh(), hdr);
        }
        const std::size_t real_end = get(txth()).size();
        HoldingWriter w;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(w.open(), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w.base().high_msg(), 3) << "counted headers stay counted";
        EXPECT_EQ(w.next_text_offset(), c.next_offset);
        if (c.damage_said) {
            EXPECT_NE(err.find("HDRH.SYS: message "), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once: " << err;
        } else {
            EXPECT_EQ(err, "");
        }
        ASSERT_EQ(append_message(w, 9, 30), 0);
        ASSERT_EQ(w.commit(), 0);
        ASSERT_EQ(w.close(), 0);
        Holding h = read_holding();
        ASSERT_EQ(h.records.size(), 4u);
        EXPECT_EQ(h.records[3].text_offset(), c.next_offset);
        ASSERT_EQ(h.text.size(), c.next_offset + 30u);
        EXPECT_LE(h.text.size(), real_end + 65535 + 30)
            << "TXTH.SYS never grows past its real end by more";
        for (std::size_t i = real_end; i < c.next_offset; ++i)
            ASSERT_EQ(h.text[i], 0) << "the gap reads as zeros at " << i;
        Bytes want = text_of(9, 30);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), h.text.begin() + c.next_offset));
    }
}

// The holding files are full when high_msg would pass 65,535 or a text would end beyond
// 2^31 - 1; nothing more fits then.
TEST_F(Holdings, FullHoldingFilesTakeNoMore) {
    {
        SCOPED_TRACE("high_msg at 65,535");
        write_holding(0, 0, 1);
        BaseHeader base;
        base.set_high_msg(65535);
        base.set_low_msg(1);
        Bytes hdr(base.bytes.begin(), base.bytes.end());
        hdr.resize(170u * 65536u, 0); // 65,535 empty messages
        put(hdrh(), hdr);
        HoldingWriter w;
        ASSERT_EQ(w.open(), 0);
        EXPECT_EQ(w.base().high_msg(), 65535);
        EXPECT_EQ(w.room_for(0), HoldingWriter::Room::messages_full);
        EXPECT_NE(append_message(w, 1, 10), 0);
        EXPECT_EQ(w.commit(), 0);
        w.close();
        EXPECT_EQ(get(hdrh()).size(), 170u * 65536u) << "no record past 65,535";
    }
    {
        SCOPED_TRACE("TXTH.SYS near 2^31 - 1");
        write_holding(1, 1, 1);
        // A sparse TXTH.SYS that ends 20 bytes short of the limit.
        const int fd = ::open(txth().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 0x7FFFFFFF - 20), 0);
        ::close(fd);
        HoldingWriter w;
        ASSERT_EQ(w.open(), 0);
        EXPECT_EQ(w.room_for(20), HoldingWriter::Room::fits);
        EXPECT_EQ(w.room_for(21), HoldingWriter::Room::text_full);
        ASSERT_EQ(append_message(w, 2, 20), 0);
        EXPECT_EQ(w.room_for(0), HoldingWriter::Room::fits);
        EXPECT_EQ(w.room_for(1), HoldingWriter::Room::text_full);
        ASSERT_EQ(w.commit(), 0);
        w.close();
        BaseHeader after;
        const Bytes hdr = get(hdrh()); // (not TXTH.SYS: 2 GiB)
        ASSERT_EQ(hdr.size(), 3u * 170u);
        std::copy(hdr.begin(), hdr.begin() + 170, after.bytes.begin());
        EXPECT_EQ(after.high_msg(), 2);
        struct stat st;
        ASSERT_EQ(::stat(txth().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0x7FFFFFFF);
        std::filesystem::remove(txth()); // 2 GiB, even if sparse
    }
}

TEST_F(Holdings, HeaderFileShorterThanItsBaseHeader) {
    for (std::size_t size : {0u, 100u}) {
        SCOPED_TRACE(size);
        Bytes start = pattern_bytes(size, 3);
        put(hdrh(), start);
        put(txth(), {});
        HoldingWriter w;
        w.open();
        Holding opened = read_holding();
        ASSERT_EQ(opened.header_bytes, 170u);
        EXPECT_TRUE(std::equal(start.begin(), start.end(), opened.base.bytes.begin()));
        ASSERT_EQ(append_message(w, 1, 5), 0);
        ASSERT_EQ(w.commit(), 0);
        w.close();
        Holding h = read_holding();
        ASSERT_EQ(h.records.size(), 1u);
        EXPECT_EQ(h.base.high_msg(), 1);
        EXPECT_EQ(h.records[0].text_offset(), 0u);
    }
}

// ---------------------------------------------------------------- killed imports

// Where the child dies while it appends its second message.
enum class KillAt { between_messages, inside_text, after_text, inside_header, after_header };

bool g_armed = false; // the next write is cut short and the process killed
void kill_now(int) {
    std::raise(SIGKILL);
}
void arm(int) {
    g_armed = true;
}
long cutting_write(int fd, const void *buffer, std::size_t count) {
    if (g_armed) {
        dos::real_system_calls().write(fd, buffer, count / 2 + 1);
        std::raise(SIGKILL);
    }
    return dos::real_system_calls().write(fd, buffer, count);
}

long cutting_pwrite(int fd, const void *buffer, std::size_t count, int64_t offset) {
    if (g_armed) {
        dos::real_system_calls().pwrite(fd, buffer, count / 2 + 1, offset);
        std::raise(SIGKILL);
    }
    return dos::real_system_calls().pwrite(fd, buffer, count, offset);
}

void child_import(KillAt at) {
    HoldingWriter w;
    w.open();
    if (append_message(w, 1, 300) != 0 || w.commit() != 0)
        _exit(3);
    static dos::SystemCalls calls = dos::real_system_calls();
    calls.write = cutting_write;
    calls.pwrite = cutting_pwrite;
    dos::set_system_calls(&calls);
    switch (at) {
    case KillAt::between_messages:
        std::raise(SIGKILL);
        break;
    case KillAt::inside_text:
        g_armed = true;
        break;
    case KillAt::after_text:
        hostdata::set_holding_step_hook(kill_now);
        break;
    case KillAt::inside_header:
        hostdata::set_holding_step_hook(arm);
        break;
    case KillAt::after_header:
        hostdata::set_holding_step_hook([](int step) {
            if (step == 2)
                std::raise(SIGKILL);
        });
        break;
    }
    append_message(w, 2, 3000);
    w.commit();
    _exit(4); // not reached: the kill came first
}

TEST_F(Holdings, ImportKilledAtAnyPointLeavesConsistentFiles) {
    // records_left: complete records on disk; counted: what the next open counts.
    struct Case {
        KillAt at;
        const char *what;
        std::size_t records_left, tail_left, counted;
    };
    for (Case c : {Case{KillAt::between_messages, "between messages", 1, 0, 1},
                   Case{KillAt::inside_text, "inside a text", 1, 0, 1},
                   Case{KillAt::after_text, "after the texts", 1, 0, 1},
                   Case{KillAt::inside_header, "inside the headers", 1, 86, 1},
                   Case{KillAt::after_header, "after the headers, before the commit", 2, 0, 1}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(hdrh());
        std::filesystem::remove(txth());
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            child_import(c.at);
            _exit(5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        Holding left = read_holding();
        EXPECT_EQ(left.records.size(), c.records_left);
        EXPECT_EQ(left.tail, c.tail_left);
        expect_consistent(left, true);

        // The next import repairs the files and goes on behind the complete messages.
        HoldingWriter w;
        w.open();
        EXPECT_EQ(w.base().high_msg(), c.counted);
        ASSERT_EQ(append_message(w, 3, 50), 0);
        ASSERT_EQ(w.commit(), 0);
        w.close();
        Holding h = read_holding();
        expect_consistent(h, false);
        EXPECT_EQ(h.tail, 0u);
        ASSERT_EQ(h.records.size(), c.counted + 1);
        EXPECT_EQ(h.base.low_msg(), 1);
        EXPECT_EQ(h.records.back().id_a(), 3);
    }
}

} // namespace
