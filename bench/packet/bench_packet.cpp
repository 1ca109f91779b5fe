// bench_packet: the D command's scan and pack on a large host, against a plain read.
//
// Builds a host of 49 conferences with N headers each (most flagged and passed over, 500
// eligible with 2,000-byte texts spread through them), starts the real juxdoor on a pty,
// and times D up to the packet question (scan, pack, summary table; the archiver runs only
// after the answer, which is N). Prints:
//   - the median of the door's times and of `cat` of the same header and text files
//     (the real cat, started for each run with its output to /dev/null, warm cache), and
//     their ratio (goal: within 1.5; at 20,000 headers within 2);
//   - the same against a stricter yardstick: a sequential read of those files inside this
//     process (read(2) in 64 KiB pieces), which costs no program start and no writes;
//   - the system calls of one more D with strace attached: the writes to the caller;
//   - the same for a host of 1,000 headers per conference, and the ratio of the two
//     differences: what each further header costs the door against the plain read, apart
//     from the work that does not grow with the headers (opening files, the summary table
//     written to the caller);
//   - the door's peak resident memory (VmHWM) for 1,000 and for N headers per conference
//     (goal: the same for both, under 8 MB);
//   - what no door can go under: the spinner's two bytes per header written to a pty in
//     1,024-byte writes (the transmit ring's size) with a reader at the other end, and the
//     ratio of the plain read plus that to the plain read.
//   bench_packet [headers_per_conference [runs]]     defaults 10000 and 5
// JUX_BENCH_WRAPPER (words split at blanks) is put before the door, for a profiler
// ("perf record -g -o /tmp/d.perf").
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/strace_counts.h"
#include "tests/e2e/harness.h"

namespace {

constexpr int conferences = 49;
constexpr int eligible_total = 500;
constexpr std::size_t text_bytes = 2000;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// VmHWM of a process in kB, -1 when it cannot be read.
long peak_rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Processor time (user + system) a process has used so far, in seconds; -1 unknown.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads a whole file with read(2); the byte count.
std::size_t read_whole(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    static std::vector<char> buf(64 * 1024);
    std::size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        total += static_cast<std::size_t>(n);
    close(fd);
    return total;
}

struct Host {
    e2e::HostFixture fx;
    explicit Host(int headers) {
        e2e::User user;
        for (int c = 1; c <= conferences; ++c)
            user.conferences.push_back({static_cast<uint16_t>(c), 0});
        e2e::Node node;
        node.call_deadline = e2e::call_clock_in_minutes(120);
        fx.standard(user, node);
        fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-q *F")});
        const std::string text(text_bytes, 'x');
        for (int c = 1; c <= conferences; ++c) {
            fx.add_conference(static_cast<uint16_t>(c),
                              e2e::Conference{"Conference " + std::to_string(c)});
            // 500 over 49: the first conferences take one more.
            const int eligible =
                eligible_total / conferences + (c <= eligible_total % conferences ? 1 : 0);
            std::vector<e2e::Message> messages(static_cast<std::size_t>(headers));
            for (int k = 0; k < headers; ++k) {
                e2e::Message &m = messages[static_cast<std::size_t>(k)];
                m.flag_byte1 = 0x20;
                m.text.clear();
            }
            for (int e = 0; e < eligible; ++e) {
                e2e::Message &m =
                    messages[static_cast<std::size_t>((e + 1) * headers / (eligible + 1))];
                m.flag_byte1 = 0;
                m.text = text;
            }
            fx.write_messages(static_cast<uint16_t>(c), messages);
        }
    }
    // The plain read of the same bytes: every header file and the eligible texts (the
    // flagged messages have no text, so each text file is exactly those texts).
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (int c = 1; c <= conferences; ++c) {
            names.push_back(fx.header_dir() + "/hdr" + std::to_string(c) + ".sys");
            names.push_back(fx.text_dir() + "/txt" + std::to_string(c) + ".sys");
        }
        return names;
    }
    std::size_t read_all() const {
        std::size_t total = 0;
        for (const std::string &name : files())
            total += read_whole(name);
        return total;
    }
};

struct Door {
    std::vector<double> seconds;
    std::vector<double> cpu;      // the door's own processor time per D
    bench::CallCounts scan_calls; // one more D with strace attached
    long rss_kb = -1;
    bool ok = true;
};

// D up to the packet question, `runs` times in one call; then N each time.
Door time_door(Host &host, int runs) {
    Door result;
    e2e::DoorOptions options;
    if (const char *wrapper = std::getenv("JUX_BENCH_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;)
            options.wrapper.push_back(word);
    }
    e2e::Door door(host.fx, options);
    if (!door.wait_for("JUX MENU [", 30000)) {
        std::fprintf(stderr, "bench_packet: the menu never came\n%s\n", door.stderr_text().c_str());
        result.ok = false;
        return result;
    }
    for (int r = 0; r < runs; ++r) {
        std::size_t mark = door.received_size();
        auto t0 = Clock::now();
        const double cpu0 = cpu_seconds(door.pid());
        door.type("D");
        if (!door.wait_for("oodbye when done? ", 120000, mark)) {
            result.ok = false;
            break;
        }
        result.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        result.cpu.push_back(cpu_seconds(door.pid()) - cpu0);
        if (door.received_since(mark).find("Total messages found: \x1b[1;36m500") ==
            std::string::npos) {
            std::fprintf(stderr, "bench_packet: the door did not pack 500 messages\n");
            result.ok = false;
        }
        result.rss_kb = peak_rss_kb(door.pid());
        mark = door.received_size();
        door.type("N");
        if (!door.wait_for("JUX MENU [", 30000, mark)) {
            result.ok = false;
            break;
        }
    }
    if (result.ok) {
        result.scan_calls = bench::count_calls(door.pid(), [&] {
            const std::size_t mark = door.received_size();
            door.type("D");
            if (door.wait_for("oodbye when done? ", 600000, mark)) {
                const std::size_t again = door.received_size();
                door.type("N");
                door.wait_for("JUX MENU [", 30000, again);
            }
        });
    }
    door.type("Q");
    door.wait_exit(10000);
    return result;
}

// Times of `runs` plain reads of a host's files, after one that warms the cache.
std::vector<double> plain_read_seconds(Host &host, int runs, std::size_t &bytes) {
    bytes = host.read_all();
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        bytes = host.read_all();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return times;
}

// Times of `runs` runs of `cat` over a host's files, output to /dev/null, after one that
// warms the cache; empty when cat cannot be run.
std::vector<double> cat_seconds(const Host &host, int runs) {
    const std::vector<std::string> names = host.files();
    std::vector<char *> argv;
    static char cat[] = "cat";
    argv.push_back(cat);
    for (const std::string &name : names)
        argv.push_back(const_cast<char *>(name.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<double> times;
    for (int r = 0; r <= runs; ++r) {
        const auto t0 = Clock::now();
        pid_t pid = -1;
        int status = 0;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            times.clear();
            break;
        }
        if (r > 0)
            times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    posix_spawn_file_actions_destroy(&actions);
    return times;
}

double fastest(const std::vector<double> &v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Median time of writing `bytes` bytes of spinner glyphs to a raw pty in 1,024-byte
// writes while another thread reads them, as the caller's side does; -1 without a pty.
double pty_spinner_seconds(std::size_t bytes, int runs) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        int master = -1, slave = -1;
        struct termios raw {};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
            return -1;
        std::thread reader([master, bytes] {
            std::vector<char> buf(64 * 1024);
            std::size_t got = 0;
            while (got < bytes) {
                const ssize_t n = read(master, buf.data(), buf.size());
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> piece(1024);
        const char glyphs[] = "/\b\xC4\b\\\b\xB3\b";
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = glyphs[i % 8];
        const auto t0 = Clock::now();
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t n = write(slave, piece.data(), std::min(piece.size(), bytes - sent));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        const auto t1 = Clock::now();
        reader.join();
        close(slave);
        close(master);
        times.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    return median(times);
}

} // namespace

int main(int argc, char **argv) {
    const int headers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (headers < 20 || runs < 1) {
        std::fprintf(stderr, "usage: bench_packet [headers_per_conference >= 20 [runs]]\n");
        return 2;
    }

    Host big(headers);
    std::size_t bytes = 0;
    const std::vector<double> plain_times = plain_read_seconds(big, runs, bytes);
    const double plain_s = median(plain_times);
    const std::vector<double> cat_times = cat_seconds(big, runs);
    const double cat_s = median(cat_times);
    Door door_big = time_door(big, runs);

    Host small(1000);
    std::size_t small_bytes = 0;
    const double plain_small_s = median(plain_read_seconds(small, runs, small_bytes));
    Door door_small = time_door(small, runs);
    if (!door_big.ok || !door_small.ok)
        return 1;

    const double door_s = median(door_big.seconds), door_small_s = median(door_small.seconds);
    std::printf("host: %d conferences x %d headers, %d eligible, %zu bytes of headers and texts\n",
                conferences, headers, eligible_total, bytes);
    std::printf("door scan and pack (median of %d): %.1f ms\n", runs, door_s * 1000);
    std::printf("the door's own processor time in it (median, clock ticks of %ld ms): %.1f ms\n",
                1000 / sysconf(_SC_CLK_TCK), median(door_big.cpu) * 1000);
    if (cat_s > 0) {
        std::printf("cat of the same files (median of %d): %.1f ms\n", runs, cat_s * 1000);
        std::printf("ratio to cat: %.2f (goal: within 1.5; at 20,000 headers within 2)\n",
                    door_s / cat_s);
    } else {
        std::printf("cat of the same files: cat could not be run\n");
    }
    std::printf("plain sequential read in this process (median of %d): %.1f ms\n", runs,
                plain_s * 1000);
    std::printf("ratio to that read: %.2f\n", plain_s > 0 ? door_s / plain_s : 0.0);
    // On a shared machine the medians move with the load; the fastest runs show the cost.
    std::printf("fastest runs: door %.1f ms, cat %.1f ms, plain read %.1f ms; ratio to cat "
                "%.2f, to the read %.2f\n",
                fastest(door_big.seconds) * 1000, fastest(cat_times) * 1000,
                fastest(plain_times) * 1000,
                fastest(cat_times) > 0 ? fastest(door_big.seconds) / fastest(cat_times) : 0.0,
                fastest(plain_times) > 0 ? fastest(door_big.seconds) / fastest(plain_times) : 0.0);
    std::printf("1,000 headers per conference: door %.1f ms, plain read %.1f ms\n",
                door_small_s * 1000, plain_small_s * 1000);
    if (plain_s > plain_small_s)
        std::printf("cost of the further headers, door against plain read: %.2f\n",
                    (door_s - door_small_s) / (plain_s - plain_small_s));
    if (door_big.scan_calls.ok)
        std::printf("one D with strace attached: %ld writes, %ld reads (read and pread), %ld "
                    "system calls in all "
                    "(the spinner's bytes go out a ring of 1024 at a time)\n",
                    door_big.scan_calls.of("write"),
                    door_big.scan_calls.of("read") + door_big.scan_calls.of("pread64"),
                    door_big.scan_calls.total);
    std::printf("peak resident memory, 1,000 headers per conference: %ld kB\n", door_small.rss_kb);
    std::printf(
        "peak resident memory, %d headers per conference: %ld kB (goal: the same, under 8 MB)\n",
        headers, door_big.rss_kb);
    const std::size_t spinner_bytes = 2u * conferences * static_cast<std::size_t>(headers);
    const double pty_s = pty_spinner_seconds(spinner_bytes, runs);
    if (pty_s >= 0 && plain_s > 0)
        std::printf("the spinner's %zu bytes (2 per header) written to a pty in 1,024-byte writes: "
                    "%.1f ms; plain read plus that, the least a door can take: ratio %.2f\n",
                    spinner_bytes, pty_s * 1000, (plain_s + pty_s) / plain_s);
    return 0;
}
