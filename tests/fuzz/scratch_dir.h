// A fuzz target's scratch directory: $TMPDIR/juxfuzz.<pid>.XXXXXX, removed at exit. A run
// that ends in a finding (or under -fork, every finding's child) cannot remove its own, so
// each start first removes the ones whose process is gone.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fuzz_scratch {

inline std::string &path() {
    static std::string p;
    return p;
}

inline void remove_stale(const std::filesystem::path &base) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("juxfuzz.", 0) != 0)
            continue;
        const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
        if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
}

// Makes the directory (aborting when it cannot) and returns its path.
inline const std::string &make() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    remove_stale(base);
    std::string tmpl = (base / ("juxfuzz." + std::to_string(::getpid()) + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        std::abort();
    path() = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(path(), ec);
    });
    return path();
}

} // namespace fuzz_scratch
