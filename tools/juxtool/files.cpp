#include "tools/juxtool/files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "door/hostdata/records.h"

namespace juxtool {

bool read_file(const std::string &path, Bytes &out, std::string &error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
}

bool write_file(const std::string &path, const Bytes &bytes, std::string &error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_dirs(const std::string &path, std::string &error) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && ::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
                error = "cannot make directory " + partial + ": " + std::strerror(errno);
                return false;
            }
        }
        if (i < path.size()) partial += path[i];
    }
    return true;
}

bool make_executable(const std::string &path, std::string &error) {
    if (::chmod(path.c_str(), 0755) != 0) {
        error = "cannot make " + path + " executable: " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

uint32_t crc32(const Bytes &data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Runs argv without a shell; stdout into `out`. Exit status, or -1.
int run_capture(const std::vector<std::string> &argv, Bytes &out) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return -1;
    }
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    out.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

Bytes make_stored_zip(const std::vector<ZipMember> &members) {
    Bytes zip, central;
    // A fixed DOS time stamp keeps the demo archive the same from run to run.
    const uint32_t dos_time = (12u << 11), dos_date = ((2026u - 1980u) << 9) | (1u << 5) | 1u;
    for (const auto &m : members) {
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
        put32(central, 0100644u << 16); // a regular file
        put32(central, offset);
        central.insert(central.end(), m.name.begin(), m.name.end());
    }
    uint32_t central_offset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, static_cast<uint32_t>(members.size()));
    put16(zip, static_cast<uint32_t>(members.size()));
    put32(zip, static_cast<uint32_t>(central.size()));
    put32(zip, central_offset);
    put16(zip, 0);
    return zip;
}

bool looks_like_zip(const Bytes &b) {
    return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4;
}

bool zip_list(const std::string &archive, std::vector<std::string> &names, std::string &error) {
    Bytes out;
    int rc = run_capture({"unzip", "-Z1", archive}, out);
    if (rc != 0) {
        error = rc == 127 ? std::string("unzip is not installed (Debian package unzip)")
                          : archive + ": not a readable ZIP archive";
        return false;
    }
    names.clear();
    std::string line;
    for (uint8_t c : out) {
        if (c == '\n') {
            if (!line.empty()) names.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) names.push_back(line);
    return true;
}

bool zip_extract(const std::string &archive, const std::string &member, Bytes &out,
                 std::string &error) {
    // unzip treats member arguments as wildcard patterns; escape them so a name is itself.
    std::string pattern;
    for (char c : member) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    int rc = run_capture({"unzip", "-p", archive, pattern}, out);
    if (rc != 0) {
        error = archive + ": cannot extract " + member;
        return false;
    }
    return true;
}

int32_t call_clock_in_minutes(int minutes) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec + static_cast<time_t>(minutes) * 60;
    struct tm lt;
    ::localtime_r(&t, &lt);
    int day = lt.tm_wday == 0 ? 7 : lt.tm_wday; // Monday 1 ... Sunday 7
    return hostdata::call_clock_value(day, lt.tm_hour, lt.tm_min, lt.tm_sec,
                                      static_cast<int>(tv.tv_usec / 10000));
}

} // namespace juxtool
