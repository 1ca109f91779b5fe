// juxtool through its real binary: listings of small fixtures, the demo directory, and the
// errors on missing and cut-short files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "door/hostdata/records.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result run(const std::string &args) {
    std::string cmd = std::string(JUX_BUILD_DIR) + "/juxtool " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, {}};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/juxtool-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

template <class R> void put(std::string &out, const R &rec) {
    out.append(reinterpret_cast<const char *>(rec.bytes.data()), rec.bytes.size());
}

void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string reply_fixture() {
    std::string b;
    hostdata::PacketRecord r;
    r.set_from_name("Ann Reader");
    r.set_to_name("All");
    r.set_subject("Hello");
    r.set_conference(3);
    r.set_text_length(10);
    put(b, r);
    b += "0123456789";
    r.set_from_name("A name of exactly thirty-six chars!!"); // fills the field, no zero
    r.set_to_name("Sysop");
    r.set_subject("Empty");
    r.set_conference(7);
    r.set_text_length(0);
    put(b, r);
    return b;
}

TEST(JuxtoolListings, PacketFileTable) {
    TempDir d;
    write(d.path + "/R.JUX", reply_fixture());
    Result r = run("show-packet " + d.path + "/R.JUX");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, d.path + "/R.JUX\n"
                              "Conf  From                 To                   Subject"
                              "                          Size\n"
                              "3     Ann Reader           All                  Hello"
                              "                              10\n"
                              "7     A name of exactly th Sysop                Empty"
                              "                               0\n"
                              "2 message(s)\n");
}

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
    write(d.path + "/hdr2.sys", hdr);
    Result r = run("show-base " + d.path + " 2");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("high_msg 1  low_msg 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1     Ben                  Cleo                 Disk"
                         "                       2     x--        0     42 0001:0002:abcd\n"),
              std::string::npos)
        << r.out;

    hostdata::UserRecord u;
    u.set_user_name("Demo Caller");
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
    EXPECT_NE(r.out.find("Entry  Conference Last read\n1      4          17\n2      1          0\n"),
              std::string::npos)
        << r.out;
}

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
    for (const char *f : {"sysinfo.qbs", "msgboard.qbs", "protocol.cfg", "comport.dat", "key.def",
                          "msgs/hdr1.sys", "msgs/txt6.sys", "node1/out1.qbs", "node1/user1.qbs",
                          "node1/JUX001.ZIP", "start-node1.sh"}) {
        std::ifstream in(d.path + "/demo/" + f);
        EXPECT_TRUE(in.good()) << f;
    }
    r = run("show-packet " + d.path + "/demo/node1/JUX001.ZIP");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("DEMO.JUX"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 message(s)"), std::string::npos) << r.out;
    r = run("show-base " + d.path + "/demo/msgs 1");
    EXPECT_NE(r.out.find("high_msg 120  low_msg 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("120 message record(s)"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);
}

TEST(JuxtoolHelp, EveryCommandHasHelp) {
    for (const char *c : {"make-demo", "show-packet", "show-base", "show-user"}) {
        Result r = run(std::string(c) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: juxtool " + std::string(c), 0), 0u) << r.out;
    }
    EXPECT_EQ(run("--help").status, 0);
}

} // namespace
