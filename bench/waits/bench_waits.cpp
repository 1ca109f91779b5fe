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
// (D: 4.0 s, U: 7.0 s).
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

bool fail(const char *what, e2e::Door &door) {
    std::fprintf(stderr, "bench_waits: %s; the caller saw:\n%s\n", what,
                 e2e::printable(door.received()).c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    e2e::HostFixture fx;
    e2e::User user;
    user.conferences.push_back({1, 0});
    e2e::Node node;
    node.call_deadline = e2e::call_clock_in_minutes(120);
    fx.standard(user, node);
    fx.add_conference(1, e2e::Conference{"General"});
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
    const std::string interpreter = fx.root() + "/timing-sh";
    e2e::HostFixture::write_file(interpreter,
                                 "#!/bin/sh\ns=$(date +%s%N)\ncase $2 in\n"
                                 "xmodem*) cp '" +
                                     archive +
                                     "' JUX001.ZIP; st=$? ;;\n"
                                     "*) /bin/sh -c \"$2\"; st=$? ;;\nesac\n"
                                     "printf '%s %s %s\\n' \"$s\" \"$(date +%s%N)\" \"$2\" >> '" +
                                     log + "'\nexit $st\n");
    ::chmod(interpreter.c_str(), 0755);

    e2e::DoorOptions o;
    o.env = {"COMSPEC=" + interpreter};
    e2e::Door door(fx, o);
    if (!door.wait_for("JUX MENU [", 30000))
        return fail("no menu", door), 1;

    std::vector<double> d_whole, d_outside, u_whole, u_outside;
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
        if (!answer("oodbye when done? ", "Y", mark) || !answer("RETURN", "\r", mark) ||
            !door.wait_for("JUX MENU [", 60000, mark))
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
    return 0;
}
