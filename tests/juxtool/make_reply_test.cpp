// juxtool make-reply and --version through the real binary: the archive it writes, read
// back with unzip, and the arguments it refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>

#include "door/hostdata/records.h"

namespace {

// `status` is the command's exit code, or -1 when it ended other than by exiting; `out` mixes
// standard output and standard error.
struct Result {
    int status;
    std::string out;
};

// Runs the command through the shell and reads to end of file before `pclose`, so a command with
// more output than the pipe holds can still finish.
Result run(const std::string &command) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    Result r{-1, {}};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

const std::string juxtool = std::string(JUX_BUILD_DIR) + "/juxtool";

class MakeReply : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the chosen name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/juxtool-reply-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(MakeReply, WritesOneReplyFileOfTheMessagesGiven) {
    std::ofstream(dir + "/note.txt") << "from a file\nsecond line\n";
    const std::string zip = dir + "/R.ZIP";
    // The options after each `--conference` belong to that message. The second gives neither
    // `--to` nor `--subject`, which is why "ALL" and an empty subject are expected below.
    Result r = run("'" + juxtool + "' make-reply '" + zip +
                   "' --conference 3 --to Ada --subject Hello --text 'one line'" +
                   " --conference 12 --text-file '" + dir + "/note.txt'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("unzip -Z1 '" + zip + "'").out, "REPLIES.JUX\n");
    const std::string bytes = run("unzip -p '" + zip + "' REPLIES.JUX").out;

    struct Want {
        uint16_t conference;
        std::string to, subject, text;
    } want[] = {{3, "Ada", "Hello", "one line\r\n"},
                {12, "ALL", "", "from a file\r\nsecond line\r\n"}};
    // Offset of the next record: after the first message it is one record size plus 10, the length
    // of "one line" with its CR LF.
    std::size_t at = 0;
    std::set<std::tuple<uint16_t, uint16_t, uint16_t>> ids;
    for (const Want &w : want) {
        // Fatal, because a short archive member would leave the record only partly filled and
        // every later check meaningless.
        ASSERT_LE(at + hostdata::PacketRecord::size, bytes.size());
        hostdata::PacketRecord rec;
        bytes.copy(reinterpret_cast<char *>(rec.bytes.data()), hostdata::PacketRecord::size, at);
        at += hostdata::PacketRecord::size;
        EXPECT_EQ(rec.conference(), w.conference);
        EXPECT_EQ(rec.to_name(), w.to);
        EXPECT_EQ(rec.subject(), w.subject);
        ASSERT_EQ(rec.text_length(), w.text.size());
        EXPECT_EQ(bytes.substr(at, w.text.size()), w.text);
        at += w.text.size();
        // The set drops equal triples, so its size reaches 2 only if the two messages differ in at
        // least one word.
        ids.insert({rec.id_a(), rec.id_b(), rec.id_c()});
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(ids.size(), 2u) << "each message has identity words of its own";

    // Never over an existing file unless asked.
    EXPECT_EQ(run("'" + juxtool + "' make-reply '" + zip + "' --conference 1 --text x").status, 2);
    EXPECT_EQ(
        run("'" + juxtool + "' make-reply '" + zip + "' --force --conference 1 --text x").status,
        0);
}

TEST_F(MakeReply, RefusesWhatIsNoMessage) {
    const std::string zip = "'" + dir + "/R.ZIP'";
    const char *bad[] = {
        "",                           // no archive
        " --conference 1 --text x",   // the archive is missing, an option is first
        " R",                         // no message
        " R --text x",                // a text before its conference
        " R --conference 0 --text x", // no such conference number
        " R --conference 1x --text x",
        " R --conference 1",                        // no text
        " R --conference 1 --to $'A\\aB' --text x", // a control byte in a name
        " R --conference 1 --subject 'a subject longer than its field' --text x",
        " R --conference 1 --text", // an option without its value
        " R --conference 1 --colour red --text x",
    };
    // " R" stands for the archive argument and is replaced by the quoted path; entries without it
    // run as they are.
    for (const char *args : bad) {
        std::string a = args;
        const std::size_t r_at = a.find(" R");
        if (r_at != std::string::npos)
            a.replace(r_at, 2, " " + zip);
        // bash is named explicitly because `$'A\aB'` is its quoting for a control byte, which the
        // shell behind `popen` may not know.
        Result r = run("bash -c \"'" + juxtool + "' make-reply" + a + "\"");
        EXPECT_EQ(r.status, 2) << args << ": " << r.out;
        // All cases share one path, so a refused run must leave no archive there.
        EXPECT_EQ(std::system(("test -e " + zip).c_str()) == 0, false) << args;
    }
    // Well-formed arguments with a path that cannot be created give 1, apart from the 2 for
    // refused arguments.
    EXPECT_EQ(
        run("'" + juxtool + "' make-reply '" + dir + "/no/such/dir/R.ZIP' --conference 1 --text x")
            .status,
        1);
}

TEST(JuxtoolVersion, SaysItsVersion) {
    const Result r = run("'" + juxtool + "' --version");
    EXPECT_EQ(r.status, 0);
    // Compares the whole output, so a stray line on standard error fails too.
    EXPECT_EQ(r.out, "juxtool 8.00\n");
}

} // namespace
