// The U command end to end: the real juxdoor on a pty, lrzsz `sx -k` on the caller's side,
// reply archives built with the real zip, unpacked by the real unzip through the adapters.
// Every command line the door runs is logged by a small command interpreter (COMSPEC) so
// the tests see which outside programs ran and how they were called.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "door/base/door.h"
#include "door/hostdata/host_records.h"
#include "door/replies/replies.h"
#include "platform/video/console.h"
#include "tests/e2e/harness.h"
#include "tests/replies/reply_files.h"

namespace {

using e2e::Door;
using e2e::DoorOptions;
using e2e::HostFixture;
using e2e::Line;

// The tests use this line as the sign that the door is about to receive. It is matched with its
// colour codes and line ends, so a change to the door's wording or colour must be made here too.
const char begin_line[] = "\r\n\033[33mBegin Xmodem/Xmodem1K Send NOW.\033[0m\r\n";
const char retry_prompt[] = "Upload Failure, Try again <Y/n> ?";
const char unzipping[] = "Unzipping JUX Message File, Please Stand by ..... ";
const char menu_prompt[] = "JUX MENU [";
const char access_line[] = "Skipping, you don't have access to enter NEW messages.\r\n";
const char duplicate_line[] = "Msg already imported, SKIPPING. Please delete OLD MESSAGES.JUX!\r\n";

using replytest::Reply;
using replytest::reply_file;

// The header the import must write for `r`, at `offset` in TXTH.SYS.
hostdata::MessageHeader expected_header(const Reply &r, uint32_t offset, bool marked) {
    // The sender is the caller's name and not r.from, as the import ignores the name in the
    // packet. marked stands for a conference of kind 4, which sets both flag bytes.
    e2e::Message m;
    m.from = "TEST CALLER";
    m.to = r.to;
    m.subject = r.subject;
    m.flag_byte1 = marked ? 0x40 : 0;
    m.flag_byte2 = marked ? 0x04 : 0;
    m.conference = r.conference;
    m.id_a = r.id_a;
    m.id_b = r.id_b;
    m.id_c = r.id_c;
    m.text = r.text;
    return e2e::make_message_header(m, r.conference, offset);
}

std::string text_of(std::size_t n, char seed) {
    std::string t(n, ' ');
    // A line feed at every 64th byte and a cycle of 23 characters from the seed make a shifted or
    // shortened text show up in a comparison. With seed 'a', bytes 0 to 22 are a to w and byte 63
    // is the first line feed.
    for (std::size_t i = 0; i < n; ++i)
        t[i] = static_cast<char>(i % 64 == 63 ? '\n' : seed + i % 23);
    return t;
}

std::string as_string(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::size_t count_of(const std::string &hay, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

int shell(const std::string &command) {
    // The result is the wait status from system() and not a plain exit code; 0 still means that
    // the command ran and succeeded.
    return std::system(command.c_str());
}

// Where what the caller received after `text` (found at or after `from`) begins.
std::size_t after(Door &door, const std::string &text, std::size_t from) {
    const std::size_t at = door.received().find(text, from);
    // Without a match the result is the end of what has arrived, so a following wait looks at new
    // output and cannot match an old prompt.
    return at == std::string::npos ? door.received_size() : at + text.size();
}

// One upload runs through at_menu(), start_upload(), send() and finish_upload(), in that order,
// and upload() joins the last three. The door's output only grows and the same prompts come back,
// so each step searches from a mark taken before its own key was typed; searching from the start
// would match the prompt of an earlier step.
class Upload : public ::testing::Test {
  protected:
    explicit Upload(int node = 1) : fx(HostFixture::Layout::together, node) {}
    void SetUp() override {
        e2e::User user;
        // Level 10 and flag 0x0001 admit this caller to conferences 1 and 2. Conference 3 refuses
        // on the level, 10 against 100, and conference 4 on the missing flag 0x0004.
        user.security_level = 10;
        user.access_flags = 0x0001;
        fx.standard(user, node_record());
        fx.add_conference(1, {"General", 0, 0, 0});
        fx.add_conference(2, {"Echo Net", 5, 0x0001, 4});
        fx.add_conference(3, {"Sysop Only", 100, 0, 0});
        fx.add_conference(4, {"Flagged", 0, 0x0004, 0});
        work = fx.root() + "/caller";
        ::mkdir(work.c_str(), 0755);
        log = fx.root() + "/commands.log";
        interpreter = fx.root() + "/logging-sh";
        // The door calls its interpreter with a switch and the command line, so $2 is the command.
        // The script logs it first and then hands it to /bin/sh by exec, which makes the command's
        // exit status the one the door sees.
        HostFixture::write_file(interpreter, "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + log +
                                                 "'\nexec /bin/sh -c \"$2\"\n");
        ::chmod(interpreter.c_str(), 0755);
    }
    // SetUp() calls this, not the constructor: during construction of the base class a derived
    // fixture's version would not be reached.
    virtual e2e::Node node_record() { return e2e::Node{}; }

    DoorOptions options() {
        DoorOptions o;
        o.args = {"/N", std::to_string(fx.node()), "/P", "1", "/B", "2400"};
        // The door runs its outside programs through COMSPEC, so this one variable is what fills
        // the log that commands() reads.
        o.env = {"COMSPEC=" + interpreter};
        return o;
    }
    std::vector<std::string> commands() {
        std::vector<std::string> lines;
        // If no command was run there is no log file. The stream then fails to open and the list
        // stays empty, which the test of an early carrier loss relies on.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string reply_dir() { return fx.host_path("tarc" + std::to_string(fx.node())); }

    // A reply archive of the given files, built with zip from a fresh directory.
    std::string archive(const std::string &name,
                        const std::vector<std::pair<std::string, std::string>> &files) {
        // Every archive name gets a directory of its own, so files of one archive cannot slip into
        // another of the same test.
        const std::string dir = work + "/" + name + ".d";
        ::mkdir(dir.c_str(), 0755);
        std::string list;
        for (const auto &f : files) {
            HostFixture::write_file(dir + "/" + f.first, f.second);
            // The quotes let a name hold spaces; a name with a single quote in it would break the
            // command line.
            list += " '" + f.first + "'";
        }
        const std::string path = work + "/" + name;
        // The cd keeps directory parts out of the entry names. zip adds to an archive that already
        // exists, so a test must not use the same name twice for different contents.
        EXPECT_EQ(shell("cd '" + dir + "' && zip -q -X '" + path + "'" + list), 0);
        return path;
    }

    // A failed ASSERT in a helper like this one or send() leaves the helper alone. The test body
    // goes on and fails at its next wait.
    void at_menu(Door &door) { ASSERT_TRUE(door.wait_for(menu_prompt)); }
    // U, up to the moment the door waits for the caller's XMODEM send.
    std::size_t start_upload(Door &door) {
        std::size_t mark = door.received_size();
        door.type("u");
        EXPECT_TRUE(door.wait_for(begin_line, 20000, mark));
        // The value returned lies behind begin_line, so a search from it finds what the receive
        // itself prints and not the announcement.
        return door.received_size();
    }
    void send(Door &door, const std::string &path) {
        std::string err;
        // sx ends with 0 once the receiver has acknowledged the whole file, so a failure here
        // belongs to the transfer and not to the import.
        ASSERT_EQ(door.run_on_line({"sx", "-k", path}, work, 120000, &err), 0) << err;
    }
    // From a received archive to the menu; returns what the caller saw from the unpacking on.
    std::string finish_upload(Door &door, std::size_t mark) {
        // The door asks for RETURN twice: after the receive, and again when the import has ended.
        // The second wait starts behind the unzipping line; started from mark, it would be met by
        // the first prompt at once and the import's lines would be missing from the result.
        EXPECT_TRUE(door.wait_for("RETURN", 30000, mark));
        door.type("\r");
        EXPECT_TRUE(door.wait_for(unzipping, 30000, mark));
        const std::size_t unpack = after(door, unzipping, mark);
        EXPECT_TRUE(door.wait_for("RETURN", 60000, unpack));
        const std::string shown = door.received_since(unpack);
        // Taken before the key is sent, so that the menu prompt is looked for in output that
        // follows the key. The prompt shown before the upload would satisfy a search from the
        // start.
        const std::size_t before_return = door.received_size();
        door.type("\r");
        EXPECT_TRUE(door.wait_for(menu_prompt, 20000, before_return));
        return shown;
    }
    std::string upload(Door &door, const std::string &path) {
        const std::size_t mark = start_upload(door);
        send(door, path);
        return finish_upload(door, mark);
    }
    void quit(Door &door) {
        door.type("q");
        // Exit code 0 is part of every test that ends here: a door that failed during its clean-up
        // would be noticed even if the holding files are right.
        EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
    }
    // Nothing of a receive left in the door's directory but what is named. A driver the
    // watchdog had to end may be killed before it can tidy up; with `killed_driver` its
    // work directory is allowed (the next receive sweeps it away).
    void expect_node_dir(const std::set<std::string> &extra, bool killed_driver = false) {
        const std::string n = std::to_string(fx.node());
        // These two records belong to the node and must survive a call. The set is compared as a
        // whole, so a forgotten JUX001.ZIP fails just as a missing record does.
        std::set<std::string> want = {"out" + n + ".qbs", "user" + n + ".qbs"};
        want.insert(extra.begin(), extra.end());
        std::set<std::string> names;
        for (const std::string &n : HostFixture::list_dir(fx.node_dir()))
            if (!killed_driver || n.rfind(".xmodem-rx.", 0) != 0)
                names.insert(n);
        EXPECT_EQ(names, want);
    }
    std::size_t message_count() {
        const std::size_t n = HostFixture::read_file(fx.host_path("HDRH.SYS")).size();
        // The first 170 bytes are the base header, hence the minus one. A missing or shorter file
        // counts as no messages, where the subtraction alone would wrap round.
        return n < 170 ? 0 : n / 170 - 1;
    }
    hostdata::MessageHeader header(std::size_t k) {
        hostdata::MessageHeader h;
        const std::string all = as_string(HostFixture::read_file(fx.host_path("HDRH.SYS")));
        // k counts from 1, as record 0 is the base header. Past the end of the file the untouched
        // record is returned, so a test should check message_count() first.
        if (all.size() >= (k + 1) * 170)
            all.copy(reinterpret_cast<char *>(h.data()), 170, k * 170);
        return h;
    }
    std::string text_of_header(const hostdata::MessageHeader &h) {
        const std::string all = as_string(HostFixture::read_file(fx.host_path("TXTH.SYS")));
        // The sum is taken in 64 bits, so an offset near the top of its range cannot wrap round
        // and pass as one inside the file.
        if (h.text_offset() + static_cast<uint64_t>(h.text_length()) > all.size())
            return "<beyond TXTH.SYS>";
        return all.substr(h.text_offset(), static_cast<std::size_t>(h.text_length()));
    }

    HostFixture fx;
    std::string work, log, interpreter;
};

TEST_F(Upload, XmodemOneKImportsByteForByte) {
    const std::vector<Reply> a = {
        {.conference = 1,
         .id_a = 1,
         .id_b = 2,
         .id_c = 3,
         .text = "First reply.\r\n",
         .to = "SYSOP",
         .subject = "Hi"},
        {.conference = 2, .id_a = 4, .id_b = 5, .id_c = 6, .text = text_of(3000, 'a')},
    };
    // The third message sits in a second file of the same archive, which shows that one upload
    // takes several reply files. README.TXT lacks the .JUX ending and must be unpacked but not
    // imported.
    const std::vector<Reply> b = {
        {.conference = 1, .id_a = 7, .id_b = 8, .id_c = 9, .text = "From B.\r\n"}};
    const std::string zip = archive(
        "REPLIES.ZIP",
        {{"A.JUX", reply_file(a)}, {"B.JUX", reply_file(b)}, {"README.TXT", "not a reply\r\n"}});
    Door door(fx, options());
    at_menu(door);
    const std::string shown = upload(door, zip);
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 2u) << e2e::printable(shown);
    EXPECT_EQ(count_of(shown, "Importing To Echo Net\r\n"), 1u) << e2e::printable(shown);

    // The holding files, whichever reply file the directory search gave first.
    const std::string headers = as_string(HostFixture::read_file(fx.host_path("HDRH.SYS")));
    const std::string texts = as_string(HostFixture::read_file(fx.host_path("TXTH.SYS")));
    // The base header and three messages make 4 records, or 680 bytes.
    ASSERT_EQ(headers.size(), 4u * 170);
    // The order of the two files is read from the result: if header 1 carries id 1, A.JUX came
    // first. Within a file the order is fixed, so the expected bytes can be built for either
    // outcome.
    const bool a_first = header(1).id_a() == 1;
    std::vector<std::pair<Reply, bool>> order;
    for (const auto *file : a_first ? std::vector{&a, &b} : std::vector{&b, &a})
        for (const Reply &r : *file)
            order.push_back({r, r.conference == 2});
    hostdata::BaseHeader base;
    base.set_high_msg(3);
    base.set_low_msg(1);
    std::string want_headers(reinterpret_cast<const char *>(base.data()), 170), want_texts;
    for (const auto &[r, marked] : order) {
        // The offset is the length of the texts so far. With A first the three offsets are 0, 14
        // and 3014: "First reply." with CR LF is 14 bytes, and the next text is 3,000.
        const hostdata::MessageHeader h =
            expected_header(r, static_cast<uint32_t>(want_texts.size()), marked);
        want_headers.append(reinterpret_cast<const char *>(h.data()), 170);
        want_texts += r.text;
    }
    // printable() makes the binary headers readable when the comparison fails. The texts are
    // compared by EXPECT_TRUE, so they are not printed.
    EXPECT_EQ(e2e::printable(headers), e2e::printable(want_headers));
    EXPECT_TRUE(texts == want_texts);

    // Reply files gone, the text file stays; the archive is deleted; the table is whole.
    EXPECT_EQ(HostFixture::list_dir(reply_dir()), std::vector<std::string>{"README.TXT"});
    EXPECT_EQ(HostFixture::read_file(fx.host_path("DUPS_JUX.001")).size(), 12012u);
    expect_node_dir({});
    const std::vector<std::string> want_commands = {"xmodem -N 1 -B 2400 /P 1 /R JUX001.ZIP",
                                                    "pkunzip JUX001.ZIP " + reply_dir() + "/"};
    // The whole log is compared, so the receive must come before the unpacking and no third
    // program may run.
    EXPECT_EQ(commands(), want_commands);
    quit(door);
}

TEST_F(Upload, SameArchiveAgainIsReportedAsImported) {
    const std::string zip =
        archive("R.ZIP", {{"R.JUX", reply_file({{.conference = 1, .id_a = 1, .text = "one"},
                                                {.conference = 1, .id_a = 2, .text = "two"}})}});
    {
        // The block ends this door before the next one starts, so the second call can know the ids
        // only from the table saved on disk.
        Door door(fx, options());
        at_menu(door);
        EXPECT_EQ(count_of(upload(door, zip), "Importing To General\r\n"), 2u);
        quit(door);
    }
    const auto headers = HostFixture::read_file(fx.host_path("HDRH.SYS"));
    const auto texts = HostFixture::read_file(fx.host_path("TXTH.SYS"));
    // The lock file does not outlast a call, as the carrier tests show, so the next door needs a
    // new one to start with.
    fx.write_lock();
    Door door(fx, options());
    at_menu(door);
    const std::string shown = upload(door, zip);
    EXPECT_EQ(count_of(shown, duplicate_line), 2u) << e2e::printable(shown);
    EXPECT_EQ(count_of(shown, "Importing To"), 0u);
    // Comparing the bytes from before shows more than a message count would: the base header and
    // every old record must be unchanged as well.
    EXPECT_EQ(HostFixture::read_file(fx.host_path("HDRH.SYS")), headers);
    EXPECT_EQ(HostFixture::read_file(fx.host_path("TXTH.SYS")), texts);
    quit(door);
}

TEST_F(Upload, RefusedForgedLongAndTruncatedMessages) {
    const std::string long_text = text_of(30000, 'L');
    const std::vector<Reply> refusals = {
        {.conference = 3, .id_a = 1, .text = "level too low"},
        {.conference = 4, .id_a = 2, .text = "flag missing"},
        {.conference = 77, .id_a = 3, .text = "no such conference"},
        {.conference = 1, .id_a = 4, .text = "forged", .from = "SYSOP"},
        {.conference = 1, .id_a = 5, .text = long_text},
    };
    std::string cut = reply_file({{.conference = 1, .id_a = 6, .text = "before the cut"},
                                  {.conference = 1, .id_a = 7, .text = "cut here"}});
    // "cut here" loses 3 of its 8 bytes. Message 7 is therefore incomplete and must not be
    // entered, while message 6 before it is.
    cut.resize(cut.size() - 3);
    const std::string zip =
        archive("MIXED.ZIP", {{"MIXED.JUX", reply_file(refusals)}, {"CUT.JUX", cut}});
    Door door(fx, options());
    at_menu(door);
    const std::string shown = upload(door, zip);
    EXPECT_EQ(count_of(shown, access_line), 3u) << e2e::printable(shown);
    // Ids 4, 5 and 6 are left of the eight messages... three are refused for access and the
    // seventh is cut.
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 3u) << e2e::printable(shown);

    ASSERT_EQ(message_count(), 3u);
    std::set<uint16_t> ids;
    for (std::size_t k = 1; k <= 3; ++k) {
        const hostdata::MessageHeader h = header(k);
        ids.insert(h.id_a());
        EXPECT_EQ(h.from_name(), "TEST CALLER") << "message " << k;
        // The directory search may give either file first, so the expected text is chosen by id
        // and not by the header's position.
        const std::string want = h.id_a() == 4   ? "forged"
                                 : h.id_a() == 5 ? long_text
                                                 : "before the cut";
        EXPECT_TRUE(text_of_header(h) == want) << "message " << k << " id " << h.id_a();
    }
    EXPECT_EQ(ids, (std::set<uint16_t>{4, 5, 6}));
    // Both files are gone although one held refusals and the other was cut short: what was not
    // entered is not kept for a later upload.
    EXPECT_TRUE(HostFixture::list_dir(reply_dir()).empty());
    quit(door);
}

TEST_F(Upload, EntriesCannotLandOutsideTheReplyDirectory) {
    // The process id keeps the names apart from those of another run on the same machine, which
    // matters most for the target in /tmp, a directory shared by all.
    const std::string escape_name = "ESCAPE" + std::to_string(::getpid()) + ".JUX";
    const std::string tmp_target = "/tmp/JUXE2E" + std::to_string(::getpid()) + ".JUX";
    ::unlink(tmp_target.c_str());
    // A reply file outside the reply directory that a followed link would bring in.
    const std::string secret = fx.root() + "/SECRET.JUX";
    const std::string secret_bytes = reply_file({{.conference = 1, .id_a = 99, .text = "secret"}});
    HostFixture::write_file(secret, secret_bytes);

    const std::string tree = work + "/tree";
    ::mkdir(tree.c_str(), 0755);
    // zip's --symlinks stores the link itself instead of the file behind it, so the archive really
    // carries a link for the unpacker to deal with.
    ASSERT_EQ(::symlink(secret.c_str(), (tree + "/LINK.JUX").c_str()), 0);
    HostFixture::write_file(tree + "/PLAIN.JUX",
                            reply_file({{.conference = 1, .id_a = 1, .text = "plain"}}));
    const std::string zip = work + "/EVIL.ZIP";
    ASSERT_EQ(shell("cd '" + tree + "' && zip -q --symlinks '" + zip + "' LINK.JUX PLAIN.JUX"), 0);
    // Names no zip tool writes from a tree: added with Python's zipfile.
    const std::string escape_file = work + "/escape.bin";
    HostFixture::write_file(escape_file,
                            reply_file({{.conference = 1, .id_a = 2, .text = "escaped?"}}));
    // Mode 'a' appends to the archive zip has just made. A ZipInfo built from a plain string
    // carries "../" and the absolute path into the entry names, so both reach the unpacker.
    ASSERT_EQ(shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'a'); "
                    "d=open(sys.argv[2],'rb').read(); "
                    "[z.writestr(zipfile.ZipInfo(n), d) for n in sys.argv[3:]]; z.close()\" '" +
                    zip + "' '" + escape_file + "' '../" + escape_name + "' '" + tmp_target + "'"),
              0);

    // A link planted in the reply directory beforehand is never read either.
    ::mkdir(reply_dir().c_str(), 0755);
    // The link has the .JUX ending, so the directory search meets it by name. The import has to
    // look at the kind of entry and leave it alone.
    ASSERT_EQ(::symlink(secret.c_str(), (reply_dir() + "/PLANTED.JUX").c_str()), 0);

    Door door(fx, options());
    at_menu(door);
    const std::string shown = upload(door, zip);

    // The reply directory lies directly in the host directory, so "../" would have put the entry
    // at this path.
    EXPECT_FALSE(HostFixture::exists(fx.host_path(escape_name)));
    EXPECT_FALSE(HostFixture::exists(tmp_target));
    ::unlink(tmp_target.c_str());
    // Flattened into the reply directory, the two named entries are ordinary reply files.
    std::set<std::string> texts;
    for (std::size_t k = 1; k <= message_count(); ++k)
        texts.insert(text_of_header(header(k)));
    // Both renamed entries hold the same message with id 2, so whichever is imported second is a
    // duplicate and the set has one "escaped?". Had either link been followed, "secret" would be
    // here as well.
    EXPECT_EQ(texts, (std::set<std::string>{"plain", "escaped?"})) << e2e::printable(shown);
    EXPECT_EQ(as_string(HostFixture::read_file(secret)), secret_bytes)
        << "the link's target is untouched";
    // PLANTED.JUX is neither imported nor deleted, while LINK.JUX from the archive is not present
    // at all.
    EXPECT_EQ(HostFixture::list_dir(reply_dir()), std::vector<std::string>{"PLANTED.JUX"});
    struct stat st;
    // lstat looks at the entry itself. stat would follow the link and report the regular file
    // behind it.
    ASSERT_EQ(::lstat((reply_dir() + "/PLANTED.JUX").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    quit(door);
}

TEST_F(Upload, ArchiveOverTheLimitIsNotUnpacked) {
    const std::string zip = archive(
        "BIG.ZIP",
        {{"BIG.JUX", reply_file({{.conference = 1, .id_a = 1, .text = text_of(5000, 'b')}})}});
    DoorOptions o = options();
    // The single text of 5,000 bytes is already past this limit, so nothing of the archive may be
    // written.
    o.env.push_back("JUX_UNZIP_LIMIT_BYTES=4096");
    o.sysop_terminal = true; // the unpacker's reason goes to the local console
    Door door(fx, o);
    at_menu(door);
    const std::string shown = upload(door, zip);
    EXPECT_EQ(count_of(shown, "Importing To"), 0u);
    EXPECT_EQ(message_count(), 0u);
    EXPECT_TRUE(HostFixture::list_dir(reply_dir()).empty());
    EXPECT_EQ(HostFixture::read_file(fx.host_path("DUPS_JUX.001")).size(), 12012u)
        << "loaded and saved anyway";
    // The archive is removed although it could not be unpacked, so a refused packet does not lie
    // in wait for the next upload.
    expect_node_dir({});
    EXPECT_NE(door.local_output().find("more than the limit"), std::string::npos)
        << door.local_output();
    quit(door);
}

// Whatever the caller's program sends (XMODEM, XMODEM-1K, YMODEM, ZMODEM), and whichever
// protocol the caller set up, the packet arrives as JUX001.ZIP and its messages are
// entered once.
struct SenderCase {
    const char *record; // the caller's protocol.cfg record: its name and program
    const char *program;
    std::vector<std::string> sender;
    const char *mode; // what the receive command says of it
    Line line = Line::pty;
};

class UploadSenders : public Upload, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(UploadSenders, EntersTheMessagesOnce) {
    const SenderCase &c = GetParam();
    // The list now holds one protocol, so the mode in the receive command can have come from this
    // record alone.
    fx.write_protocols({e2e::make_protocol(c.record, c.program, "*F")});
    DoorOptions o = options();
    o.line = c.line;
    // Both messages share id_a and differ in id_b, so the second must not be taken for a duplicate
    // of the first.
    const std::vector<Reply> replies = {
        {.conference = 1, .id_a = 11, .id_b = 1, .text = "First.\r\n"},
        {.conference = 1, .id_a = 11, .id_b = 2, .text = text_of(2500, 'q')},
    };
    // A name of the caller's choosing, and a size no block size divides.
    const std::string zip =
        archive("my replies.zip", {{"R.JUX", reply_file(replies)}, {"PAD.TXT", text_of(777, 'p')}});
    Door door(fx, o);
    at_menu(door);
    const std::size_t mark = start_upload(door);
    // Started as a caller would, once the door has begun to receive (its pause is 3 s).
    std::vector<std::string> argv = {"sh", "-c", "sleep 5; exec \"$@\"", "sh"};
    // In sh -c the word after the script becomes $0, which is what the second "sh" is for. The
    // sender and its arguments follow as "$@", where the space in "my replies.zip" survives.
    argv.insert(argv.end(), c.sender.begin(), c.sender.end());
    argv.push_back(zip);
    std::string err;
    ASSERT_EQ(door.run_on_line(argv, work, 120000, &err), 0) << err;
    // sz spoke ZMODEM, not the YMODEM it falls back to when asked for blocks.
    if (c.sender[0] == "sz") {
        EXPECT_EQ(err.find("Ymodem"), std::string::npos) << e2e::printable(err);
    }
    const std::string shown = finish_upload(door, mark);
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 2u) << e2e::printable(shown);
    ASSERT_EQ(message_count(), 2u);
    // A set makes the comparison independent of the order in which the two messages were entered.
    std::set<std::string> texts = {text_of_header(header(1)), text_of_header(header(2))};
    EXPECT_EQ(texts, (std::set<std::string>{replies[0].text, replies[1].text}));
    EXPECT_EQ(HostFixture::list_dir(reply_dir()), std::vector<std::string>{"PAD.TXT"});
    expect_node_dir({});
    // The mode follows the caller's record and not the program that really sends: with the ZMODEM
    // record it is " /M z" even when sx does the sending. The caller's file name does not appear,
    // as the packet is always stored under the node's own name.
    const std::vector<std::string> want = {std::string("xmodem -N 1 -B 2400 /P 1 /R JUX001.ZIP") +
                                               c.mode,
                                           "pkunzip JUX001.ZIP " + reply_dir() + "/"};
    EXPECT_EQ(commands(), want);
    quit(door);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, UploadSenders,
    ::testing::Values(
        SenderCase{"ZMODEM", "sz", {"sz"}, " /M z"}, SenderCase{"ZMODEM", "sz", {"sb"}, " /M z"},
        SenderCase{"ZMODEM", "sz", {"sx"}, " /M z"},
        SenderCase{"ZMODEM", "sz", {"sx", "-k"}, " /M z"}, SenderCase{"XMODEM", "sx", {"sz"}, ""},
        SenderCase{"XMODEM", "sx", {"sb"}, ""}, SenderCase{"XMODEM", "sx", {"sx"}, ""},
        SenderCase{"Xmodem-1K", "sx", {"sx", "-k"}, ""},
        SenderCase{"YMODEM", "sb", {"sb"}, " /M y"}, SenderCase{"YMODEM", "sb", {"sz"}, " /M y"},
        SenderCase{"ZMODEM", "sz", {"sz"}, " /M z", Line::socket},
        SenderCase{"XMODEM", "sx", {"sx", "-k"}, "", Line::socket}),
    [](const ::testing::TestParamInfo<SenderCase> &info) {
        // The prefix is needed because test names must be unique: the ZMODEM record with sz occurs
        // on both kinds of line.
        std::string n =
            std::string(info.param.line == Line::socket ? "Socket_" : "") + info.param.record + "_";
        for (const std::string &w : info.param.sender)
            n += w;
        // gtest takes letters, digits and underscores in a parameter's name. "Xmodem-1K" with sx
        // -k becomes Xmodem_1K_sx_k.
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// A ZMODEM sender may send several files: the first is the reply packet, the rest is
// removed unread.
TEST_F(Upload, OnlyTheFirstOfSeveralFilesIsTaken) {
    fx.write_protocols({e2e::make_protocol("ZMODEM", "sz", "*F")});
    const std::string first = archive(
        "FIRST.ZIP", {{"A.JUX", reply_file({{.conference = 1, .id_a = 1, .text = "first"}})}});
    const std::string second = archive(
        "SECOND.ZIP", {{"B.JUX", reply_file({{.conference = 1, .id_a = 2, .text = "second"}})}});
    Door door(fx, options());
    at_menu(door);
    const std::size_t mark = start_upload(door);
    std::string err;
    // sz ends with 0, so the second file is accepted on the line and dropped by the receiving
    // side; the caller sees no failed transfer.
    ASSERT_EQ(door.run_on_line({"sz", first, second}, work, 120000, &err), 0) << err;
    finish_upload(door, mark);
    ASSERT_EQ(message_count(), 1u);
    EXPECT_EQ(text_of_header(header(1)), "first");
    // Neither the packet nor the surplus file may remain once the import is done.
    expect_node_dir({});
    quit(door);
}

// A reply packet past JUX_UPLOAD_LIMIT_BYTES: the receive is stopped whatever the
// protocol, nothing of it stays, the caller is offered another try and stderr says why.
// Each sender in a call of its own: every call is seconds of the real protocols.
// Each case is the senders of one call, in turn: the last one stops twice in the same call.
using Senders = std::vector<std::vector<std::string>>;
class UploadOverTheLimit : public Upload, public ::testing::WithParamInterface<Senders> {};

TEST_P(UploadOverTheLimit, PacketIsStoppedAndRemoved) {
    const std::string big = work + "/BIG.ZIP";
    // 150,000 bytes are far past the limit of 4,096, so the receive is stopped in mid-transfer.
    // The bytes need not be a real archive, as no unpacking follows.
    std::string noise(150000, ' ');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    HostFixture::write_file(big, noise);
    fx.write_protocols({e2e::make_protocol("ZMODEM", "sz", "*F")});
    DoorOptions o = options();
    o.env.push_back("JUX_UPLOAD_LIMIT_BYTES=4096");
    o.env.push_back("JUXLOG=" + fx.root() + "/call.log");
    Door door(fx, o);
    at_menu(door);
    // Each argument list is copied, because the file name is appended to it below and GetParam()
    // returns a constant.
    for (std::vector<std::string> argv : GetParam()) {
        SCOPED_TRACE(argv.front());
        std::size_t mark = start_upload(door);
        argv.push_back(big);
        std::string err;
        // A sender ending with 0 would mean that the packet was accepted to its end and thrown
        // away afterwards, not stopped on the way.
        EXPECT_NE(door.run_on_line(argv, work, 120000, &err), 0) << "the sender is stopped";
        ASSERT_TRUE(door.wait_for("RETURN", 10000, mark))
            << e2e::printable(err) << "\nLOG\n"
            << as_string(HostFixture::read_file(fx.root() + "/call.log")) << "\nALL\n"
            << e2e::printable(door.received());
        door.type("\r");
        ASSERT_TRUE(door.wait_for(retry_prompt, 20000, mark));
        // The mark moves forward before "n" is typed, since the menu prompt awaited next must be a
        // new one.
        mark = door.received_size();
        door.type("n");
        ASSERT_TRUE(door.wait_for(menu_prompt, 20000, mark));
        expect_node_dir({});
        // The reply directory is created for unpacking, so its absence shows that the door went
        // back to the menu without trying.
        EXPECT_FALSE(HostFixture::exists(reply_dir()));
    }
    quit(door);
    // Read after quit(), when the door has ended and its stderr is complete. The line must appear
    // once per attempt: twice for the case that sends with sz and then sb in one call.
    EXPECT_EQ(count_of(door.stderr_text(), "was larger than JUX_UPLOAD_LIMIT_BYTES allows"),
              GetParam().size())
        << door.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Senders, UploadOverTheLimit,
                         ::testing::Values(Senders{{"sz"}}, Senders{{"sx", "-k"}}, Senders{{"sb"}},
                                           Senders{{"sz"}, {"sb"}}),
                         [](const ::testing::TestParamInfo<Senders> &info) {
                             // The words are joined with underscores after their leading dashes
                             // are cut, which gives sz, sx_k, sb and sz_sb. Each word needs a
                             // character other than a dash, or substr() would throw.
                             std::string name;
                             for (const std::vector<std::string> &sender : info.param)
                                 for (const std::string &word : sender) {
                                     // Appended piece by piece: GCC 12 misreads a literal
                                     // added to a temporary string (-Wrestrict) at -O3.
                                     if (!name.empty())
                                         name += '_';
                                     name += word.substr(word.find_first_not_of('-'));
                                 }
                             return name;
                         });

// The unpack limits hold for the reply directory as a whole: files earlier uploads left
// there count, and stderr tells the sysop what the directory holds.
TEST_F(Upload, ReplyDirectoryPastTheLimitsRefusesTheArchive) {
    ::mkdir(reply_dir().c_str(), 0755);
    // The sizes are chosen so that neither part passes 4,000 alone: 3,000 bytes are there already
    // and R.JUX brings 1,642, a 142-byte record and its text. Together they make 4,642.
    HostFixture::write_file(reply_dir() + "/OLD.TXT", std::string(3000, 'o'));
    const std::string zip = archive(
        "R.ZIP",
        {{"R.JUX", reply_file({{.conference = 1, .id_a = 1, .text = text_of(1500, 'r')}})}});
    DoorOptions o = options();
    o.env.push_back("JUX_UNZIP_LIMIT_BYTES=4000");
    Door door(fx, o);
    at_menu(door);
    const std::string shown = upload(door, zip);
    EXPECT_NE(shown.find("\r\nThe reply packet could not be unpacked.\r\n"), std::string::npos)
        << e2e::printable(shown);
    EXPECT_EQ(message_count(), 0u);
    // A refusal leaves the directory as it was: the earlier file is not cleared to make room and
    // nothing of the new one is written.
    EXPECT_EQ(HostFixture::list_dir(reply_dir()), std::vector<std::string>{"OLD.TXT"});
    quit(door);
    EXPECT_NE(door.stderr_text().find("the reply directory " + reply_dir() +
                                      " holds 1 files of 3000 bytes"),
              std::string::npos)
        << door.stderr_text();
}

// The sysop's way to try an upload: an archive from juxtool make-reply, sent with sz,
// enters its messages once; the same archive again is all duplicates; a new one is new.
TEST_F(Upload, JuxtoolMakeReplyArchiveGoesInOnce) {
    const std::string juxtool = e2e::build_path("juxtool");
    auto make = [&](const std::string &name, const std::string &text) {
        const std::string path = work + "/" + name;
        // A second --conference begins a second message, so one call of the tool gives a packet
        // with two, one for each conference this caller may write to.
        EXPECT_EQ(shell("'" + juxtool + "' make-reply '" + path +
                        "' --conference 1 --to Sysop --subject Trying --text '" + text +
                        "' --conference 2 --text 'second' >/dev/null"),
                  0);
        return path;
    };
    const std::string first = make("TRY1.ZIP", "first try");
    Door door(fx, options());
    at_menu(door);
    std::string shown = upload(door, first);
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 1u) << e2e::printable(shown);
    EXPECT_EQ(count_of(shown, "Importing To Echo Net\r\n"), 1u) << e2e::printable(shown);
    ASSERT_EQ(message_count(), 2u);
    EXPECT_EQ(header(1).to_name(), "Sysop");
    EXPECT_EQ(header(1).subject(), "Trying");
    // The text was given without a line end, so the CR LF comes from the tool.
    EXPECT_EQ(text_of_header(header(1)), "first try\r\n");

    // All uploads of this test run in one call, so duplicates must be recognised from the table in
    // use and not only after a restart.
    shown = upload(door, first);
    EXPECT_EQ(count_of(shown, duplicate_line), 2u) << e2e::printable(shown);
    // The second message has the same text, "second", in both archives and is still entered twice.
    // Each run of the tool has to give its messages new ids.
    shown = upload(door, make("TRY2.ZIP", "second try"));
    EXPECT_EQ(count_of(shown, "Importing To"), 2u) << e2e::printable(shown);
    EXPECT_EQ(message_count(), 4u);
    quit(door);
}

// rx asks for the first block with 'C'; a run of CAN bytes then cancels the receive.
void cancel_receive(Door &door, std::size_t mark) {
    // Any capital C from the mark on ends this wait, so the mark must lie behind the door's own
    // text, as the value start_upload() returns does. Cancelling before the receiver has asked
    // could send the bytes to the door instead.
    ASSERT_TRUE(door.wait_for("C", 30000, mark));
    door.type(std::string(10, '\x18'));
}

TEST_F(Upload, FailedReceiveOffersRetryAndKeepsTheOldArchive) {
    // A reply archive left by an earlier call must survive failed receives; the work
    // directory of a receive that was killed outright is swept away.
    HostFixture::write_file(fx.node_path("JUX001.ZIP"), "OLD ARCHIVE");
    ::mkdir(fx.node_path(".xmodem-rx.stale").c_str(), 0700);
    HostFixture::write_file(fx.node_path(".xmodem-rx.stale/data"), "partial");
    const std::string zip = archive(
        "R.ZIP", {{"R.JUX", reply_file({{.conference = 1, .id_a = 1, .text = "finally"}})}});
    Door door(fx, options());
    at_menu(door);

    std::size_t mark = start_upload(door);
    cancel_receive(door, mark);
    ASSERT_TRUE(door.wait_for("RETURN", 30000, mark));
    door.type("\r");
    ASSERT_TRUE(door.wait_for(retry_prompt, 20000, mark));
    mark = door.received_size();
    door.type("y");
    ASSERT_TRUE(door.wait_for(begin_line, 20000, mark));
    // The mark is taken after begin_line has come a second time, so the 'C' of the first attempt
    // cannot be mistaken for that of the second.
    cancel_receive(door, door.received_size());
    ASSERT_TRUE(door.wait_for("RETURN", 30000, mark));
    door.type("\r");
    ASSERT_TRUE(door.wait_for(retry_prompt, 20000, mark));
    mark = door.received_size();
    door.type("n");
    ASSERT_TRUE(door.wait_for(menu_prompt, 20000, mark));
    // Two receives have failed by now and the old archive has its old bytes, so a receive may put
    // its file in place only after it has succeeded.
    EXPECT_EQ(as_string(HostFixture::read_file(fx.node_path("JUX001.ZIP"))), "OLD ARCHIVE");
    EXPECT_FALSE(HostFixture::exists(reply_dir())) << "no unpacking after No";
    // JUX001.ZIP is named as allowed and .xmodem-rx.stale is not, so this also checks that the
    // leftover directory has been swept away.
    expect_node_dir({"JUX001.ZIP"});

    // The next try succeeds and replaces it.
    const std::string shown = upload(door, zip);
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 1u);
    EXPECT_EQ(message_count(), 1u);
    // The archive is gone now: it was replaced by the new packet and deleted after unpacking.
    expect_node_dir({});
    quit(door);
}

TEST_F(Upload, CarrierDroppedBeforeTheDriver) {
    Door door(fx, options());
    at_menu(door);
    start_upload(door);
    // The door pauses between its announcement and the start of the driver, and start_upload()
    // returns inside that pause. The carrier is therefore lost before any program has been
    // started.
    door.drop_carrier();
    EXPECT_EQ(door.wait_exit(), 0);
    // An exit forced by a lost carrier must still remove the lock file, as a normal one does.
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    EXPECT_TRUE(commands().empty()) << "no driver on a dead line";
    expect_node_dir({});
}

TEST_F(Upload, CarrierDroppedDuringTheDriver) {
    Door door(fx, options());
    at_menu(door);
    const std::size_t mark = start_upload(door);
    ASSERT_TRUE(door.wait_for("C", 30000, mark)); // rx is running
    door.drop_carrier();
    EXPECT_EQ(door.wait_exit(), 0);
    EXPECT_FALSE(HostFixture::exists(fx.lock_path()));
    // The receive is the one command in the log: after the driver returns, the door has to look at
    // the carrier before it goes on to unpack.
    EXPECT_EQ(commands(), std::vector<std::string>{"xmodem -N 1 -B 2400 /P 1 /R JUX001.ZIP"});
    EXPECT_EQ(message_count(), 0u);
    expect_node_dir({}, true); // no partial archive
}

class LocalUpload : public Upload {
  protected:
    e2e::Node node_record() override {
        e2e::Node n;
        // Local mode makes the door take its keys from the console, which is why the test below
        // uses the local calls for typing and waiting.
        n.local_mode = 1;
        return n;
    }
};

// At the node's own console there is no carrier: the driver still runs, and the archive the
// sysop put in place by hand is unpacked whatever the driver said.
TEST_F(LocalUpload, UnpacksTheArchivePlacedByHand) {
    const std::string zip =
        archive("L.ZIP", {{"L.JUX", reply_file({{.conference = 1, .id_a = 1, .text = "local"}})}});
    // The archive must be in place before the U command, under the name the receive would have
    // given it, as nothing arrives over a line here.
    ASSERT_EQ(shell("cp '" + zip + "' '" + fx.node_path("JUX001.ZIP") + "'"), 0);
    DoorOptions o = options();
    o.line = Line::none;
    o.sysop_terminal = true;
    Door door(fx, o);
    ASSERT_TRUE(door.wait_local("JUX MENU"));
    door.type_local("u");
    ASSERT_TRUE(door.wait_local("Begin Xmodem/Xmodem1K Send NOW."));
    ASSERT_TRUE(door.wait_local("RETURN", 30000));
    door.type_local("\r");
    ASSERT_TRUE(door.wait_local("Importing To General", 60000));
    const std::size_t imported = door.local_output().find("Importing To General");
    // RETURN is asked for twice on this console too. Searching from the import's line passes over
    // the first prompt, so message_count() below is read only when the import is done.
    ASSERT_TRUE(door.wait_local("RETURN", 30000, imported)); // the import has ended
    door.type_local("\r");
    EXPECT_EQ(message_count(), 1u);
    EXPECT_EQ(text_of_header(header(1)), "local");
    const std::vector<std::string> want = {"xmodem -N 1 -B 2400 /P 1 /R JUX001.ZIP",
                                           "pkunzip JUX001.ZIP " + reply_dir() + "/"};
    EXPECT_EQ(commands(), want);
    // An archive placed by hand is treated like a received one and deleted after unpacking.
    EXPECT_FALSE(HostFixture::exists(fx.node_path("JUX001.ZIP")));
    door.type_local("q");
    EXPECT_EQ(door.wait_exit(), 0) << door.stderr_text();
}

// Node 7 on COM2 at 2400 bps: the node's number and port reach the command lines, the
// reply directory and the duplicate table.
class NodeSevenUpload : public Upload {
  protected:
    NodeSevenUpload() : Upload(7) {}
    e2e::Node node_record() override {
        e2e::Node n;
        // The record counts ports from 0 and the command line from 1, so this gives /P 2.
        // options() still passes /P 1, so the number in the log must come from the record.
        n.port_number = 1;
        return n;
    }
};

TEST_F(NodeSevenUpload, CommandLinesNameTheNodeAndPort) {
    const std::string zip =
        archive("R.ZIP", {{"R.JUX", reply_file({{.conference = 1, .id_a = 1, .text = "seven"}})}});
    Door door(fx, options());
    at_menu(door);
    EXPECT_EQ(count_of(upload(door, zip), "Importing To General\r\n"), 1u);
    EXPECT_EQ(reply_dir(), fx.host_dir() + "/tarc7");
    // The node number is written plainly in /N and tarc7 but filled to three digits in JUX007.ZIP
    // and DUPS_JUX.007.
    const std::vector<std::string> want = {"xmodem -N 7 -B 2400 /P 2 /R JUX007.ZIP",
                                           "pkunzip JUX007.ZIP " + fx.host_dir() + "/tarc7/"};
    EXPECT_EQ(commands(), want);
    EXPECT_EQ(HostFixture::read_file(fx.host_path("DUPS_JUX.007")).size(), 12012u);
    EXPECT_TRUE(HostFixture::list_dir(reply_dir()).empty());
    expect_node_dir({});
    quit(door);
}

// Doors on three nodes upload at once into the same holding files.
TEST(UploadNodes, ConcurrentImportsKeepEveryMessageWhole) {
    constexpr int nodes = 3;
    constexpr int per_node = 150;
    HostFixture fx;
    fx.standard();
    fx.add_conference(1, {"General", 0, 0, 0});
    const std::string work = fx.root() + "/caller";
    ::mkdir(work.c_str(), 0755);

    auto text_for = [](int node, int k) {
        // The text follows from node and number alone, so the check at the end can rebuild it from
        // the two ids in a header. Lengths vary between messages: the filler is 147 bytes for node
        // 1, message 0, and 178 for message 1.
        return "node " + std::to_string(node) + " message " + std::to_string(k) + ": " +
               text_of(50 + static_cast<std::size_t>((node * 97 + k * 31) % 1500),
                       static_cast<char>('a' + node));
    };
    std::vector<std::unique_ptr<Door>> doors;
    std::vector<std::string> zips;
    for (int node = 1; node <= nodes; ++node) {
        std::vector<Reply> replies;
        for (int k = 0; k < per_node; ++k)
            replies.push_back({.conference = 1,
                               .id_a = static_cast<uint16_t>(node),
                               .id_b = static_cast<uint16_t>(k),
                               .text = text_for(node, k)});
        const std::string dir = work + "/n" + std::to_string(node);
        ::mkdir(dir.c_str(), 0755);
        HostFixture::write_file(dir + "/N" + std::to_string(node) + ".JUX", reply_file(replies));
        zips.push_back(work + "/N" + std::to_string(node) + ".ZIP");
        ASSERT_EQ(shell("cd '" + dir + "' && zip -q '" + zips.back() + "' *.JUX"), 0);

        // Node n: its own directory with out<n>.qbs and user<n>.qbs, and its lock file.
        const std::string node_dir = fx.root() + "/node" + std::to_string(node);
        ::mkdir(node_dir.c_str(), 0755);
        e2e::User u;
        // A name of its own for each caller lets the final check tell whether a header got the
        // sender of another node.
        u.name = "CALLER " + std::to_string(node);
        hostdata::UserRecord ur = e2e::make_user_record(u);
        hostdata::NodeRecord nr =
            e2e::make_node_record(e2e::Node{.call_deadline = e2e::call_clock_in_minutes(60)});
        HostFixture::write_file(node_dir + "/out" + std::to_string(node) + ".qbs",
                                std::vector<uint8_t>(nr.bytes.begin(), nr.bytes.end()));
        HostFixture::write_file(node_dir + "/user" + std::to_string(node) + ".qbs",
                                std::vector<uint8_t>(ur.bytes.begin(), ur.bytes.end()));
        // The lock files lie together in the host directory under the node's number, so the three
        // doors do not share one.
        HostFixture::write_file(fx.host_path("LOCK" + std::to_string(node) + ".PRG"), "");
        DoorOptions o;
        o.args = {"/N", std::to_string(node), "/P", "1", "/B", "2400"};
        o.cwd = node_dir;
        doors.push_back(std::make_unique<Door>(fx, o));
    }
    std::vector<std::size_t> marks;
    for (auto &d : doors)
        ASSERT_TRUE(d->wait_for(menu_prompt));
    for (auto &d : doors) {
        // U is typed on all three nodes before the test waits for any of them, so that their
        // uploads overlap.
        marks.push_back(d->received_size());
        d->type("u");
    }
    std::vector<std::unique_ptr<e2e::OutsideProgram>> senders;
    for (int i = 0; i < nodes; ++i) {
        ASSERT_TRUE(doors[i]->wait_for(begin_line, 20000, marks[i]));
        // start_on_line() does not wait for the sender to end, unlike run_on_line(); with the
        // latter the transfers would run one after another.
        senders.push_back(doors[i]->start_on_line({"sx", "-k", zips[i]}, work));
    }
    for (auto &s : senders)
        ASSERT_EQ(s->wait(), 0) << s->stderr_text();
    for (int i = 0; i < nodes; ++i) {
        ASSERT_TRUE(doors[i]->wait_for("RETURN", 30000, marks[i]));
        doors[i]->type("\r");
    }
    // All three unpack and import at about the same time.
    for (int i = 0; i < nodes; ++i) {
        ASSERT_TRUE(doors[i]->wait_for(unzipping, 30000, marks[i]));
        const std::size_t unpack = after(*doors[i], unzipping, marks[i]);
        ASSERT_TRUE(doors[i]->wait_for("RETURN", 60000, unpack));
        // Each caller must see the lines of their own 150 messages and none of the others',
        // although all go into the same files.
        EXPECT_EQ(count_of(doors[i]->received_since(unpack), "Importing To General\r\n"),
                  static_cast<std::size_t>(per_node));
    }
    for (auto &d : doors) {
        const std::size_t before_return = d->received_size();
        d->type("\r");
        ASSERT_TRUE(d->wait_for(menu_prompt, 20000, before_return));
        d->type("q");
        EXPECT_EQ(d->wait_exit(), 0);
    }

    const std::string headers = as_string(HostFixture::read_file(fx.host_path("HDRH.SYS")));
    const std::string texts = as_string(HostFixture::read_file(fx.host_path("TXTH.SYS")));
    const std::size_t total = static_cast<std::size_t>(nodes) * per_node;
    // 450 messages and the base header make 451 records, or 76,670 bytes. A lost or overwritten
    // append would leave the file shorter.
    ASSERT_EQ(headers.size(), (total + 1) * 170);
    std::set<std::pair<int, int>> seen;
    uint64_t bytes = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        hostdata::MessageHeader h;
        headers.copy(reinterpret_cast<char *>(h.data()), 170, k * 170);
        // The insertion fails for a pair of ids seen before. With 450 headers and no pair
        // repeated, every message of every node is there once.
        EXPECT_TRUE(seen.insert({h.id_a(), h.id_b()}).second) << "message " << k << " twice";
        EXPECT_EQ(h.from_name(), "CALLER " + std::to_string(h.id_a()));
        const std::string want = text_for(h.id_a(), h.id_b());
        // The bounds are tested first because compare() throws when the offset lies past the end
        // of the string.
        EXPECT_TRUE(h.text_offset() + want.size() <= texts.size() &&
                    texts.compare(h.text_offset(), want.size(), want) == 0 &&
                    static_cast<std::size_t>(h.text_length()) == want.size())
            << "text of message " << k;
        bytes += static_cast<uint64_t>(h.text_length());
    }
    EXPECT_EQ(seen.size(), total);
    // Every text has been found whole at its offset, so equal totals mean that TXTH.SYS holds no
    // stray bytes beside them.
    EXPECT_EQ(texts.size(), bytes);
    hostdata::BaseHeader base;
    headers.copy(reinterpret_cast<char *>(base.data()), 170, 0);
    EXPECT_EQ(base.high_msg(), total);
}

// A caller who reads nothing while the door shows 2,000 lines holds no host file: another
// node's import runs to its end meanwhile, and the first caller still gets every line.
TEST_F(Upload, AnotherNodeImportsWhileTheCallerReadsNothing) {
    // One message is entered and 1,999 are refused. That is exactly 2,000, so the upload limit
    // does not stop the packet, and the refusals give the door far more to show than the messages
    // give it to write.
    std::vector<Reply> r = {{.conference = 1, .id_a = 1, .text = "entered on node 1"}};
    for (uint16_t k = 2; k <= 2000; ++k)
        r.push_back({.conference = 3, .id_a = k, .text = "refused"});
    const std::string zip = archive("MANY.ZIP", {{"MANY.JUX", reply_file(r)}});
    const std::string node2_dir = fx.host_path("tarc2");
    ::mkdir(node2_dir.c_str(), 0755);
    HostFixture::write_file(node2_dir + "/N2.JUX",
                            reply_file({{.conference = 1, .id_a = 77, .text = "from node 2"}}));

    Door door(fx, options());
    at_menu(door);
    const std::size_t mark = start_upload(door);
    send(door, zip);
    ASSERT_TRUE(door.wait_for("RETURN", 30000, mark));
    door.type("\r");
    ASSERT_TRUE(door.wait_for(unzipping, 30000, mark));
    // From here on nobody reads the caller's side of the line.
    auto asleep = door.start_on_line({"sleep", "60"});

    // Node 1's group is in once high_msg counts it; its lines are on their way to a caller
    // who takes none of them.
    auto high_msg = [&] {
        const std::string h = as_string(HostFixture::read_file(fx.host_path("HDRH.SYS")));
        // A missing or short file leaves this header as constructed, so polling may begin before
        // the import has created HDRH.SYS.
        hostdata::BaseHeader base;
        if (h.size() >= 170)
            h.copy(reinterpret_cast<char *>(base.data()), 170, 0);
        return base.high_msg();
    };
    // Polls every 50 ms, at most 600 times, so it waits for up to 30 seconds of sleeping time.
    for (int i = 0; i < 600 && high_msg() < 1; ++i)
        ::usleep(50000);
    ASSERT_EQ(high_msg(), 1) << "node 1 imported";
    ::usleep(300000);

    // Node 2's import, in a process of its own, with 20 seconds to finish.
    std::fflush(nullptr);
    // stdio buffers were flushed just before, as the child would otherwise hold a copy of pending
    // output. A separate process also has its own settings and caller record, so the assignments
    // below do not reach the test.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        base::Settings &s = base::settings();
        s.host_dir = fx.host_dir();
        s.text_dir = fx.text_dir();
        s.header_dir = fx.header_dir();
        s.node_number = 2;
        hostdata::user_record().set_user_name("NODE TWO CALLER");
        hostdata::user_record().set_security_level(10);
        video::con_init(false);
        ::_exit(replies::import_reply_directory(node2_dir) == 0 ? 0 : 1);
    }
    int status = 0;
    // If node 2 is held up, its alarm ends it by a signal. The wait therefore comes back in any
    // case, and WIFEXITED is false for such a child.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "node 2's import did not finish: status " << status;
    // Both nodes are counted in the same base header, so node 2 appended after node 1's message
    // and did not write over it.
    EXPECT_EQ(high_msg(), 2);
    // Without this check the test could pass because node 1 had already finished, and the overlap
    // it is meant to show would not have taken place.
    EXPECT_TRUE(door.running()) << "node 1 is still showing its lines";

    asleep.reset(); // the caller reads again
    ASSERT_TRUE(door.wait_for("RETURN", 60000, after(door, unzipping, mark)));
    const std::string shown = door.received_since(after(door, unzipping, mark));
    // The lines held back on the line must all arrive in the end: 1,999 refusals, with none
    // dropped while nobody was reading.
    EXPECT_EQ(count_of(shown, access_line), 1999u);
    EXPECT_EQ(count_of(shown, "Importing To General\r\n"), 1u);
    door.type("\r");
    ASSERT_TRUE(door.wait_for(menu_prompt, 20000, door.received_size() - 1));
    quit(door);
}

} // namespace
