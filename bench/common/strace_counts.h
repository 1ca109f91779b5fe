// System calls of a running process while the bench does something, counted by
// `strace -c` attached to it (figures only: strace slows the process down).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct CallCounts {
    bool ok = false;
    long total = 0;
    std::map<std::string, long> calls; // by system call name
    long of(const std::string &name) const {
        auto it = calls.find(name);
        return it == calls.end() ? 0 : it->second;
    }
};

inline CallCounts count_calls(pid_t pid, const std::function<void()> &action) {
    CallCounts counts;
    char path[] = "/tmp/bench-strace.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return counts;
    close(fd);
    const std::string target = std::to_string(pid);
    const pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-q", "-c", "-o", path, "-p", target.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // attached by then
    action();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const long n = std::atol(w[3].c_str());
        if (w.back() == "total")
            counts.total = n;
        else
            counts.calls[w.back()] = n;
    }
    std::remove(path);
    counts.ok = counts.total > 0;
    return counts;
}

} // namespace bench
