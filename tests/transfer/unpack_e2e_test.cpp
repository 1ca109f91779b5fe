// Reply archives that cannot be unpacked, end to end: the real juxdoor on a pty, lrzsz
// `sx -k` on the caller's side, archives built (and made to lie) with Python's zipfile,
// unpacked by the real unzip through the pkunzip adapter. Each must leave nothing of
// itself in the reply directory, tell the caller, and say why on standard error; a reply
// file an earlier upload left waiting is still imported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/replies/reply_files.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;

const char begin_line[] = "Begin Xmodem/Xmodem1K Send NOW.";
const char unzipping[] = "Unzipping JUX Message File, Please Stand by ..... ";
const char menu_prompt[] = "JUX MENU [";
const char not_unpacked[] = "\r\nThe reply packet could not be unpacked.\r\n";

class Unpack : public ::testing::Test {
  protected:
    void SetUp() override {
        e2e::User user;
        user.security_level = 10;
        fx.standard(user, e2e::Node{});
        fx.add_conference(1, {"General", 0, 0, 0});
        work = fx.root() + "/caller";
        ::mkdir(work.c_str(), 0755);
        ::mkdir(reply_dir().c_str(), 0755);
    }
    std::string reply_dir() { return fx.host_path("tarc1"); }
    std::size_t message_count() {
        const std::size_t n = HostFixture::read_file(fx.host_path("HDRH.SYS")).size();
        return n < 170 ? 0 : n / 170 - 1;
    }
    // Runs a Python zipfile script with `zip` bound to a new archive; returns its path.
    std::string make_zip(const std::string &name, const std::string &body) {
        const std::string script = work + "/make.py";
        const std::string path = work + "/" + name;
        HostFixture::write_file(script,
                                "import zipfile, struct, sys\n"
                                "zip = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
                                    body + "\nif zip.fp:\n    zip.close()\n");
        EXPECT_EQ(std::system(("python3 '" + script + "' '" + path + "'").c_str()), 0);
        return path;
    }
    // U with the archive sent by the caller; what the caller saw from the unpacking to
    // the RETURN prompt, and back at the menu.
    std::string upload(Door &door, const std::string &archive) {
        EXPECT_TRUE(door.wait_for(menu_prompt));
        const std::size_t mark = door.received_size();
        door.type("u");
        EXPECT_TRUE(door.wait_for(begin_line, 20000, mark));
        std::string err;
        EXPECT_EQ(door.run_on_line({"sx", "-k", archive}, work, 120000, &err), 0) << err;
        EXPECT_TRUE(door.wait_for("RETURN", 30000, mark));
        door.type("\r");
        EXPECT_TRUE(door.wait_for(unzipping, 30000, mark));
        const std::size_t unpack = door.received().find(unzipping, mark);
        EXPECT_TRUE(door.wait_for("RETURN", 60000, unpack));
        const std::string shown = door.received_since(unpack);
        const std::size_t before = door.received_size();
        door.type("\r");
        EXPECT_TRUE(door.wait_for(menu_prompt, 20000, before));
        return shown;
    }

    HostFixture fx;
    std::string work;
};

// Five entries that each claim 10 bytes and inflate to 2,000,000: each under the limit
// of 4,000,000, all of them together far over it.
const char lying_entries[] = "for k in range(5):\n"
                             "    zip.writestr('R%d.JUX' % k, b'A' * 2000000)\n"
                             "zip.close()\n"
                             "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                             "for sig, at in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
                             "    p = b.find(sig)\n"
                             "    while p >= 0:\n"
                             "        struct.pack_into('<I', b, p + at, 10)\n"
                             "        p = b.find(sig, p + 4)\n"
                             "open(sys.argv[1], 'wb').write(b)\n";

// 2,000 entries whose end record claims one.
const char lying_count[] = "for k in range(2000):\n"
                           "    zip.writestr('N%05d.TXT' % k, b'x')\n"
                           "zip.close()\n"
                           "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                           "e = b.rfind(b'PK\\x05\\x06')\n"
                           "struct.pack_into('<HH', b, e + 8, 1, 1)\n"
                           "open(sys.argv[1], 'wb').write(b)\n";

// One deflated entry, then the archive's bytes as `b` for a script to damage.
const char one_entry[] = "zip.writestr('R.JUX', b'hello world ' * 200)\nzip.close()\n"
                         "b = bytearray(open(sys.argv[1], 'rb').read())\n";
const char rewrite[] = "open(sys.argv[1], 'wb').write(b)\n";

// The archives the door refuses, each in a test of its own: every one is a whole call.
struct RefusedArchive {
    const char *name;
    std::string body; // the zipfile script; empty: the archive is not a ZIP at all
    std::vector<std::string> env;
    const char *reason;
};
void PrintTo(const RefusedArchive &c, std::ostream *os) {
    *os << c.name;
}

const RefusedArchive refused_archives[] = {
    {"SizesThatLie", lying_entries, {"JUX_UNZIP_LIMIT_BYTES=4000000"}, "more bytes than"},
    {"TooManyEntries",
     "for k in range(12):\n    zip.writestr('E%02d.JUX' % k, b'e')\n",
     {"JUX_UNZIP_LIMIT_ENTRIES=11"},
     "more entries than"},
    {"EndRecordThatLies", lying_count, {}, "not a ZIP archive"},
    {"NotAZip", "", {}, "not a ZIP archive"},
    // What unzip itself finds, under its own status and meaning.
    {"BadCrc",
     std::string(one_entry) + "b[40] ^= 0xFF\n" + rewrite,
     {},
     "a bad CRC, an entry without a name"},
    {"EntryWithoutAName",
     "zip.writestr(zipfile.ZipInfo(''), b'x' * 10)\n",
     {},
     "another format error; unzip status 2"},
    {"NameOver255Bytes",
     "zip.writestr('N' * 300 + '.JUX', b'x' * 10)\n",
     {},
     "name is longer than the file system takes (unzip status 50)"},
    {"UnknownMethod",
     std::string(one_entry) +
         "struct.pack_into('<H', b, 8, 14)\nstruct.pack_into('<H', b, b.rfind(b'PK\\x01\\x02') "
         "+ 10, 14)\n" +
         rewrite,
     {},
     "compression method or encryption unzip does not support (unzip status 81)"},
};

class UnpackRefused : public Unpack, public ::testing::WithParamInterface<RefusedArchive> {};

TEST_P(UnpackRefused, LeavesNothingAndSaysWhy) {
    const RefusedArchive &c = GetParam();
    const std::string archive = c.body.empty() ? work + "/JUNK.ZIP" : make_zip("BAD.ZIP", c.body);
    if (c.body.empty())
        HostFixture::write_file(archive, std::string(3000, 'j'));
    // A reply file an interrupted upload left behind: imported all the same.
    const uint16_t id = static_cast<uint16_t>(message_count() + 1);
    HostFixture::write_file(
        reply_dir() + "/LEFT.JUX",
        replytest::reply_file({{.conference = 1, .id_a = id, .text = "left over\r\n"}}));
    const std::size_t before = message_count();
    const std::string log = fx.root() + "/call.log";
    ::unlink(log.c_str());
    DoorOptions o;
    o.env = c.env;
    o.env.push_back("JUXLOG=" + log);
    Door door(fx, o);
    const std::string shown = upload(door, archive);
    EXPECT_NE(shown.find(not_unpacked), std::string::npos) << e2e::printable(shown);
    EXPECT_LT(shown.find(not_unpacked), shown.find("RETURN"));
    door.type("q");
    EXPECT_EQ(door.wait_exit(), 0);
    EXPECT_NE(door.stderr_text().find(c.reason), std::string::npos) << door.stderr_text();
    const std::vector<uint8_t> log_bytes = HostFixture::read_file(log);
    const std::string logged(log_bytes.begin(), log_bytes.end()); // and in the call log
    const auto at = logged.find(": error: the reply packet JUX001.ZIP could not be unpacked: ");
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_LT(logged.find(c.reason, at), logged.find('\n', at)) << logged;
    EXPECT_EQ(message_count(), before + 1) << "the reply file left waiting";
    EXPECT_TRUE(HostFixture::list_dir(reply_dir()).empty());
    for (const std::string &n : HostFixture::list_dir(fx.node_dir()))
        EXPECT_TRUE(n == "out1.qbs" || n == "user1.qbs") << n;
}

INSTANTIATE_TEST_SUITE_P(Archives, UnpackRefused, ::testing::ValuesIn(refused_archives),
                         [](const ::testing::TestParamInfo<RefusedArchive> &info) {
                             return std::string(info.param.name);
                         });

// The adapter alone, at its default limits: a directory of 30,000 entries is refused
// from its listing, before unzip writes anything.
TEST_F(Unpack, ThirtyThousandEntriesAreRefusedFromTheListing) {
    const std::string archive =
        make_zip("MANY.ZIP", "for k in range(30000):\n    zip.writestr('M%05d.JUX' % k, b'm')\n");
    const std::string out = work + "/out";
    ::mkdir(out.c_str(), 0755);
    const std::string adapter = e2e::build_path("libexec/juxdoor/pkunzip");
    const int status =
        std::system(("'" + adapter + "' '" + archive + "' '" + out + "/' 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 91);
    EXPECT_TRUE(HostFixture::list_dir(out).empty());
}

} // namespace
