// dosemu2's share markers: testing and holding them for the door's opens.
#include "platform/dos/share_dosemu.h"

#include "platform/dos/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dos::dosemu {

namespace {

bool is_conflict(int e) { return e == EWOULDBLOCK || e == EAGAIN; }

// 32 with EAGAIN for a held lock, else the system's own code.
int failed(int e, int &error_number) {
    error_number = is_conflict(e) ? EAGAIN : e;
    return is_conflict(e) ? 32 : dos_error(e);
}

int flock_retrying_eintr(int fd, int operation) {
    int r;
    do
        r = calls().flock(fd, operation);
    while (r != 0 && errno == EINTR);
    return r;
}

int open_retrying_eintr(const char *path, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int make_dir(const std::string &path, int &error_number) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST)
        return 0;
    return failed(errno, error_number);
}

// 1 held, 0 not held, or minus the errno of a failing call.
int marker_held(const std::string &dir_path) {
    int fd = open_retrying_eintr(dir_path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return errno == ENOENT ? 0 : -errno;
    int held = 0;
    if (flock_retrying_eintr(fd, LOCK_EX | LOCK_NB) != 0)
        held = is_conflict(errno) ? 1 : -errno;
    ::close(fd); // also lets our own exclusive test lock go
    return held;
}

std::string lock_file_name() {
    uint32_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<uint32_t>(::time(nullptr)) ^ static_cast<uint32_t>(::getpid() << 16);
    char name[64];
    std::snprintf(name, sizeof name, "LCK..%ld_%08x", static_cast<long>(::getpid()), random);
    return name;
}

void release(Marker &m) {
    if (m.file_fd >= 0) {
        ::unlinkat(m.dir_fd, m.file_name.c_str(), 0);
        ::close(m.file_fd);
    }
    if (m.dir_fd >= 0)
        ::close(m.dir_fd);
    m.file_fd = m.dir_fd = -1;
}

// Removing an emptied marker is safe only under the exclusive lock: an open between its
// mkdir and its lock file would lose the directory under it.
void let_go(Holding &holding, bool exclusive_held) {
    for (Marker &m : holding.markers) {
        release(m);
        if (exclusive_held)
            ::rmdir(m.dir_path.c_str()); // fails while another holder's file is in it
    }
    holding.markers.clear();
}

// Holds one marker: the directory under a shared flock with our exclusively locked file in
// it. A holder that removed the directory as it let go makes us start that marker again.
int hold_marker(const std::string &dir_path, Marker &m, int &error_number) {
    for (int attempt = 0;; ++attempt) {
        int r = make_dir(dir_path, error_number);
        if (r != 0)
            return r;
        m = Marker{};
        m.dir_path = dir_path;
        m.dir_fd = open_retrying_eintr(dir_path.c_str(), O_RDONLY | O_DIRECTORY);
        if (m.dir_fd < 0) {
            if (errno == ENOENT && attempt < 3)
                continue;
            return failed(errno, error_number);
        }
        if (flock_retrying_eintr(m.dir_fd, LOCK_SH | LOCK_NB) != 0) {
            int e = errno; // EWOULDBLOCK: someone's exclusive test is under way
            release(m);
            return failed(e, error_number);
        }
        int file_fd = -1;
        for (int n = 0; n < 8 && file_fd < 0; ++n) {
            m.file_name = lock_file_name();
            do
                file_fd = ::openat(m.dir_fd, m.file_name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            while (file_fd < 0 && errno == EINTR);
            if (file_fd < 0 && errno != EEXIST)
                break;
        }
        if (file_fd < 0) {
            int e = errno;
            release(m);
            if (e == ENOENT && attempt < 3)
                continue; // the directory went away under us
            return failed(e, error_number);
        }
        m.file_fd = file_fd;
        if (flock_retrying_eintr(m.file_fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            release(m);
            return failed(e, error_number);
        }
        return 0;
    }
}

// The exclusive lock every open of the file runs under: opened as whatever is there,
// created as a plain file when nothing is.
int take_exclusive(const std::string &path, int &fd, int &error_number) {
    fd = open_retrying_eintr(path.c_str(), O_RDONLY);
    if (fd < 0 && errno == ENOENT)
        fd = open_retrying_eintr(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return failed(errno, error_number);
    if (flock_retrying_eintr(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno; // another open of the file is under way: the caller tries again
        ::close(fd);
        fd = -1;
        return failed(e, error_number);
    }
    return 0;
}

} // namespace

int settings_from(const char *value, Settings &settings) {
    settings = Settings{};
    if (!value || !*value)
        return 0;
    std::string text = value;
    std::size_t colon = text.find(':');
    settings.lock_dir = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string pair = text.substr(colon + 1);
        std::size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size())
            return -1;
        settings.door_prefix = pair.substr(0, equals);
        settings.key_prefix = pair.substr(equals + 1);
        while (settings.door_prefix.size() > 1 && settings.door_prefix.back() == '/')
            settings.door_prefix.pop_back();
        while (settings.key_prefix.size() > 1 && settings.key_prefix.back() == '/')
            settings.key_prefix.pop_back();
    }
    return settings.lock_dir.empty() ? -1 : 1;
}

std::string key_for(const std::string &path, const Settings &settings) {
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code ec;
        p = std::filesystem::current_path(ec) / p;
    }
    std::string full = p.lexically_normal().string();
    const std::string &from = settings.door_prefix;
    if (!from.empty() && full.compare(0, from.size(), from) == 0 &&
        (full.size() == from.size() || full[from.size()] == '/' || from == "/"))
        full = settings.key_prefix + full.substr(from == "/" ? 0 : from.size());
    for (char &c : full)
        if (c == '/')
            c = '\\';
    return full;
}

int take(const Settings &settings, const std::string &path, bool deny_write, Holding &holding,
         int &error_number) {
    const std::string shared_dir = settings.lock_dir + "/dosemu2_sh";
    const std::string exclusive_dir = settings.lock_dir + "/dosemu2_ex";
    int r = make_dir(settings.lock_dir, error_number);
    if (r == 0)
        r = make_dir(shared_dir, error_number);
    if (r == 0)
        r = make_dir(exclusive_dir, error_number);
    if (r != 0)
        return r;

    const std::string key = key_for(path, settings);
    const std::string marker = shared_dir + "/" + key + ".";
    holding = Holding{};
    holding.exclusive_path = exclusive_dir + "/" + key;
    int exclusive_fd = -1;
    r = take_exclusive(holding.exclusive_path, exclusive_fd, error_number);
    if (r != 0)
        return r;

    // What refuses us: compat always, denyR since we read; mode 2 writes and denies writing.
    std::vector<const char *> refusing{"compat", "denyR"};
    std::vector<const char *> ours{"noncompat", "R"};
    if (deny_write) {
        refusing.insert(refusing.end(), {"denyW", "W"});
        ours.insert(ours.end(), {"W", "denyW"});
    }
    for (const char *name : refusing) {
        int held = marker_held(marker + name);
        if (held != 0) {
            ::close(exclusive_fd);
            if (held > 0) {
                error_number = EAGAIN;
                return 32;
            }
            return failed(-held, error_number);
        }
    }
    for (const char *name : ours) {
        Marker m;
        r = hold_marker(marker + name, m, error_number);
        if (r != 0) {
            let_go(holding, true);
            ::close(exclusive_fd);
            return r;
        }
        holding.markers.push_back(std::move(m));
    }
    ::close(exclusive_fd);
    return 0;
}

void give_back(Holding &holding) {
    int exclusive_fd = -1;
    int unused = 0;
    bool exclusive = !holding.exclusive_path.empty() &&
                     take_exclusive(holding.exclusive_path, exclusive_fd, unused) == 0;
    let_go(holding, exclusive);
    if (exclusive_fd >= 0)
        ::close(exclusive_fd);
}

} // namespace dos::dosemu
