// dosemu2's share markers: testing and holding them for the door's opens.
#include "platform/dos/share_dosemu.h"

#include "platform/dos/eintr.h"
#include "platform/dos/files.h"
#include "platform/dos/holds.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dos::dosemu {

namespace {

bool is_conflict(int e) {
    return e == EWOULDBLOCK || e == EAGAIN;
}

// sharing_violation with EAGAIN for a held lock, else the system's own code.
int failed(int e, int &error_number) {
    error_number = is_conflict(e) ? EAGAIN : e;
    return is_conflict(e) ? error::sharing_violation : dos_error(e);
}

// The calls on the lock directory, all through the file layer's table.
int flock_retrying_eintr(int fd, int operation) {
    return retry_on_eintr([&] { return system_calls().flock(fd, operation); });
}
int open_retrying_eintr(const char *path, int flags, unsigned mode = 0) {
    return retry_on_eintr(
        [&] { return system_calls().open(path, flags | O_CLOEXEC | O_NOCTTY, mode); });
}
int close_fd(int fd) {
    return system_calls().close(fd);
}
int unlink_name(const char *path) {
    return system_calls().unlink(path);
}
int remove_dir(const char *path) {
    return system_calls().rmdir(path);
}
int make_dir(const char *path, unsigned mode) {
    return system_calls().mkdir(path, mode);
}
int rename_name(const char *from, const char *to) {
    return system_calls().rename(from, to);
}

// Six letters and digits for a temporary name, different on every call; the name is
// taken with an exclusive create, so a clash only costs another try.
std::string unique_suffix() {
    static uint64_t state = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (uint64_t(::getpid()) << 32));
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    state += 0x9E3779B97F4A7C15u; // splitmix64
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::string suffix;
    for (int i = 0; i < 6; ++i, z /= 62)
        suffix += letters[z % 62];
    return suffix;
}

constexpr int unique_name_tries = 100;

// A new directory `prefix` + six characters, mode exactly 0770 (the emulator's group
// shares the lock directory). 0 and its name in `path`, or the errno.
int make_temp_dir(const std::string &prefix, std::string &path) {
    for (int attempt = 0; attempt < unique_name_tries; ++attempt) {
        path = prefix + unique_suffix();
        if (make_dir(path.c_str(), 0700) == 0) {
            // Without the group's bits the lock still keeps this user's programs apart.
            static_cast<void>(system_calls().chmod(path.c_str(), 0770));
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// A new file `prefix` + six characters, read-write, mode 0600, close-on-exec. The
// descriptor, or -1 with errno set.
int make_temp_file(const std::string &prefix, std::string &path) {
    for (int attempt = 0; attempt < unique_name_tries; ++attempt) {
        path = prefix + unique_suffix();
        const int fd = open_retrying_eintr(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

std::string base_name(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// Removes the LCK.. files in `dir` whose holders are gone: nobody flocks them any more.
// Our own is flocked exclusively through another description and stays.
void collect_stale(const std::string &dir) {
    for (const std::string &name : list_names(dir, "LCK..*")) {
        const std::string path = dir + "/" + name;
        int fd = open_retrying_eintr(path.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (flock_retrying_eintr(fd, LOCK_SH | LOCK_NB) == 0)
            unlink_name(path.c_str());
        close_fd(fd);
    }
}

// Lets a lock go, or undoes as much of one as was made: after it nothing of ours is left,
// and the directories go when no one else's file is in them.
void close_lock(Lock &lock) {
    if (!lock.file_path.empty())
        unlink_name(lock.file_path.c_str());
    if (lock.file_fd >= 0)
        close_fd(lock.file_fd);
    if (!lock.path.empty())
        remove_dir(lock.path.c_str()); // fails while another holder's file is in it
    if (lock.dir_fd >= 0)
        close_fd(lock.dir_fd);
    if (!lock.area.empty())
        remove_dir(lock.area.c_str()); // fails while another lock is in it
    lock = Lock{};
}

// Puts our LCK.. file at <area>/<name>: the whole temporary directory renamed there, or the
// file alone moved into the directory someone else holds. 0 or an errno; the temporary
// directory is gone either way.
int place(const std::string &temp_dir, const std::string &temp_file, Lock &lock) {
    int e = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (make_dir(lock.area.c_str(), 0775) != 0 && errno != EEXIST) {
            e = errno;
            break;
        }
        if (rename_name(temp_dir.c_str(), lock.path.c_str()) == 0)
            return 0;
        e = errno;
        if (e == ENOENT)
            continue; // the area went with its last holder: make it again
        if (e == ENOTDIR) {
            // A plain file where the lock belongs: an earlier door's. It stands for nothing.
            struct stat st;
            if (system_calls().lstat(lock.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                unlink_name(lock.path.c_str()) != 0 && errno != ENOENT) {
                e = errno;
                break;
            }
            continue;
        }
        if (e != EEXIST && e != ENOTEMPTY)
            break;
        if (rename_name(temp_file.c_str(), lock.file_path.c_str()) == 0) {
            remove_dir(temp_dir.c_str());
            return 0;
        }
        e = errno;
        if (e != ENOENT && e != ENOTDIR)
            break; // ENOENT, ENOTDIR: the holder let go (or a plain file came) meanwhile
    }
    unlink_name(temp_file.c_str());
    remove_dir(temp_dir.c_str());
    return e != 0 ? e : EAGAIN;
}

// Makes and flocks <lock>/<area>/<name> (exclusive: LOCK_EX, else LOCK_SH), never waiting.
int open_lock(const std::string &lock_dir, const char *area, const std::string &name,
              bool exclusive, Lock &lock, int &error_number) {
    lock = Lock{};
    std::string temp_dir;
    if (const int e = make_temp_dir(lock_dir + "/" + name + ".", temp_dir))
        return failed(e, error_number);
    std::string temp_file;
    int fd = make_temp_file(temp_dir + "/LCK.." + std::to_string(::getpid()) + "_", temp_file);
    if (fd < 0) {
        int e = errno;
        remove_dir(temp_dir.c_str());
        return failed(e, error_number);
    }
    // Locked before anyone can see it, so no one takes it for a dead holder's.
    if (flock_retrying_eintr(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        unlink_name(temp_file.c_str());
        remove_dir(temp_dir.c_str());
        close_fd(fd);
        return failed(e == EWOULDBLOCK ? EIO : e, error_number); // nobody else knows the file
    }
    lock.file_fd = fd;
    lock.area = lock_dir + "/" + area;
    lock.path = lock.area + "/" + name;
    lock.file_path = lock.path + "/" + base_name(temp_file);
    int e = place(temp_dir, temp_file, lock);
    if (e != 0) {
        lock.file_path.clear(); // never placed: nothing of ours is in there
        lock.path.clear();
        close_lock(lock);
        return failed(e, error_number);
    }
    collect_stale(lock.path);
    lock.dir_fd = open_retrying_eintr(lock.path.c_str(), O_RDONLY | O_DIRECTORY);
    if (lock.dir_fd < 0 ||
        flock_retrying_eintr(lock.dir_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        e = errno;
        close_lock(lock);
        return failed(e, error_number);
    }
    return 0;
}

// 1 when someone holds the marker (shares its directory), 0 when not, or minus the errno of
// a failing call. The test makes the marker itself for a moment, as dosemu2 does.
int marker_held(const std::string &lock_dir, const std::string &name) {
    Lock probe;
    int error_number = 0;
    int r = open_lock(lock_dir, "dosemu2_sh", name, true, probe, error_number);
    if (r == 0) {
        close_lock(probe);
        return 0;
    }
    return r == error::sharing_violation ? 1 : -error_number;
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
    holding = Holding{};
    if (make_dir(settings.lock_dir.c_str(), 0775) != 0 && errno != EEXIST)
        return failed(errno, error_number);
    const std::string key = key_for(path, settings);
    Lock exclusive;
    int r = open_lock(settings.lock_dir, "dosemu2_ex", key, true, exclusive, error_number);
    if (r != 0)
        return r;

    // held: 1, 0, or minus an errno; a failing test ends the attempt with that error.
    int failure = 0;
    auto held = [&](const char *marker) {
        int h = marker_held(settings.lock_dir, key + "." + marker);
        if (h < 0 && failure == 0)
            failure = -h;
        return h > 0;
    };
    // What refuses us: compat always, denyR since we read; mode 2 writes and denies writing.
    bool refused = held("compat") || held("denyR");
    if (deny_write && !refused && failure == 0)
        refused = held("denyW") || held("W");
    // A read-only open beside a compatibility open that nobody writes through.
    if (!deny_write && refused && failure == 0 && held("compat") && !held("W"))
        refused = false;
    if (failure != 0 || refused) {
        close_lock(exclusive);
        if (failure != 0)
            return failed(failure, error_number);
        error_number = EAGAIN;
        return error::sharing_violation;
    }

    std::vector<std::string> ours{key + ".noncompat", key + ".R"};
    if (deny_write) {
        ours.push_back(key + ".W");
        ours.push_back(key + ".denyW");
    }
    ours.push_back(key); // the file is open: no DOS delete, rename or attribute change
    for (const std::string &name : ours) {
        Lock marker;
        r = open_lock(settings.lock_dir, "dosemu2_sh", name, false, marker, error_number);
        if (r != 0) {
            give_back(holding);
            close_lock(exclusive);
            return r;
        }
        holding.locks.push_back(std::move(marker));
    }
    close_lock(exclusive);
    return 0;
}

void give_back(Holding &holding) {
    for (auto it = holding.locks.rbegin(); it != holding.locks.rend(); ++it)
        close_lock(*it);
    holding.locks.clear();
}

} // namespace dos::dosemu
