// A real full disk: the host directory on a small tmpfs that fills up during the import of
// 50 replies. The import stops with the caller's line, nothing it entered is lost, and once
// there is room again the next upload enters the rest, each message once. Needs root (to
// mount the tmpfs); skipped otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/faults/holding_check.h"
#include "tests/replies/reply_files.h"

namespace {

using replytest::HostDir;
using replytest::Reply;

class Mounted {
  public:
    explicit Mounted(const std::string &path) : path_(path) {
        ok_ = ::geteuid() == 0 && ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=128k") == 0;
    }
    ~Mounted() {
        if (ok_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    bool grow() { return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "size=4m") == 0; }

  private:
    std::string path_;
    bool ok_ = false;
};

TEST(FullDisk, ImportStopsHonestlyAndTheNextUploadEntersTheRestOnce) {
    HostDir host(1);
    Mounted disk(host.path());
    if (!disk.ok())
        GTEST_SKIP() << "needs root to mount a small tmpfs over the host directory";
    video::con_init(false);
    host.conferences({{"General", 0, 0, 0}});
    std::filesystem::create_directory(host / "tarc1");

    std::vector<Reply> replies;
    std::set<uint16_t> ids;
    for (uint16_t id = 10; id < 60; ++id) {
        replies.push_back(
            {.conference = 1, .id_a = id, .text = faults::text_for(id) + std::string(1400, 'x')});
        ids.insert(id);
    }
    const std::string packet = replytest::reply_file(replies);
    host.reply("tarc1/R.JUX", packet);

    video::con_clear();
    ::testing::internal::CaptureStderr();
    const int rc = replies::import_reply_directory(host / "tarc1");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string screen = video::con_screen_text();
    ASSERT_NE(rc, 0) << "the disk did not fill up: " << err;
    EXPECT_NE(screen.find("Error writing the holding files: import stopped."), std::string::npos)
        << screen;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_TRUE(replytest::exists(host / "tarc1/R.JUX")) << "the reply file stays";

    // What went in is whole and recorded no further than it went (texts differ from
    // text_for by their tail, so the check is on headers and ranges here).
    faults::Holding h = faults::read_holding(host);
    EXPECT_LT(h.records.size(), replies.size());
    EXPECT_LE(h.base.high_msg(), h.records.size());
    for (const auto &m : h.records)
        EXPECT_LE(m.text_offset() + static_cast<uint64_t>(m.text_length()), h.text.size());
    faults::expect_table_within(host, h);
    const std::size_t first = faults::counted(h);

    ASSERT_TRUE(disk.grow());
    video::con_clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(replies::import_reply_directory(host / "tarc1"), 0);
    ::testing::internal::GetCapturedStderr();
    h = faults::read_holding(host);
    ASSERT_EQ(h.records.size(), replies.size());
    std::map<uint16_t, int> seen;
    for (std::size_t k = 0; k < h.records.size(); ++k) {
        const hostdata::MessageHeader &m = h.records[k];
        ++seen[m.id_a()];
        const std::string &want = replies[m.id_a() - 10].text;
        ASSERT_EQ(static_cast<std::size_t>(m.text_length()), want.size());
        EXPECT_TRUE(h.text.compare(m.text_offset(), want.size(), want) == 0)
            << "message " << m.id_a();
    }
    for (uint16_t id : ids)
        EXPECT_EQ(seen[id], 1) << id;
    EXPECT_EQ(h.base.high_msg(), replies.size());
    faults::expect_table_holds_once(host, ids);
    std::printf("%zu of %zu messages went in before the disk filled\n", first, replies.size());
    EXPECT_FALSE(replytest::exists(host / "tarc1/R.JUX"));
}

} // namespace
