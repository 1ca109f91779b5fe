// The xmodem and pkunzip adapters run directly (as the door's command interpreter would):
// argument checks, what a killed receive leaves, and archives that lie or misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/replies/reply_files.h"

namespace {

namespace fs = std::filesystem;

// The path is built from the compile-time JUX_BUILD_DIR, so the tests run the adapters of this
// build. The command lines change directory first, so JUX_BUILD_DIR has to be absolute.
std::string adapter(const std::string &name) {
    return std::string(JUX_BUILD_DIR) + "/libexec/juxdoor/" + name;
}

// Exit status of a shell command line, -1 when it did not exit.
int run(const std::string &command) {
    // std::system hands back a wait status, not an exit code, so it must be decoded before a test
    // compares it.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a new directory of its own, so listings can be compared exactly and no test sees
// another's files.
class Adapter : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "juxadapt.XXXXXX").string();
        // mkdtemp overwrites the X characters in place, hence the writable string; dir is set only
        // once the directory exists.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // Lists one level, dot names included, so a leftover work directory shows up in a comparison.
    // An empty sub lists the test directory itself. The names are sorted because directory
    // iteration has no fixed order.
    std::vector<std::string> entries(const std::string &sub) const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(at(sub)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs a Python zipfile script with `zip` bound to a new archive at `name`.
    void make_zip(const std::string &name, const std::string &body) const {
        const std::string script = at("make.py");
        // entry() puts a Unix mode in the upper 16 bits of the external attributes, which is how
        // links, fifos and setuid files get into an archive. Warnings are off because a body may
        // add the same name twice. The zip.fp test lets a body close the archive itself and then
        // edit its bytes.
        replytest::write_bytes(
            script, "import zipfile, struct, sys, warnings\nwarnings.simplefilter('ignore')\n"
                    "def entry(name, mode):\n"
                    "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << "
                    "16; return i\n"
                    "zip = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
                        body + "\nif zip.fp:\n    zip.close()\n");
        // A failed assertion here leaves only make_zip; the calling test still goes on.
        ASSERT_EQ(run("python3 '" + script + "' '" + at(name) + "'"), 0);
    }
    std::string dir;
};

TEST_F(Adapter, XmodemRefusesMalformedCommandLines) {
    // Apart from the empty line, each is the well-formed "-N 1 -B 2400 /P 1 /R F.ZIP" with one
    // thing missing, changed or added.
    const std::vector<std::string> bad = {
        "",
        "-N 1 -B 2400 /P 1",    // no file
        "-N 1 -B 2400 /P 1 /R", // option without its value
        "-N x -B 2400 /P 1 /R F.ZIP",
        "-N 1 -B 24k /P 1 /R F.ZIP",
        "-N 1 -B 2400 /P -1 /R F.ZIP",
        "-N 1 -B 2400 /P 1 /R ../F.ZIP", // not a bare name
        "-N 1 -B 2400 /P 1 /R /tmp/F.ZIP",
        "-N 1 -B 2400 /P 1 /R .",
        "-N 1 -B 2400 /P 1 /R -F.ZIP",
        "-N 1 -B 2400 /P 1 /X F.ZIP",
        "-N 1 -B 2400 /P 1 /M k /R F.ZIP", // no such protocol
    };
    for (const std::string &args : bad) {
        // args stays unquoted so that the shell splits it into words. Asking for exactly 2 tells a
        // refusal from the shell's 126 or 127 for an adapter that could not be run.
        EXPECT_EQ(run("cd '" + dir + "' && '" + adapter("xmodem") + "' " + args +
                      " </dev/null >/dev/null 2>&1"),
                  2)
            << args;
        EXPECT_TRUE(entries("").empty()) << args;
    }
}

// The door's watchdog ends a receive with SIGTERM to the driver's process group: rx goes,
// and neither its partial file nor the work directory stays; an older FILE is untouched.
TEST_F(Adapter, XmodemEndedBySignalLeavesNothing) {
    replytest::write_bytes(at("JUX001.ZIP"), "EARLIER ARCHIVE");
    int line[2];
    // The pipe stands in for a silent line: the parent holds the write end open and sends nothing,
    // so the receiver waits instead of seeing end of input.
    ASSERT_EQ(::pipe(line), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Parent and child both call setpgid, so the group exists before the kill whichever of them
    // runs first.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(line[0], 0);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::close(line[1]);
        // A failed chdir or exec also exits nonzero, but then no work directory appears and the
        // started check fails.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const std::string path = adapter("xmodem");
        ::execl(path.c_str(), path.c_str(), "-N", "1", "-B", "2400", "/P", "1", "/R", "JUX001.ZIP",
                nullptr);
        ::_exit(127);
    }
    ::close(line[0]);
    ::setpgid(pid, pid);
    // The receive is under way once its work directory is there.
    bool started = false;
    // Polls for about ten seconds at most, 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && !started; ++i) {
        for (const std::string &n : entries(""))
            if (n.rfind(".xmodem-rx.", 0) == 0)
                started = true;
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started);
    // The work directory can exist before rx is running; the pause makes it likely that the signal
    // meets a receive in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(-pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(line[1]);
    // The driver must exit by itself with a failure status. Dying of the SIGTERM would fail
    // WIFEXITED, so it has to catch the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_EQ(entries(""), std::vector<std::string>{"JUX001.ZIP"});
    EXPECT_EQ(replytest::read_bytes(at("JUX001.ZIP")), "EARLIER ARCHIVE");
}

// The false size is written into both the local header and the central directory, after closing
// has put the latter in the file. The limit of 100,000 lies between the claimed 10 and the real
// 2,000,000, so a check of claimed sizes alone would let the archive through.
TEST_F(Adapter, PkunzipHoldsEveryFileToTheLimitWhateverTheArchiveClaims) {
    // The entry claims 10 bytes and inflates to 2,000,000.
    make_zip("LIE.ZIP", "zip.writestr('BIG.JUX', b'A' * 2000000)\nzip.close()\n"
                        "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                        "struct.pack_into('<I', b, 22, 10)\n"
                        "c = b.find(b'PK\\x01\\x02'); struct.pack_into('<I', b, c + 24, 10)\n"
                        "open(sys.argv[1], 'wb').write(b)");
    fs::create_directory(at("out"));
    EXPECT_NE(run("cd '" + dir + "' && JUX_UNZIP_LIMIT_BYTES=100000 '" + adapter("pkunzip") +
                  "' LIE.ZIP out/ >/dev/null 2>&1"),
              0);
    EXPECT_TRUE(entries("out").empty()) << "nothing of a failed unpacking is kept";
}

TEST_F(Adapter, PkunzipRefusesWhatIsNotAnArchive) {
    replytest::write_bytes(at("JUNK.ZIP"), "this is no zip file at all");
    fs::create_directory(at("out"));
    EXPECT_EQ(run("cd '" + dir + "' && '" + adapter("pkunzip") + "' JUNK.ZIP out/ >/dev/null 2>&1"),
              3);
    // unzip's own statuses for a missing archive and a wrong call.
    EXPECT_EQ(
        run("cd '" + dir + "' && '" + adapter("pkunzip") + "' MISSING.ZIP out/ >/dev/null 2>&1"),
        9);
    // The same file gave 3 above, so the missing output directory is reported ahead of the bad
    // contents.
    EXPECT_EQ(run("cd '" + dir + "' && '" + adapter("pkunzip") + "' JUNK.ZIP >/dev/null 2>&1"), 10);
    EXPECT_TRUE(entries("out").empty());
}

// The limits hold for the reply directory as a whole: what earlier uploads left counts.
TEST_F(Adapter, PkunzipCountsWhatTheDirectoryHolds) {
    // The archive unpacks to 2 files of 1200 bytes together. Reaching a limit is allowed: 800 +
    // 1200 is exactly 2000 and 2 + 2 files is exactly 4. One more is refused with 92: 801 + 1200
    // is 2001, and 3 + 2 files is 5. Status 90 is for an archive that breaks the limit with
    // nothing held, 1200 against 1000.
    make_zip("R.ZIP", "zip.writestr('A.JUX', b'a' * 600)\nzip.writestr('B.JUX', b'b' * 600)");
    struct Case {
        const char *what;
        std::string limits;
        int held_files;
        // The total over all held files, not the size of each.
        std::size_t held_bytes;
        int status;
    } cases[] = {
        {"room for it", "JUX_UNZIP_LIMIT_BYTES=2000 JUX_UNZIP_LIMIT_ENTRIES=4", 2, 800, 0},
        {"bytes held", "JUX_UNZIP_LIMIT_BYTES=2000", 1, 801, 92},
        {"files held", "JUX_UNZIP_LIMIT_ENTRIES=4", 3, 3, 92},
        {"the archive alone is over", "JUX_UNZIP_LIMIT_BYTES=1000", 0, 0, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("out"));
        fs::create_directory(at("out"));
        std::vector<std::string> before;
        for (int k = 0; k < c.held_files; ++k) {
            const std::string name = "OLD" + std::to_string(k) + ".TXT";
            // The first file takes the remainder so that the sizes add up to held_bytes. With no
            // held files the loop is skipped, and with it the division by zero.
            replytest::write_bytes(at("out/" + name),
                                   std::string(c.held_bytes / c.held_files +
                                                   (k == 0 ? c.held_bytes % c.held_files : 0),
                                               'o'));
            before.push_back(name);
        }
        // Kept outside out, where it would count as a held file and spoil the listing.
        const std::string err = at("err.txt");
        EXPECT_EQ(run("cd '" + dir + "' && " + c.limits + " '" + adapter("pkunzip") +
                      "' R.ZIP out/ >'" + err + "' 2>&1"),
                  c.status);
        std::vector<std::string> want = before;
        // After a refusal the directory must hold just the old files, with no part of the archive.
        if (c.status == 0) {
            want.push_back("A.JUX");
            want.push_back("B.JUX");
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(entries("out"), want);
        if (c.status == 92) {
            const std::string said = replytest::read_bytes(err);
            EXPECT_NE(said.find("out already holds " + std::to_string(c.held_files) + " files of " +
                                std::to_string(c.held_bytes) + " bytes"),
                      std::string::npos)
                << said;
        }
    }
}

TEST_F(Adapter, PkunzipLeavesOnlyReadableRegularFiles) {
    // A link entry's data is its target. The second a.JUX would write through the first if that
    // had been unpacked as a link.
    make_zip("ODD.ZIP",
             "zip.writestr(entry('a.JUX', 0o120777), '/etc/passwd')\n" // a link first,
             "zip.writestr(zipfile.ZipInfo('a.JUX'), b'plain data')\n" // then a file of its name
             "zip.writestr(entry('link.JUX', 0o120777), '/etc/passwd')\n"
             "zip.writestr(entry('noperm.JUX', 0o100000), b'mode 0')\n"
             "zip.writestr(entry('setuid.JUX', 0o104755), b'suid')\n"
             "zip.writestr(entry('fifo.JUX', 0o010644), b'fifo')\n"
             "zip.writestr(zipfile.ZipInfo('keep/'), b'')\n"
             "zip.writestr(zipfile.ZipInfo('keep'), b'onto a directory')\n"
             "zip.writestr(zipfile.ZipInfo('old.JUX'), b'new')");
    fs::create_directory(at("out"));
    fs::create_directory(at("out/keep"));             // the sysop's directory stays
    replytest::write_bytes(at("out/old.JUX"), "old"); // overwritten without asking
    fs::create_directory(at("out/.pkunzip.stale"));   // left by a killed unpacking: swept
    // With no input to read, a question about overwriting could not be answered from a terminal.
    EXPECT_EQ(run("cd '" + dir + "' && '" + adapter("pkunzip") +
                  "' ODD.ZIP out/ </dev/null >/dev/null 2>&1"),
              0);
    // link.JUX and the stale work directory must be absent, while the fifo, setuid and mode 0
    // entries arrive as plain files. The file entry named keep gives way to the directory, and the
    // status is still 0.
    const std::vector<std::string> want = {"a.JUX",      "fifo.JUX", "keep",
                                           "noperm.JUX", "old.JUX",  "setuid.JUX"};
    EXPECT_EQ(entries("out"), want);
    EXPECT_EQ(replytest::read_bytes(at("out/a.JUX")), "plain data");
    EXPECT_EQ(replytest::read_bytes(at("out/old.JUX")), "new");
    EXPECT_TRUE(fs::is_directory(at("out/keep")));
    for (const std::string &n : want) {
        if (n == "keep")
            continue;
        struct stat st;
        // lstat looks at the name itself; stat would follow a link and report its target as a
        // regular file.
        ASSERT_EQ(::lstat(at("out/" + n).c_str(), &st), 0) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
        EXPECT_EQ(st.st_mode & (S_IRUSR | S_IWUSR), static_cast<mode_t>(S_IRUSR | S_IWUSR)) << n;
        EXPECT_EQ(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID), 0u) << n;
    }
}

} // namespace
