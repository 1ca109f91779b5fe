// Several doors on different nodes import into the same holding files at once: every
// message arrives once, whole, with its own text, and no record is lost or interleaved.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <tuple>

#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::HostDir;
using replytest::Reply;

// 4 nodes with 8 files of 12 messages make 384 messages in all, 96 from each node.
constexpr int nodes = 4;
constexpr int files_per_node = 8;
constexpr int messages_per_file = 12;

// The text a message carries, known from its identity alone; a few are long enough to go
// through the text buffer in pieces.
std::string text_for(uint16_t node, uint16_t file, uint16_t message) {
    // Ordinary lengths run from 20 to 919; node 1, file 0, message 0 gives 20 + 131 = 151. Message
    // 5 of files 0, 3 and 6 gets 21,100 to 21,400 instead, depending on the node.
    std::size_t length = 20 + (node * 131 + file * 71 + message * 37) % 900;
    if (message == 5 && file % 3 == 0)
        length = 21000 + node * 100;
    const std::string n = std::to_string(node), f = std::to_string(file),
                      m = std::to_string(message);
    // The identity opens the text, so a text stored under another message's header cannot match.
    const std::string head = "n" + n + "f" + f + "m" + m + ":";
    return head + replytest::pattern_text(length, static_cast<char>('0' + node));
}

std::string reply_name(uint16_t node, uint16_t file) {
    const std::string n = std::to_string(node), f = std::to_string(file);
    return "N" + n + "F" + f + ".JUX";
}

std::string caller_name(uint16_t node) {
    return "CALLER ON NODE " + std::to_string(node);
}

TEST(ConcurrentImport, NodesShareTheHoldingFiles) {
    HostDir host(1);
    host.conferences({{"General", 0, 0, 0}});
    video::con_init(false);

    int start[2];
    // A starting gate: no byte is ever written. The children block in read until the last copy of
    // the write end is closed, which is why each child closes its own.
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (uint16_t node = 1; node <= nodes; ++node) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so the destructor of host and the rest of the test run
        // in the parent alone.
        if (pid == 0) {
            ::close(start[1]);
            host.use_node(static_cast<int16_t>(node));
            hostdata::user_record().set_user_name(caller_name(node));
            for (uint16_t f = 0; f < files_per_node; ++f) {
                std::vector<Reply> file;
                for (uint16_t m = 0; m < messages_per_file; ++m)
                    file.push_back({.conference = 1,
                                    .id_a = node,
                                    .id_b = f,
                                    .id_c = m,
                                    .text = text_for(node, f, m)});
                // The reply files are written before the gate, so that only the imports overlap.
                host.reply(reply_name(node, f), replytest::reply_file(file));
            }
            char go;
            (void)::read(start[0], &go, 1); // every node starts at once
            replies::load_dup_table();
            for (uint16_t f = 0; f < files_per_node; ++f)
                replies::process_reply_file(host / reply_name(node, f));
            replies::save_dup_table();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::size_t total = static_cast<std::size_t>(nodes) * files_per_node * messages_per_file;
    // One record precedes the messages, which count from 1: (384 + 1) * 170 = 65,450 bytes. This
    // is an ASSERT because the loop below reads every one of these records.
    ASSERT_EQ(host.headers().size(), (total + 1) * 170) << "no header lost or cut";
    EXPECT_EQ(host.base().high_msg(), total);
    EXPECT_EQ(host.base().low_msg(), 1);

    std::set<std::tuple<uint16_t, uint16_t, uint16_t>> seen;
    uint64_t text_bytes = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        const hostdata::MessageHeader h = host.header(static_cast<int>(k));
        const auto id = std::make_tuple(h.id_a(), h.id_b(), h.id_c());
        EXPECT_TRUE(seen.insert(id).second) << "message " << k << " twice";
        // The header keeps at most 36 characters of the name.
        EXPECT_EQ(h.from_name(), caller_name(h.id_a()).substr(0, 36)) << "message " << k;
        // The expected text is worked out again from the identity in the header, so the order in
        // which the nodes got their turns does not matter. EXPECT_TRUE keeps a mismatch from
        // printing texts of over 21,000 characters.
        EXPECT_TRUE(host.text_of(h) == text_for(h.id_a(), h.id_b(), h.id_c()))
            << "text of message " << k << " (" << h.id_a() << "/" << h.id_b() << "/" << h.id_c()
            << ")";
        text_bytes += static_cast<uint64_t>(h.text_length());
    }
    EXPECT_EQ(seen.size(), total);
    // The lengths in the headers must account for the whole text file; a piece written twice or
    // left without a header would make it longer.
    EXPECT_EQ(host.texts().size(), text_bytes) << "no stray text bytes between messages";
    for (int node = 1; node <= nodes; ++node) {
        char name[16];
        std::snprintf(name, sizeof name, "DUPS_JUX.%03d", node);
        // Each node has a table file of its own, and its size is fixed however few entries it
        // holds.
        EXPECT_EQ(replytest::read_bytes(host / name).size(), 12012u);
    }
}

} // namespace
