// bench_waits: how long a whole D and a whole U keep the caller waiting beyond what the
// outside programs take.
//
// Starts the real juxdoor on a pty (a relay line) with a command interpreter (COMSPEC)
// that times every command line it runs: the archiver and unpacker are the real adapters,
// the send driver is `true`, and the receive driver puts a prepared reply archive in
// place at once. The bench answers every prompt as soon as it appears and times each
// command from its key to the menu. What is left after the outside programs' own time is
// the door's fixed waits (its pauses and drains) plus its own small work and the
// answering. Prints, per command, the median over the runs: the whole time, the outside
// programs' time and what is left, beside the fixed waits the door is meant to have
// (D: 4.0 s, U: 7.0 s), and for D the part of what is left that comes after the driver:
// from its end (as the interpreter logs it) to the RETURN prompt reaching the caller,
// which is the settle that keeps a caller's ending receiver from throwing the prompt away.
//
// Then the step after a real transfer: D with lrzsz's sz as the driver and rz on the
// caller's side (behind the tests' zmodem_caller relay), on the pty line, `runs` times
// more: from sz's end (as the interpreter logs it) to the RETURN prompt reaching the
// caller, and how many prompts the caller's receiver threw away as it ended (it flushes
// its input as it exits). Run it under load to see the margin, for example
//   taskset -c 0,1 sh -c 'while :; do :; done' &  taskset -c 0,1 bench_waits 10
//   bench_waits [runs]     default 3
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"
#include "tests/e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Seconds the interpreter spent in the command lines it logged since `from_line`.
double outside_seconds(const std::string &log, std::size_t &from_line) {
    std::ifstream in(log);
    std::string line;
    double total = 0;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        if (n < from_line)
            continue;
        std::istringstream words(line);
        long long start = 0, end = 0;
        if (words >> start >> end)
            total += static_cast<double>(end - start) / 1e9;
        from_line = n + 1;
    }
    return total;
}

std::string reply_file() {
    return hostdata::reply_file_bytes(
        {{.conference = 1, .text = "A reply.\r\n", .from = "TEST CALLER", .subject = "Timing"}});
}

// A command interpreter (COMSPEC) that runs each command line and appends
// "<start ns> <end ns> <command line>" to `log`; `xmodem_archive`, when given, is copied
// into place instead of running the xmodem adapter (an upload that takes no time).
std::string timing_interpreter(e2e::HostFixture &fx, const std::string &name,
                               const std::string &log, const std::string &xmodem_archive) {
    const std::string path = fx.root() + "/" + name;
    std::string script = "#!/bin/sh\ns=$(date +%s%N)\ncase $2 in\n";
    if (!xmodem_archive.empty())
        script += "xmodem*) cp '" + xmodem_archive + "' JUX001.ZIP; st=$? ;;\n";
    script += "*) /bin/sh -c \"$2\"; st=$? ;;\nesac\n"
              "printf '%s %s %s\\n' \"$s\" \"$(date +%s%N)\" \"$2\" >> '" +
              log + "'\nexit $st\n";
    e2e::HostFixture::write_file(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The end (ns since the epoch) of the last command line the interpreter logged; 0 none.
long long last_end_ns(const std::string &log) {
    std::ifstream in(log);
    std::string line;
    long long end = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long long start = 0, stop = 0;
        if (words >> start >> stop)
            end = stop;
    }
    return end;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct SettleFigures {
    std::vector<double> seconds; // sz's end to the RETURN prompt
    int lost = 0;                // prompts the caller's side threw away
    bool ok = true;
};

// A caller with conference 1 ("General") and two hours left.
void one_conference_host(e2e::HostFixture &fx) {
    e2e::User user;
    user.conferences.push_back({1, 0});
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(120);
    fx.standard(user, node);
    fx.add_conference(1, e2e::Conference{"General"});
}

// D with the real sz on the door's side and rz on the caller's, `runs` times.
SettleFigures real_zmodem_settle(int runs) {
    SettleFigures f;
    e2e::HostFixture fx;
    one_conference_host(fx);
    fx.write_protocols({e2e::make_protocol("Zmodem", "sz", "-q *F")});
    const std::string log = fx.root() + "/sz.log";
    e2e::DoorOptions o;
    o.env = {"COMSPEC=" + timing_interpreter(fx, "timing-sh", log, "")};
    e2e::Door door(fx, o);
    const std::string receive_dir = fx.root() + "/received";
    ::mkdir(receive_dir.c_str(), 0755);
    if (!door.wait_for("JUX MENU [", 30000)) {
        f.ok = false;
        return f;
    }
    for (int run = 0; run < runs && f.ok; ++run) {
        fx.write_messages(1, std::vector<e2e::Message>(static_cast<std::size_t>(run) + 1));
        e2e::HostFixture::remove_file(receive_dir + "/OFF001.ZIP");
        std::size_t mark = door.received_size();
        door.type("D");
        if (!door.wait_for("oodbye when done? ", 60000, mark)) {
            f.ok = false;
            break;
        }
        mark = door.received_size();
        door.type("Y");
        if (!door.wait_for("Beginning transfer now.", 60000, mark) ||
            door.run_on_line({e2e::build_path("tests/zmodem_caller"), "-q", "-y"}, receive_dir,
                             60000) != 0) {
            f.ok = false;
            break;
        }
        const bool prompt = door.wait_for("RETURN", 3000, mark);
        const long long seen = now_ns();
        if (prompt) {
            f.seconds.push_back(static_cast<double>(seen - last_end_ns(log)) / 1e9);
        } else {
            ++f.lost;
        }
        mark = door.received_size();
        door.type("\r");
        if (!door.wait_for("JUX MENU [", 30000, mark)) {
            // A lost prompt still waits for its RETURN: the caller types one more.
            door.type("\r");
            if (!door.wait_for("JUX MENU [", 30000, mark))
                f.ok = false;
        }
    }
    door.type("Q");
    door.wait_exit();
    return f;
}

bool fail(const char *what, e2e::Door &door) {
    std::fprintf(stderr, "bench_waits: %s; the caller saw:\n%s\n", what,
                 e2e::printable(door.received()).c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    e2e::HostFixture fx;
    one_conference_host(fx);
    fx.write_protocols({e2e::make_protocol("Zmodem", "true", "*F")});

    const std::string work = fx.root() + "/caller";
    ::mkdir(work.c_str(), 0755);
    e2e::HostFixture::write_file(work + "/R.JUX", reply_file());
    const std::string archive = work + "/R.ZIP";
    if (std::system(("cd '" + work + "' && zip -q R.ZIP R.JUX").c_str()) != 0) {
        std::fprintf(stderr, "bench_waits: zip failed\n");
        return 1;
    }
    const std::string log = fx.root() + "/commands.log";
    const std::string interpreter = timing_interpreter(fx, "timing-sh", log, archive);

    e2e::DoorOptions o;
    o.env = {"COMSPEC=" + interpreter};
    e2e::Door door(fx, o);
    if (!door.wait_for("JUX MENU [", 30000))
        return fail("no menu", door), 1;

    std::vector<double> d_whole, d_outside, d_after_driver, u_whole, u_outside;
    std::size_t log_line = 0;
    // Types `key` once `prompt` has appeared after `mark`; false when it never does.
    auto answer = [&door](const std::string &prompt, const std::string &key, std::size_t &mark) {
        if (!door.wait_for(prompt, 60000, mark))
            return false;
        mark = door.received().find(prompt, mark) + prompt.size();
        door.type(key);
        return true;
    };
    for (int run = 0; run < runs; ++run) {
        // One message more than the caller has read, so that every D has one to send.
        fx.write_messages(1, std::vector<e2e::Message>(static_cast<std::size_t>(run) + 1));
        std::size_t mark = door.received_size();
        const Clock::time_point d_start = Clock::now();
        door.type("D");
        if (!answer("oodbye when done? ", "Y", mark) || !door.wait_for("RETURN", 60000, mark))
            return fail("D did not come back to the menu", door), 1;
        d_after_driver.push_back(static_cast<double>(now_ns() - last_end_ns(log)) / 1e9);
        if (!answer("RETURN", "\r", mark) || !door.wait_for("JUX MENU [", 60000, mark))
            return fail("D did not come back to the menu", door), 1;
        d_whole.push_back(std::chrono::duration<double>(Clock::now() - d_start).count());
        d_outside.push_back(outside_seconds(log, log_line));

        mark = door.received_size();
        const Clock::time_point u_start = Clock::now();
        door.type("U");
        if (!answer("RETURN", "\r", mark) || !answer("RETURN", "\r", mark) ||
            !door.wait_for("JUX MENU [", 60000, mark))
            return fail("U did not come back to the menu", door), 1;
        u_whole.push_back(std::chrono::duration<double>(Clock::now() - u_start).count());
        u_outside.push_back(outside_seconds(log, log_line));
    }
    door.type("Q");
    door.wait_exit();

    std::printf("median of %d runs, seconds (pty line, outside programs that take no time)\n",
                runs);
    std::printf("%-3s %8s %9s %8s %12s\n", "", "whole", "outside", "left", "fixed waits");
    std::printf("%-3s %8.2f %9.2f %8.2f %12.1f\n", "D", median(d_whole), median(d_outside),
                median(d_whole) - median(d_outside), 4.0);
    std::printf("%-3s %8.2f %9.2f %8.2f %12.1f\n", "U", median(u_whole), median(u_outside),
                median(u_whole) - median(u_outside), 7.0);
    const double d_left = median(d_whole) - median(d_outside);
    std::printf("D's %.2f s left: 4.0 s of the waits asked (drains and the pause), %.3f s from "
                "the driver's end to the RETURN prompt (the settle), %.3f s of the door's own "
                "work and the answering\n",
                d_left, median(d_after_driver), d_left - 4.0 - median(d_after_driver));

    const SettleFigures settle = real_zmodem_settle(runs);
    if (!settle.ok) {
        std::fprintf(stderr, "bench_waits: the real ZMODEM send did not come back to the menu\n");
        return 1;
    }
    std::vector<double> sorted = settle.seconds;
    std::sort(sorted.begin(), sorted.end());
    std::printf("real sz to rz on the pty line, %d runs: sz's end to the RETURN prompt "
                "median %.3f s, longest %.3f s; prompts thrown away by the caller's side: %d\n",
                runs, median(settle.seconds), sorted.empty() ? 0.0 : sorted.back(), settle.lost);
    return 0;
}
