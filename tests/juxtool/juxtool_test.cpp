// juxtool through its real binary: listings of small fixtures, the demo directory, and the
// errors on missing and cut-short files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"

namespace {

// Outcome of one run: the exit code, or -1 when the command did not end by an ordinary exit, and
// everything it printed, with standard error mixed into standard output.
struct Result {
    int status;
    std::string out;
};

// Runs juxtool without the caller's VANTOR (env: assignments to make instead); a command
// that would hang ends after a minute with status 124.
Result run(const std::string &args, const std::string &env = "") {
    // env handles -u before the assignments, so a VANTOR given in `env` still reaches juxtool
    // while one inherited from the caller does not. The whole string goes through the shell: a
    // test has to quote an argument that holds spaces or *, and 2>&1 lets the tests look for error
    // messages in the same text as listings.
    std::string cmd = "env -u VANTOR " + env + " timeout 60 " + std::string(JUX_BUILD_DIR) +
                      "/juxtool " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, {}};
    char buf[4096];
    size_t n;
    // The pipe is drained to its end before pclose, since a long listing would otherwise fill it
    // and leave juxtool blocked on its write. Appending by count keeps zero bytes in the output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A wait status is not an exit code: WEXITSTATUS has a meaning only when WIFEXITED holds. The
    // -1 for any other ending matches neither the 0 nor the 2 that the tests ask for.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A fresh directory for the length of one test. The object must outlive every run that uses its
// path, because the destructor deletes the tree.
class TempDir {
  public:
    TempDir() {
        // $TMPDIR first: the test command gives each run a directory of its own.
        std::string tmpl_path =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/juxtool-test-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer;
        // that is why the template is a local std::string and not a literal.
        char *tmpl = tmpl_path.data();
        path = mkdtemp(tmpl);
    }
    // Removes whatever the test and juxtool left, subdirectories included. The quotes keep a
    // $TMPDIR that contains spaces in one piece.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Appends a record's raw bytes to a file image. The length is passed explicitly because records
// contain zeros, which would end a C string early. Works for any type with a `bytes` container of
// single bytes.
template <class R> void put(std::string &out, const R &rec) {
    out.append(reinterpret_cast<const char *>(rec.bytes.data()), rec.bytes.size());
}

// Creates the file or replaces its whole content. The stream is a temporary, so it is flushed and
// closed at the end of the statement and the bytes are in place before a following run() reads
// them.
void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Two messages chosen for their edges: the first has 10 bytes of text, the second none, and the
// second sender's name has no room for a terminating zero. Several tests depend on the exact
// layout, so a change here also changes the expected table and the cut-short case.
std::string reply_fixture() {
    return hostdata::reply_file_bytes({
        {.conference = 3,
         .text = "0123456789",
         .from = "Ann Reader",
         .to = "All",
         .subject = "Hello"},
        {.conference = 7,
         .from = "A name of exactly thirty-six chars!!", // fills the field, no zero
         .to = "Sysop",
         .subject = "Empty"},
    });
}

TEST(JuxtoolListings, PacketFileTable) {
    TempDir d;
    write(d.path + "/R.JUX", reply_fixture());
    Result r = run("show-packet " + d.path + "/R.JUX");
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so column widths count. The 36-character sender is cut to its
    // first 20 characters, "A name of exactly th", and the sizes 10 and 0 are the text lengths
    // from the fixture.
    EXPECT_EQ(r.out, d.path + "/R.JUX\n"
                              "Conf  From                 To                   Subject"
                              "                          Size\n"
                              "3     Ann Reader           All                  Hello"
                              "                              10\n"
                              "7     A name of exactly th Sysop                Empty"
                              "                               0\n"
                              "2 message(s)\n");
}

// Entries are listed in file order, not by number: conference 3 comes before 1. The second name is
// 31 characters long and has to come out uncut.
TEST(JuxtoolListings, ConfigEntries) {
    TempDir d;
    std::string b;
    hostdata::ConfigEntry e;
    e.set_name("Main Board");
    e.set_number(3);
    put(b, e);
    e.set_name("Thirty-one characters long name");
    e.set_number(1);
    put(b, e);
    write(d.path + "/14050927.CTL", b);
    Result r = run("show-packet " + d.path + "/14050927.CTL");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, d.path + "/14050927.CTL\nNumber Conference\n3      Main Board\n"
                              "1      Thirty-one characters long name\n2 entries\n");
}

// Builds a message base by hand, one base header followed by one message header, and then a user
// record with two conference entries.
TEST(JuxtoolListings, BaseAndUser) {
    TempDir d;
    std::string hdr;
    hostdata::BaseHeader base;
    base.set_high_msg(1);
    base.set_low_msg(1);
    put(hdr, base);
    hostdata::MessageHeader h;
    h.set_from_name("Ben");
    h.set_to_name("Cleo");
    h.set_subject("Disk");
    h.set_flag_byte1(0x20);
    h.set_conference(2);
    h.set_text_length(42);
    h.set_id_a(1);
    h.set_id_b(2);
    h.set_id_c(0xabcd);
    put(hdr, h);
    // The command gets a directory and a number, and finds the file by name: "show-base DIR 2"
    // reads DIR/hdr2.sys.
    write(d.path + "/hdr2.sys", hdr);
    Result r = run("show-base " + d.path + " 2");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("high_msg 1  low_msg 1\n"), std::string::npos) << r.out;
    // Shows how the fields are printed: flag byte 0x20 appears as x--, the text length as 42, and
    // the three id parts as four hex digits each, so 1, 2 and 0xabcd become 0001:0002:abcd.
    EXPECT_NE(r.out.find("1     Ben                  Cleo                 Disk"
                         "                       2     x--        0     42 0001:0002:abcd\n"),
              std::string::npos)
        << r.out;

    hostdata::UserRecord u;
    u.set_user_name("Demo Caller");
    // Conference slots count from 1. Slot 1 holds conference 4 with last read 17 and slot 2 holds
    // conference 1 with last read 0; the listing below must keep slot order and not leave out the
    // zero.
    u.set_conf_count(2);
    u.set_conf_number(1, 4);
    u.set_last_read(1, 17);
    u.set_conf_number(2, 1);
    u.set_last_read(2, 0);
    u.set_security_level(20);
    u.set_display_flags(1);
    std::string ub;
    put(ub, u);
    write(d.path + "/user1.qbs", ub);
    r = run("show-user " + d.path + "/user1.qbs");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Name            Demo Caller\n"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("Entry  Conference Last read\n1      4          17\n2      1          0\n"),
        std::string::npos)
        << r.out;
}

// Only a non-zero status is asked for here, together with a part of the message that tells one
// failure from another.
TEST(JuxtoolErrors, MissingAndCutShortFiles) {
    TempDir d;
    struct Case {
        std::string args, expect;
    } cases[] = {
        {"show-packet " + d.path + "/none.JUX", "cannot open"},
        {"show-user " + d.path + "/short.qbs", "record cut short (300 of 452 bytes)"},
        {"show-packet " + d.path + "/cut.JUX", "ends inside the text of message 1"},
        {"show-base " + d.path + " 9", "cannot open"},
        {"show-base " + d.path + " 0", "N must be"},
        {"frobnicate", "unknown command"},
    };
    write(d.path + "/short.qbs", std::string(300, 'x'));
    // 142 bytes are the first message's fixed record, and 4 more are the start of its 10-byte
    // text, so the file ends inside the text and not inside a record.
    write(d.path + "/cut.JUX", reply_fixture().substr(0, 142 + 4));
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(JuxtoolDemo, MakesACompleteHostDirectory) {
    TempDir d;
    Result r = run("make-demo " + d.path + "/demo");
    ASSERT_EQ(r.status, 0) << r.out;
    // A sample from each part of the tree: host files at the top, message bases, node files and
    // the start script. Only their presence is tested here; the listings below look into some of
    // them.
    for (const char *f : {"sysinfo.qbs", "msgboard.qbs", "protocol.cfg", "comport.dat", "key.def",
                          "msgs/hdr1.sys", "msgs/txt6.sys", "node1/out1.qbs", "node1/user1.qbs",
                          "node1/JUX001.ZIP", "start-node1.sh"}) {
        std::ifstream in(d.path + "/demo/" + f);
        EXPECT_TRUE(in.good()) << f;
    }
    // The packet is a ZIP archive, so the listing has to name the member it came from, DEMO.JUX,
    // as well as count its messages.
    r = run("show-packet " + d.path + "/demo/node1/JUX001.ZIP");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DEMO.JUX"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 message(s)"), std::string::npos) << r.out;
    r = run("show-base " + d.path + "/demo/msgs 1");
    // The header's own counter and the number of records found in the file are checked separately;
    // both must be 120 for the base to agree with itself.
    EXPECT_NE(r.out.find("high_msg 120  low_msg 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("120 message record(s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
}

// Returns the file byte for byte. A file that cannot be opened gives an empty string, so comparing
// with non-empty expected content, or checking the size first, also catches a missing file.
std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Output a terminal can show safely: printable ASCII and line ends only.
bool terminal_safe(const std::string &out) {
    // Tabs, carriage returns and DEL (0x7f) fail as well as escape bytes. As unsigned values,
    // bytes from 0x80 up compare above 0x7f instead of turning negative.
    for (unsigned char c : out)
        if (c != '\n' && (c < 0x20 || c >= 0x7f))
            return false;
    return true;
}

// A table of two 156-byte records, 312 bytes in all. Tests cut it, extend it and compare against
// it by those offsets, so the record count and order matter. The first record has every field the
// tests later expect to survive an edit; the second leaves rate 9600 and use count at zero.
std::string protocol_table() {
    std::string b;
    hostdata::ProtocolRecord r;
    r.set_name("Zmodem");
    r.set_program("sz");
    r.set_arguments("-b *F");
    r.set_rate_2400(235);
    r.set_rate_9600(950);
    r.set_use_count(7);
    r.bytes[152] = 0xA5; // a byte no field names: kept by set-protocol
    put(b, r);
    // Starting from a new record clears every byte. Reusing the old one would carry the first
    // record's use count, rate 9600 and the 0xA5 byte into the second.
    r = hostdata::ProtocolRecord{};
    r.set_name("Copy");
    r.set_program("cp");
    r.set_arguments("*F /srv/dl/");
    r.set_rate_2400(300);
    put(b, r);
    return b;
}

TEST(JuxtoolSettings, ShowNodeAndProtocols) {
    TempDir d;
    hostdata::NodeRecord n;
    n.set_port_speed(19200);
    n.set_port_number(1);
    // The unit is a hundredth of a second counted from Sunday midnight: 3 days are 25,920,000, 14
    // hours 5,040,000 and 30 minutes 180,000, together the 31,140,000 shown in the expected
    // output.
    n.set_call_deadline(3 * 8640000 + 14 * 360000 + 30 * 6000); // Wednesday 14:30:00
    n.set_local_mode(0);
    std::string nb;
    put(nb, n);
    write(d.path + "/out1.qbs", nb);
    Result r = run("show-node " + d.path + "/out1.qbs");
    EXPECT_EQ(r.status, 0) << r.out;
    // The port is stored as an index from zero, so 1 is shown as COM2.
    EXPECT_NE(r.out.find("Line speed      19200 bps\nPort            COM2 (index 1)\n"
                         "Call deadline   31140000 (Wed 14:30:00)\nLocal mode      off (0)\n"),
              std::string::npos)
        << r.out;

    write(d.path + "/protocol.cfg", protocol_table());
    r = run("show-protocols " + d.path + "/protocol.cfg");
    EXPECT_EQ(r.status, 0) << r.out;
    // Program and arguments are separate fields in the record but are listed as one command, "sz"
    // and "-b *F" as "sz -b *F". The numbers after it are rate 2400, rate 9600 and use count.
    EXPECT_NE(
        r.out.find("1   Zmodem    sz -b *F                                    235    950      7\n"
                   "2   Copy      cp *F /srv/dl/                              300      0      0\n"
                   "2 protocol(s)\n"),
        std::string::npos)
        << r.out;
}

TEST(JuxtoolSettings, SetProtocolReplacesOnlyTheNamedFields) {
    TempDir d;
    const std::string path = d.path + "/protocol.cfg";
    const std::string before = protocol_table();
    write(path, before);
    // The command is split at its first space: "sz" becomes the program and "-e -b *F" the
    // arguments. The outer quotes are for the shell that run() goes through.
    Result r = run("set-protocol " + path + " 1 --command 'sz -e -b *F' --rate-9600 1100");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string want = before;
    hostdata::ProtocolRecord rec;
    // The expected file is made by loading record 1 from the old bytes, changing just the fields
    // named on the command line and putting the 156 bytes back. Comparing the whole file then also
    // proves that record 2 did not move or change.
    std::copy(before.begin(), before.begin() + 156, rec.bytes.begin());
    rec.set_program("sz");
    rec.set_arguments("-e -b *F");
    rec.set_rate_9600(1100);
    want.replace(0, 156, reinterpret_cast<const char *>(rec.bytes.data()), 156);
    EXPECT_EQ(read(path), want); // name, rate 2400, use count and byte 152 kept

    // Record 3 is one past the end: added whole.
    r = run("set-protocol " + path + " 3 --name Ymodem --command 'sb -k -b *F' --rate-2400 225");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string after = read(path);
    // Adding record 3 must make the file exactly 468 bytes. The check is fatal because the copy
    // below takes everything from offset 312 on and would overrun the record if the file were
    // longer.
    ASSERT_EQ(after.size(), 3u * 156u);
    // The first two records must still be as the previous command left them.
    EXPECT_EQ(after.substr(0, 312), want.substr(0, 312));
    std::copy(after.begin() + 312, after.end(), rec.bytes.begin());
    EXPECT_EQ(rec.name(), "Ymodem");
    EXPECT_EQ(rec.program(), "sb");
    EXPECT_EQ(rec.arguments(), "-k -b *F");
    EXPECT_EQ(rec.rate_2400(), 225);
    EXPECT_EQ(rec.use_count(), 0u);
}

TEST(JuxtoolSettings, SetUserKeepsEveryOtherByte) {
    TempDir d;
    std::string user(452, '\0');
    // Neighbouring bytes differ by 7, so a byte that is shifted, cleared or copied from the wrong
    // place shows up. The two bytes that will change start as 0xF1 and 0xF8, which makes the write
    // of both visible.
    for (std::size_t i = 0; i < user.size(); ++i)
        user[i] = static_cast<char>(i * 7 + 1);
    ::mkdir((d.path + "/node1").c_str(), 0755);
    const std::string path = d.path + "/node1/user1.qbs";
    write(path, user);
    ::chmod(path.c_str(), 0640);
    Result r = run("set-user " + path + " --protocol 3"); // no table to check it against
    ASSERT_EQ(r.status, 0) << r.out;
    std::string want = user;
    // The protocol number is 16 bits, low byte first, at offset 400, so 3 is stored as 03 00. The
    // high byte has to be written too, or the old 0xF8 would remain in the number.
    want[400] = 3;
    want[401] = 0;
    EXPECT_EQ(read(path), want);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the atomic replacement keeps the permissions
    // Reads the number back through the tool itself, which ties the byte offset checked above to
    // the field that show-user prints.
    EXPECT_EQ(run("show-user " + path).out.find("Protocol        3\n") != std::string::npos, true);
}

// Every command on a file that is not what it expects: exit 2, one plain line, the file
// untouched.
TEST(JuxtoolSettings, WrongFilesAreRefused) {
    TempDir d;
    std::string board;
    // Three records of 220 bytes make 660, which fits neither the 452-byte user record nor the
    // 180-byte node record, so size alone gives this file away.
    for (int i = 0; i < 3; ++i) {
        hostdata::ConferenceRecord c;
        c.set_name("Conference " + std::to_string(i));
        put(board, c);
    }
    write(d.path + "/msgboard.qbs", board);
    // The length is that of a user record on purpose: a size check would accept it, and only the
    // signature in the first four bytes shows that it is an archive.
    const std::string zip = "PK\x03\x04" + std::string(448, 'z'); // 452 bytes, a ZIP
    write(d.path + "/JUX001.ZIP", zip);
    write(d.path + "/protocol.cfg", protocol_table());
    // One whole 156-byte record and 44 bytes of the next, so the length is no multiple of the
    // record size.
    write(d.path + "/short.cfg", protocol_table().substr(0, 200));
    // One full 170-byte record followed by 50 bytes of another.
    write(d.path + "/hdr1.sys", std::string(170 + 50, '\0'));
    write(d.path + "/bad.CTL", std::string(50, 'c'));
    struct Case {
        std::string args, expect;
    } cases[] = {
        {"show-user " + d.path + "/msgboard.qbs",
         "not a user record: 660 bytes, where the record is 452"},
        {"show-user " + d.path + "/JUX001.ZIP", "not a user record: it is a ZIP archive"},
        {"show-node " + d.path + "/msgboard.qbs",
         "not a node record: 660 bytes, where the record is 180"},
        {"show-node " + d.path + "/JUX001.ZIP", "not a node record: it is a ZIP archive"},
        {"show-protocols " + d.path + "/short.cfg",
         "not a protocol table: 200 bytes are no whole number of 156-byte records"},
        {"show-protocols " + d.path + "/JUX001.ZIP", "not a protocol table: it is a ZIP archive"},
        {"show-base " + d.path + " 1",
         "not a header file: the last record is cut short (50 of 170 bytes)"},
        {"show-packet " + d.path + "/bad.CTL", "not a configuration file"},
        {"set-user " + d.path + "/msgboard.qbs --protocol 2", "not a user record"},
        {"set-user " + d.path + "/JUX001.ZIP --protocol 2",
         "not a user record: it is a ZIP archive"},
        {"set-user " + d.path + "/x --protocol 0", "--protocol takes"},
        {"set-protocol " + d.path + "/short.cfg 1 --rate-2400 5", "not a protocol table"},
        {"set-protocol " + d.path + "/protocol.cfg 4 --name X --command 'y *F'", "N may be 1 to 3"},
        // a name reaches callers' screens raw; a driver without *F would get no file
        {"set-protocol " + d.path + "/protocol.cfg 1 --name \"$(printf 'Z\033[2J')\"",
         "--name takes printable characters, not the control byte 0x1b at character 2"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --name \"$(printf 'Zm\177')\"",
         "control byte 0x7f"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --command 'sb -k'", "no *F"},
        {"set-protocol " + d.path + "/protocol.cfg 3 --name Ymodem --command sb", "no *F"},
        {"set-protocol " + d.path + "/protocol.cfg 3 --name X",
         "a new record needs --name and --command"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --rate-2400 fast", "--rate-2400 takes"},
        // every text keeps its zero in its field: 8, 8 and 121 characters at most
        {"set-protocol " + d.path + "/protocol.cfg 1 --name NineChars", "--name takes 1 to 8"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --command 'ninechars *F'", "takes 1 to 8"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --command 'sz " + std::string(122, 'a') + "'",
         "at most 121"},
        // usage errors are wrong arguments too
        {"show-base " + d.path + " X", "N must be a conference number or H, not 'X'"},
        {"show-base " + d.path, "show-base takes DIR and N"},
        {"show-user", "show-user takes one FILE"},
        {"set-user " + d.path + "/x", "set-user takes FILE --protocol N"},
        {"set-protocol " + d.path + "/protocol.cfg 1 --colour red", "unknown option"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        // Exactly 2 is required, so a crash, a timeout (124) or a command missing from the shell
        // (127) cannot pass as a refusal.
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args << "\n" << r.out;
        // A single newline means that the message is all there is: no table header or usage text
        // was printed before the file or argument was refused.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
    }
    // Compared once after all cases, which covers the set-user and set-protocol runs aimed at
    // these files.
    EXPECT_EQ(read(d.path + "/msgboard.qbs"), board);
    EXPECT_EQ(read(d.path + "/JUX001.ZIP"), zip);
    EXPECT_EQ(read(d.path + "/protocol.cfg"), protocol_table());
}

// A FIFO, a directory or a device where a command's file should be: refused at once,
// never waited on or read without end.
TEST(JuxtoolErrors, NonRegularFilesAreRefusedAtOnce) {
    TempDir d;
    const std::string fifo = d.path + "/fifo", dir = d.path + "/dir", zero = d.path + "/zero";
    // Nobody ever opens the other end of this FIFO, so a plain blocking open for reading would
    // wait until the timeout and return 124 instead of 2.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ::mkdir(dir.c_str(), 0755);
    // The link has to be followed for the kind to be found: the message must speak of the
    // character device behind it. Reading it would never reach an end.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const struct {
        std::string file, kind;
    } files[] = {
        {fifo, "it is a FIFO"}, {dir, "it is a directory"}, {zero, "it is a character device"}};
    // A %s marks where the file goes when options follow it; commands without one get the file
    // added at the end.
    const std::string commands[] = {"show-user",
                                    "show-node",
                                    "show-protocols",
                                    "show-packet",
                                    "set-user %s --protocol 1",
                                    "set-protocol %s 1 --rate-2400 5"};
    for (const auto &f : files) {
        // The loop variable is a copy, because the next lines build the final command in it.
        for (std::string c : commands) {
            const std::size_t at = c.find("%s");
            c = at == std::string::npos ? c + " " + f.file : c.replace(at, 2, f.file);
            Result r = run(c);
            EXPECT_EQ(r.status, 2) << c << "\n" << r.out;
            EXPECT_NE(r.out.find(f.file + ": not a regular file: " + f.kind), std::string::npos)
                << c << "\n"
                << r.out;
        }
        // show-base reads DIR/hdrN.sys
        const std::string base = d.path + "/base";
        ::mkdir(base.c_str(), 0755);
        ::unlink((base + "/hdr1.sys").c_str());
        ::rmdir((base + "/hdr1.sys").c_str());
        // The same name is linked to each kind in turn. Any earlier entry must be gone first, as
        // symlink fails when the name exists; the mkdir before it may fail harmlessly on the
        // second and third rounds.
        ASSERT_EQ(::symlink(f.file.c_str(), (base + "/hdr1.sys").c_str()), 0);
        Result r = run("show-base " + base + " 1");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("not a regular file: " + f.kind), std::string::npos) << r.out;
        ::unlink((base + "/hdr1.sys").c_str());
    }
}

// show-packet holds an archive to the door's unpack limits: its entries, what its members
// inflate to, and a plain packet file's size.
TEST(JuxtoolListings, ShowPacketStaysWithinTheUnpackLimits) {
    TempDir d;
    // All zeros, so each 142-byte record is a message without text, and the data compresses
    // extremely well: a small archive with a large content.
    const std::string packet(142 * 1500, '\0'); // 1,500 empty messages, 213,000 bytes
    write(d.path + "/A.PKT", packet);
    write(d.path + "/B.JUX", reply_fixture());
    // Running zip inside the directory gives the members bare names, and the order of the
    // arguments puts A.PKT before B.JUX. The limit cases below rely on both.
    ASSERT_EQ(std::system(("cd '" + d.path + "' && zip -q -9 OFF.ZIP A.PKT B.JUX").c_str()), 0);
    const std::string zip = d.path + "/OFF.ZIP";
    // Confirms that the archive itself is far below the 200,000-byte limit used below, so a
    // refusal there must come from the inflated size.
    ASSERT_LT(read(zip).size(), 10000u); // zeros deflate to almost nothing
    // The limits are picked around 213,000 bytes. With 213,100, A.PKT fits and leaves 100 bytes,
    // less than B.JUX with its two 142-byte records, so the sum is what fails. With exactly
    // 213,000, the plain packet is still accepted: the limit itself is allowed.
    struct Case {
        const char *what;
        std::string env, args;
        int status;
        std::string expect;
    } cases[] = {
        {"within the defaults", "", zip, 0, "1500 message(s)"},
        {"inflates past the limit", "JUX_UNZIP_LIMIT_BYTES=200000", zip, 2,
         "inflate to more than JUX_UNZIP_LIMIT_BYTES (200000) allows; A.PKT not listed"},
        {"the members together past it", "JUX_UNZIP_LIMIT_BYTES=213100", zip, 2,
         "B.JUX not listed"},
        {"more entries than allowed", "JUX_UNZIP_LIMIT_ENTRIES=1", zip, 2,
         "more entries than JUX_UNZIP_LIMIT_ENTRIES (1) allows"},
        {"a plain packet past the limit", "JUX_UNZIP_LIMIT_BYTES=200000", d.path + "/A.PKT", 2,
         "213000 bytes, more than JUX_UNZIP_LIMIT_BYTES (200000) lets a packet be"},
        {"a plain packet within it", "JUX_UNZIP_LIMIT_BYTES=213000", d.path + "/A.PKT", 0,
         "1500 message(s)"},
    };
    for (const auto &k : cases) {
        Result r = run("show-packet " + k.args, k.env);
        EXPECT_EQ(r.status, k.status) << k.what << "\n" << r.out.substr(0, 2000);
        // A listing can run to 1,500 lines, so a failure prints only its last 2,000 characters,
        // where the message count stands; the status check above prints the first 2,000.
        EXPECT_NE(r.out.find(k.expect), std::string::npos)
            << k.what << "\n"
            << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    }
}

// set-user checks the protocol against the host's table: $VANTOR's first, else the one
// beside the user record or above it; with none found it says the number went unchecked.
TEST(JuxtoolSettings, SetUserProtocolMustBeInTheTable) {
    TempDir d;
    // The user record lies in node1 and the two-protocol table one level up, the layout in which
    // the table is found without VANTOR.
    const std::string node = d.path + "/node1", user = node + "/user1.qbs";
    ::mkdir(node.c_str(), 0755);
    write(user, std::string(452, '\0'));
    write(d.path + "/protocol.cfg", protocol_table()); // 2 protocols
    const std::string other = d.path + "/other";
    ::mkdir(other.c_str(), 0755);
    std::string five;
    // Five copies of the first record. Only the number of records matters here, and it differs
    // from the other table's 2 so that the results tell which table was used.
    for (int i = 0; i < 5; ++i)
        five += protocol_table().substr(0, 156);
    write(other + "/protocol.cfg", five);

    Result r = run("set-user " + user + " --protocol 3");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(
        r.out.find(d.path + "/node1/../protocol.cfg holds 2 protocol(s); there is no protocol 3"),
        std::string::npos)
        << r.out;
    // A refused number must leave the record as it was, all zeros.
    EXPECT_EQ(read(user), std::string(452, '\0'));
    r = run("set-user " + user + " --protocol 2");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read(user)[400], 2);
    // Protocol 5 exists only in the table that VANTOR names. Success shows that this table is used
    // in place of the two-protocol one above the record.
    r = run("set-user " + user + " --protocol 5", "VANTOR=" + other);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read(user)[400], 5);
    r = run("set-user " + user + " --protocol 6", "VANTOR=" + other);
    EXPECT_EQ(r.status, 2) << r.out;
    // A table that is found but damaged is no table to check against.
    write(other + "/protocol.cfg", five.substr(0, 200));
    // The cut table is 200 bytes long. Protocol 1 would be valid in the intact table above the
    // record, so the refusal shows that a damaged table stops the command and the search does not
    // go on to the next place.
    r = run("set-user " + user + " --protocol 1", "VANTOR=" + other);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("not a protocol table"), std::string::npos) << r.out;
    ::unlink((d.path + "/protocol.cfg").c_str());
    // With that table removed and no VANTOR set, none is left to find: the number is accepted, but
    // the output has to say so.
    r = run("set-user " + user + " --protocol 9");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("protocol 9 is not checked"), std::string::npos) << r.out;
}

// Through a symbolic link the set-* commands replace the link's target; the link stays.
TEST(JuxtoolSettings, SetCommandsReplaceALinksTarget) {
    TempDir d;
    const std::string real = d.path + "/real", node = d.path + "/node1";
    ::mkdir(real.c_str(), 0755);
    ::mkdir(node.c_str(), 0755);
    write(real + "/user1.qbs", std::string(452, '\0'));
    write(real + "/protocol.cfg", protocol_table());
    // A relative link target is resolved from the directory that holds the link, hence ../real
    // from node1 but plain real for the link in the top directory.
    ASSERT_EQ(::symlink("../real/user1.qbs", (node + "/user1.qbs").c_str()), 0);
    ASSERT_EQ(::symlink("real/protocol.cfg", (d.path + "/protocol.cfg").c_str()), 0);

    Result r = run("set-user " + node + "/user1.qbs --protocol 2");
    ASSERT_EQ(r.status, 0) << r.out;
    // The command has no *F, which set-protocol refuses by default; --force lets it through.
    r = run("set-protocol " + d.path + "/protocol.cfg 2 --command 'cat' --force");
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st;
    for (const std::string &link : {node + "/user1.qbs", d.path + "/protocol.cfg"}) {
        // lstat describes the link itself. stat would follow it and report a regular file whether
        // or not the link had survived.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    EXPECT_EQ(read(real + "/user1.qbs")[400], 2);
    hostdata::ProtocolRecord rec;
    const std::string table = read(real + "/protocol.cfg");
    ASSERT_EQ(table.size(), 312u);
    // The second record starts at offset 156. Its arguments were "*F /srv/dl/" and must now be
    // empty, since a command of one word replaces program and arguments together.
    std::copy(table.begin() + 156, table.end(), rec.bytes.begin());
    EXPECT_EQ(rec.program(), "cat");
    EXPECT_EQ(rec.arguments(), "");
    // Nothing of the replacement is left beside the target.
    std::size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(real)) {
        (void)e;
        ++entries;
    }
    // Just user1.qbs and protocol.cfg; a temporary file left from the replacement would make a
    // third entry.
    EXPECT_EQ(entries, 2u);
}

TEST(JuxtoolListings, UnprintableBytesAreShownEscaped) {
    TempDir d;
    std::string b;
    hostdata::PacketRecord r;
    // The three fields cover control bytes, bytes above 0x7f and a backslash. The backslash must
    // be doubled in the listing, otherwise a name with the literal characters \x07 would look the
    // same as one with the real byte.
    r.set_from_name("Evil\x1b[2J\x07");
    r.set_to_name("\xCD\xCD caf\x82");
    r.set_subject("back\\slash");
    r.set_conference(1);
    put(b, r);
    write(d.path + "/R.JUX", b);
    Result res = run("show-packet " + d.path + "/R.JUX");
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(terminal_safe(res.out)) << res.out;
    EXPECT_NE(res.out.find("Evil\\x1b[2J\\x07"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("\\xcd\\xcd caf\\x82"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("back\\\\slash"), std::string::npos) << res.out;

    // Random bytes: refused, or listed with nothing raw reaching the terminal.
    std::string noise;
    // A fixed seed gives the same 4,000 bytes on each run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition, and the top byte is taken because the low bits of
    // such a generator repeat after short cycles.
    uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    write(d.path + "/noise.PKT", noise);
    res = run("show-packet " + d.path + "/noise.PKT");
    // Which of the two happens is left open; what is ruled out is a crash or a timeout.
    EXPECT_TRUE(res.status == 0 || res.status == 2) << res.out;
    EXPECT_TRUE(terminal_safe(res.out)) << res.out;
}

TEST(JuxtoolDemo, RefusesADirectoryInUse) {
    TempDir d;
    const std::string host = d.path + "/bbs";
    ::mkdir(host.c_str(), 0755);
    write(host + "/msgboard.qbs", "the sysop's own conferences");
    Result r = run("make-demo " + host);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("exists and is not empty"), std::string::npos) << r.out;
    EXPECT_EQ(read(host + "/msgboard.qbs"), "the sysop's own conferences");
    // A missing sysinfo.qbs shows that the refusal came before this demo file was written, not
    // halfway through.
    std::ifstream in(host + "/sysinfo.qbs");
    EXPECT_FALSE(in.good());
    // An empty directory is taken.
    const std::string empty = d.path + "/empty";
    ::mkdir(empty.c_str(), 0755);
    EXPECT_EQ(run("make-demo " + empty).status, 0);
}

TEST(JuxtoolDemo, OptionsSetProtocolLineAndSpeed) {
    TempDir d;
    // What each set of options must leave in the user record, the node record and the start
    // script. The first row has no options and so fixes the defaults.
    struct Case {
        std::string options;
        uint16_t protocol;
        int16_t speed;
        uint16_t local;
        std::string script_has;
    } cases[] = {
        {"", 4, 2400, 1, "JUXLINE=${JUXLINE:-'none'}"},
        {"--protocol zmodem --line /dev/ttyUSB0 --speed 9600", 1, 9600, 0,
         "JUXLINE=${JUXLINE:-'/dev/ttyUSB0'}"},
        {"--protocol xmodem --line telnet:3", 2, 2400, 0, "JUXLINE=${JUXLINE:-'telnet:3'}"},
        {"--protocol ymodem --line stdio --speed 115200", 3, 19200, 0, "COM1=115200"},
    };
    int k = 0;
    for (const auto &c : cases) {
        // Each case needs its own directory, because make-demo refuses one that is not empty.
        const std::string dir = d.path + "/demo" + std::to_string(k++);
        Result r = run("make-demo " + dir + " " + c.options);
        ASSERT_EQ(r.status, 0) << c.options << "\n" << r.out;
        const std::string u = read(dir + "/node1/user1.qbs"), n = read(dir + "/node1/out1.qbs");
        // The sizes are checked fatally before the copies below, which write into fixed-size
        // records and would run past them if a file were too long.
        ASSERT_EQ(u.size(), 452u);
        ASSERT_EQ(n.size(), 180u);
        hostdata::UserRecord user;
        std::copy(u.begin(), u.end(), user.bytes.begin());
        hostdata::NodeRecord node;
        std::copy(n.begin(), n.end(), node.bytes.begin());
        EXPECT_EQ(user.protocol_number(), c.protocol) << c.options;
        // 115200 does not fit the 16-bit field: in that case the record holds 19200 and the real
        // speed appears in the script as COM1=115200.
        EXPECT_EQ(node.port_speed(), c.speed) << c.options;
        EXPECT_EQ(node.local_mode(), c.local) << c.options;
        const std::string script = read(dir + "/start-node1.sh");
        // The script uses the shell's ${NAME:-default} form, so a value already set in the
        // environment wins over the one make-demo wrote.
        EXPECT_NE(script.find(c.script_has), std::string::npos) << script;
        EXPECT_NE(script.find("JUXLOG=${JUXLOG:-$here/juxdoor.log}"), std::string::npos) << script;
    }
    // An unknown protocol, speeds below and above the range, an option whose value is missing, and
    // a zero number of minutes: each must end with status 2.
    for (const char *bad :
         {"--protocol kermit", "--speed 0", "--speed 200000", "--line", "--minutes 0"}) {
        Result r = run("make-demo " + d.path + "/bad " + bad);
        EXPECT_EQ(r.status, 2) << bad << "\n" << r.out;
    }
}

TEST(JuxtoolHelp, EveryCommandHasHelp) {
    for (const char *c : {"make-demo", "show-packet", "show-base", "show-user", "show-node",
                          "show-protocols", "set-protocol", "set-user"}) {
        Result r = run(std::string(c) + " --help");
        EXPECT_EQ(r.status, 0);
        // rfind with start position 0 can match only at the very beginning, so this asks that the
        // output starts with the usage line of the right command.
        EXPECT_EQ(r.out.rfind("usage: juxtool " + std::string(c), 0), 0u) << r.out;
    }
    EXPECT_EQ(run("--help").status, 0);
}

} // namespace
