/*
 * Reads, writes and replaces files, and makes, lists and unpacks ZIP archives, with one clock
 * helper at the end. Failures mostly come back as a return value plus a sentence in error for the
 * caller to show. Reading is bounded: a caller gives a byte or name limit, and going over it is
 * told apart from failing. Archives are built in memory by the code here, but listed and unpacked
 * by the unzip program, whose output run_capture collects through a pipe and cuts off at the
 * limit.
 */
#include "tools/juxtool/files.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/hostdata/records.h"
#include "platform/dos/files.h"
#include "platform/dos/text.h"

namespace juxtool {

namespace {

// Completes read_regular's message, which calls it only for what is not a regular file; the last
// return covers types without a test of their own.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

} // namespace

// Returns 0 when read, 1 on a system error, 2 when the path is not a regular file. At most
// max_bytes land in out while file_size tells the full size, so the caller can see a cut: a file
// of 10000 bytes read with a limit of 4096 gives 4096 bytes and a file_size of 10000.
int read_regular(const std::string &path, std::size_t max_bytes, Bytes &out, uint64_t &file_size,
                 std::string &error) {
    out.clear();
    file_size = 0;
    // Non-blocking until the type is known: opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return 1;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read below.
    if (::fstat(fd, &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file: it is " + kind_of(st.st_mode);
        ::close(fd);
        return 2;
    }
    file_size = static_cast<uint64_t>(st.st_size);
    const std::size_t want =
        file_size < max_bytes ? static_cast<std::size_t>(file_size) : max_bytes;
    // Sized first and filled in place; read may deliver less than asked, so the loop goes on from
    // got.
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            out.clear();
            return 1;
        }
        if (n == 0)
            break; // it shrank meanwhile: what is there
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // After a short read the old size would look like a cut at the limit, so it is lowered to what
    // was read.
    if (got < want)
        file_size = got;
    ::close(fd);
    return 0;
}

bool read_file(const std::string &path, Bytes &out, std::string &error) {
    uint64_t size = 0;
    if (read_regular(path, read_file_limit, out, size, error) != 0)
        return false;
    // The two differ only when the limit cut the file. A part is not handed out: out is emptied
    // and the call fails.
    if (size > out.size()) {
        error = path + ": " + std::to_string(size) + " bytes, more than the " +
                std::to_string(read_file_limit) + " juxtool reads";
        out.clear();
        return false;
    }
    return true;
}

// Truncates and writes in place, so a reader may see a part and a failed write leaves one behind.
// Use write_file_atomic where others read the file meanwhile.
bool write_file(const std::string &path, const Bytes &bytes, std::string &error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_file_atomic(const std::string &path, const Bytes &bytes, std::string &error) {
    // Through a symbolic link the link's target is the file: the link stays as it is.
    std::string target = path;
    struct stat lst;
    // A path that does not exist yet fails lstat and is used as given. A link whose target is
    // missing fails at realpath and is reported.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char *real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            error = "cannot follow the link " + path + ": " + std::strerror(errno);
            return false;
        }
        target = real;
        // realpath allocated this buffer, and the copy in target replaces it.
        std::free(real);
    }
    // The door's own replace: the host's programs and other nodes see the old file or the
    // new one, never a part, and the file keeps its permissions.
    if (dos::replace_file(target, bytes.data(), bytes.size()) != 0) {
        error = "cannot write " + target + ": " + dos::last_failure_reason();
        return false;
    }
    error.clear();
    return true;
}

// Gives 1 for entries, 0 for none and -1 on an error. A missing directory counts as empty, without
// an error.
int directory_has_entries(const std::string &path, std::string &error) {
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr) {
        if (errno == ENOENT)
            return 0;
        error = "cannot look into " + path + ": " + std::strerror(errno);
        return -1;
    }
    int found = 0;
    while (struct dirent *e = ::readdir(d)) {
        // Every directory lists these two names, so they do not count.
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            found = 1;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Makes each parent in turn, as mkdir makes one level at a time. For "/a/b" the first slash finds
// partial empty and is skipped, then "/a" and "/a/b" are made. EEXIST is passed over so that
// existing parents do not stop it.
bool make_dirs(const std::string &path, std::string &error) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        // The index runs one past the end, so the last component is made without needing a
        // trailing slash.
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                error = "cannot make directory " + partial + ": " + std::strerror(errno);
                return false;
            }
        }
        if (i < path.size())
            partial += path[i];
    }
    return true;
}

// Sets the whole mode rather than adding the execute bits: earlier permissions are replaced, and
// the umask plays no part.
bool make_executable(const std::string &path, std::string &error) {
    if (::chmod(path.c_str(), 0755) != 0) {
        error = "cannot make " + path + " executable: " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// The checksum ZIP headers carry, worked a byte at a time through a table built on the first call.
// Entry 128 shows the building: seven shifts bring it to 1, the eighth yields 0xEDB88320. Empty
// data gives 0.
uint32_t crc32(const Bytes &data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// ZIP stores numbers low byte first, whatever the machine's own order: 0x031E is written as 1E 03.
void put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Lies outside both the exit statuses (0 to 255) and the -1 for a program that could not run.
constexpr int capture_over = -2;

// Runs argv without a shell; stdout into `out`, at most max_bytes of it. The exit status,
// -1 when it could not run, capture_over when it wrote more (it is killed there).
int run_capture(const std::vector<std::string> &argv, std::size_t max_bytes, Bytes &out) {
    // Both ends close on exec; the copy that dup2 makes as descriptor 1 does not, so the program
    // keeps only its standard output.
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        // The program's own messages are dropped; callers word theirs from the exit status.
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            ::dup2(devnull, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    out.clear();
    bool over = false;
    uint8_t buf[65536];
    // The parent has closed its write end, without which the pipe would never report its end and
    // this loop would hang.
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Tested before the bytes are added, so out never exceeds the limit; output of exactly
        // max_bytes still passes.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            over = true;
            ::kill(pid, SIGKILL);
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(pipefd[0]);
    int status = 0;
    // Also needed after the kill, or the child would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (over) {
        out.clear();
        return capture_over;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A limit from the environment as the unpacker reads it: decimal digits (at most 18),
// otherwise the default.
uint64_t limit_from_env(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    // Eighteen digits stay below 10 to the 18th, which fits in 64 bits, so the sum cannot
    // overflow. Leading zeros are not counted, and "0" is a valid limit of zero, not a request for
    // the default.
    uint64_t value = 0;
    int digits = 0;
    for (const char *p = v; *p; ++p) {
        if (*p < '0' || *p > '9')
            return fallback;
        if (value == 0 && *p == '0')
            continue; // leading zeros
        if (++digits > 18)
            return fallback;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return value;
}

} // namespace

// Writes each member as header, name and data, and collects the matching directory entries in
// central, which goes after the last member with the end record behind it. One member "a" with 3
// bytes takes 30 + 1 + 3 = 34 bytes, so the directory starts at offset 34.
Bytes make_stored_zip(const std::vector<ZipMember> &members) {
    Bytes zip, central;
    // A fixed DOS time stamp keeps the demo archive the same from run to run.
    const uint32_t dos_time = (12u << 11), dos_date = ((2026u - 1980u) << 9) | (1u << 5) | 1u;
    for (const auto &m : members) {
        // Taken before the header is appended: the directory entry must point at the header's
        // first byte.
        uint32_t offset = static_cast<uint32_t>(zip.size());
        uint32_t crc = crc32(m.data);
        uint32_t size = static_cast<uint32_t>(m.data.size());
        put32(zip, 0x04034b50);
        put16(zip, 10); // version needed
        put16(zip, 0);  // flags
        put16(zip, 0);  // stored
        put16(zip, dos_time);
        put16(zip, dos_date);
        put32(zip, crc);
        // Compressed and uncompressed size are equal, because stored data is not compressed.
        put32(zip, size);
        put32(zip, size);
        put16(zip, static_cast<uint32_t>(m.name.size()));
        put16(zip, 0);
        zip.insert(zip.end(), m.name.begin(), m.name.end());
        zip.insert(zip.end(), m.data.begin(), m.data.end());

        put32(central, 0x02014b50);
        put16(central, 0x031E); // made by: Unix, 3.0
        put16(central, 10);
        put16(central, 0);
        put16(central, 0);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<uint32_t>(m.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The Unix mode sits in the upper 16 bits, and readers take it as such because the entry
        // says it was made on Unix.
        put32(central, 0100644u << 16); // a regular file
        put32(central, offset);
        central.insert(central.end(), m.name.begin(), m.name.end());
    }
    // Must be read before the directory is appended, as it marks where the directory begins.
    uint32_t central_offset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    // Entries on this disk and entries in total: the same number in an archive of one part.
    put16(zip, static_cast<uint32_t>(members.size()));
    put16(zip, static_cast<uint32_t>(members.size()));
    put32(zip, static_cast<uint32_t>(central.size()));
    put32(zip, central_offset);
    put16(zip, 0);
    return zip;
}

// Tests for a first member's header, so an archive without members, which starts with the end
// record, gives false.
bool looks_like_zip(const Bytes &b) {
    return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4;
}

// 67108864 bytes (64 MiB) unless the environment holds a usable number.
uint64_t unzip_limit_bytes() {
    return limit_from_env("JUX_UNZIP_LIMIT_BYTES", 64u << 20);
}
uint64_t unzip_limit_entries() {
    return limit_from_env("JUX_UNZIP_LIMIT_ENTRIES", 1000);
}

// Returns 0 with the names, 1 with error set, 2 when there are more than max_names. Use names only
// after 0: an overlong listing leaves it as it was, while a count just over the limit leaves it
// filled.
int zip_list(const std::string &archive, std::size_t max_names, std::vector<std::string> &names,
             std::string &error) {
    Bytes out;
    // A name takes at most 65,535 bytes; a listing longer than that many names' worth has
    // more names than are asked for.
    const std::size_t cap = (max_names + 1) * (65535 + 1);
    int rc = run_capture({"unzip", "-Z1", "--", archive}, cap, out);
    if (rc == capture_over)
        return 2;
    if (rc != 0) {
        // 127 is what run_capture's child returns when execvp fails.
        error = rc == 127 ? std::string("unzip is not installed (Debian package unzip)")
                          : archive + ": not a readable ZIP archive";
        return 1;
    }
    names.clear();
    std::string line;
    for (uint8_t c : out) {
        if (c == '\n') {
            if (!line.empty())
                names.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // Keeps a last name that has no newline after it.
    if (!line.empty())
        names.push_back(line);
    return names.size() > max_names ? 2 : 0;
}

// Returns 0, 1 or 2 as zip_list does; 2 leaves error unset. After 1, out may hold the part written
// before unzip failed.
int zip_extract(const std::string &archive, const std::string &member, std::size_t max_bytes,
                Bytes &out, std::string &error) {
    // unzip treats member arguments as wildcard patterns; escape them so a name is itself.
    std::string pattern;
    // "a[1].txt" becomes "a\[1\].txt", which matches that one name and not "a1.txt".
    for (char c : member) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    int rc = run_capture({"unzip", "-p", "--", archive, pattern}, max_bytes, out);
    if (rc == capture_over)
        return 2;
    if (rc != 0) {
        error = archive + ": cannot extract " + dos::escaped(member);
        return 1;
    }
    return 0;
}

int32_t call_clock_in_minutes(int minutes) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    // Added before the conversion to local time, so the day moves along: Sunday 23:50 plus 20
    // minutes gives day 1, 00:10.
    time_t t = tv.tv_sec + static_cast<time_t>(minutes) * 60;
    struct tm lt;
    ::localtime_r(&t, &lt);
    int day = lt.tm_wday == 0 ? 7 : lt.tm_wday; // Monday 1 ... Sunday 7
    // The last argument is in hundredths of a second: 345678 microseconds give 34.
    return hostdata::call_clock_value(day, lt.tm_hour, lt.tm_min, lt.tm_sec,
                                      static_cast<int>(tv.tv_usec / 10000));
}

} // namespace juxtool
