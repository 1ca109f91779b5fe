// Models of the programs that share the host's files with the door, each in a process of
// its own, driven line by line over a socketpair:
// - dosbox: DOS opens as DOSBox-X's share support makes them (classic per-process fcntl
//   locks on one byte at 0x100000000, tested with F_GETLK first);
// - dosemu: DOS opens as dosemu2 marks them in its lock directory (marker directories under
//   dosemu2_sh, made by renaming a temporary directory and shared by flock, each open under
//   the exclusive lock dosemu2_ex/<key> made the same way);
// - door: this door's own file services (dos::open_file), as another node would run them;
// - old_door: a door from before the emulator support, holding only its own byte.
// The models are written from the emulators' documented behaviour, not from the door's code.
#pragma once

#include "platform/dos/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace model {

enum class Access { read_only, write_only, read_write };
enum class Share { compat, deny_all, deny_write, deny_read, deny_none };
enum class Kind { dosbox, dosemu, door, old_door };

inline const char *name(Access a) {
    return a == Access::read_only ? "r" : a == Access::write_only ? "w" : "rw";
}
inline const char *name(Share s) {
    switch (s) {
    case Share::compat:
        return "compat";
    case Share::deny_all:
        return "deny-all";
    case Share::deny_write:
        return "deny-write";
    case Share::deny_read:
        return "deny-read";
    case Share::deny_none:
        return "deny-none";
    }
    return "?";
}

inline int open_flags(Access a) {
    return (a == Access::read_only    ? O_RDONLY
            : a == Access::write_only ? O_WRONLY
                                      : O_RDWR) |
           O_CLOEXEC;
}

// ---- DOSBox-X: one process, classic locks at 0x100000000 --------------------------------

constexpr off_t dosbox_share_byte = 0x100000000;

inline struct flock share_byte(short type) {
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = dosbox_share_byte;
    l.l_len = 1;
    return l;
}

// The descriptor, or -1 when the share rules refuse the open.
inline int dosbox_open(const std::string &path, Access a, Share s) {
    int fd = ::open(path.c_str(), open_flags(a));
    if (fd < 0)
        return -1;
    struct flock probe = share_byte(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &probe) != 0) {
        ::close(fd);
        return -1;
    }
    bool refused;
    if (s == Share::compat)
        refused = probe.l_type == F_WRLCK;
    else
        refused = (probe.l_type == F_RDLCK && a != Access::read_only) ||
                  (probe.l_type == F_WRLCK && a != Access::write_only);
    short take = F_UNLCK;
    if (s == Share::deny_write && a != Access::write_only)
        take = F_RDLCK;
    else if (s == Share::deny_read && a != Access::read_only)
        take = F_WRLCK;
    else if (s == Share::deny_all)
        take = a == Access::read_only ? F_RDLCK : F_WRLCK;
    if (!refused && take != F_UNLCK) {
        struct flock l = share_byte(take);
        refused = ::fcntl(fd, F_SETLK, &l) != 0;
    }
    if (refused) {
        ::close(fd); // in DOSBox-X's own process this would drop its classic locks too
        return -1;
    }
    return fd;
}

// ---- dosemu2: locks made of directories in the lock directory -------------------------

// One lock as dosemu2's shlock makes it: a temporary directory holding a flocked LCK.. file,
// renamed into <lock>/<area>/<name> (or the file alone moved into the directory that is
// there), then that directory flocked, dosemu2's way: blocking.
struct DosemuLock {
    std::string area, dir, file;
    int dir_fd = -1, file_fd = -1;
};

inline void dosemu_unlock(DosemuLock &l) {
    ::unlink(l.file.c_str());
    ::close(l.file_fd);
    ::rmdir(l.dir.c_str());
    ::close(l.dir_fd);
    ::rmdir(l.area.c_str());
    l = DosemuLock{};
}

inline bool dosemu_lock(const std::string &lock_dir, const std::string &area,
                        const std::string &name, bool exclusive, bool wait, DosemuLock &l) {
    l = DosemuLock{};
    std::string tmp_dir = lock_dir + "/" + name + ".XXXXXX";
    if (!::mkdtemp(tmp_dir.data()))
        return false;
    ::chmod(tmp_dir.c_str(), 0770);
    std::string tmp_file = tmp_dir + "/LCK.." + std::to_string(::getpid()) + "_XXXXXX";
    l.file_fd = ::mkostemp(tmp_file.data(), O_CLOEXEC);
    if (l.file_fd < 0 || ::flock(l.file_fd, LOCK_EX) != 0)
        return false;
    l.area = lock_dir + "/" + area;
    l.dir = l.area + "/" + name;
    l.file = l.dir + tmp_file.substr(tmp_file.rfind('/'));
    for (;;) {
        if (::mkdir(l.area.c_str(), 0775) != 0 && errno != EEXIST)
            return false;
        if (::rename(tmp_dir.c_str(), l.dir.c_str()) == 0)
            break;
        if (errno == ENOENT)
            continue;
        if (errno != EEXIST && errno != ENOTEMPTY) {
            ::unlink(tmp_file.c_str()); // ENOTDIR among others: dosemu2 gives up
            ::rmdir(tmp_dir.c_str());
            ::close(l.file_fd);
            l = DosemuLock{};
            return false;
        }
        if (::rename(tmp_file.c_str(), l.file.c_str()) != 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        ::rmdir(tmp_dir.c_str());
        break;
    }
    l.dir_fd = ::open(l.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (l.dir_fd < 0 ||
        ::flock(l.dir_fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) != 0) {
        dosemu_unlock(l);
        return false;
    }
    return true;
}

struct DosemuOpen {
    int fd = -1;
    std::vector<DosemuLock> locks; // the markers and the plain one
};

inline std::string dosemu_key(const std::string &path) {
    std::string k = path;
    for (char &c : k)
        if (c == '/')
            c = '\\';
    return k;
}

// A marker is held when its exclusive lock cannot be had at once.
inline bool dosemu_held(const std::string &lock_dir, const std::string &name) {
    DosemuLock probe;
    if (!dosemu_lock(lock_dir, "dosemu2_sh", name, true, false, probe))
        return true;
    dosemu_unlock(probe);
    return false;
}

inline void dosemu_close(DosemuOpen &o) {
    if (o.fd >= 0)
        ::close(o.fd);
    for (DosemuLock &l : o.locks)
        dosemu_unlock(l);
    o = DosemuOpen{};
}

// `path` is the file as dosemu2 names it on Linux (it builds the key from that). Shares as
// dosemu2's share code decides, the read-only exceptions included.
inline bool dosemu_open(const std::string &lock_dir, const std::string &path, Access a, Share s,
                        DosemuOpen &o) {
    ::mkdir(lock_dir.c_str(), 0775); // dosemu2 has made it at start-up
    const std::string key = dosemu_key(path);
    DosemuLock ex;
    if (!dosemu_lock(lock_dir, "dosemu2_ex", key, true, true, ex))
        return false;
    auto held = [&](const char *m) { return dosemu_held(lock_dir, key + "." + m); };
    const bool reads = a != Access::write_only, writes = a != Access::read_only;
    const bool denies_read = s == Share::deny_read || s == Share::deny_all;
    const bool denies_write = s == Share::deny_write || s == Share::deny_all;
    bool ok;
    std::vector<std::string> take;
    if (s == Share::compat) {
        ok = !held("noncompat") || (!writes && !held("denyR") && !held("W"));
        take = {"compat"};
    } else {
        ok = !held("compat") && !(reads && held("denyR")) && !(writes && held("denyW")) &&
             !(denies_read && held("R")) && !(denies_write && held("W"));
        if (!ok && !writes && !denies_read && held("compat") && !held("W"))
            ok = true;
        take = {"noncompat"};
        if (denies_read)
            take.push_back("denyR");
        if (denies_write)
            take.push_back("denyW");
    }
    if (reads)
        take.push_back("R");
    if (writes)
        take.push_back("W");
    if (ok) {
        o.fd = ::open(path.c_str(), open_flags(a));
        ok = o.fd >= 0;
        take.push_back(""); // the plain marker: the file is open
        for (std::size_t i = 0; ok && i < take.size(); ++i) {
            DosemuLock l;
            const std::string name = take[i].empty() ? key : key + "." + take[i];
            ok = dosemu_lock(lock_dir, "dosemu2_sh", name, false, true, l);
            if (ok)
                o.locks.push_back(l);
        }
        if (!ok)
            dosemu_close(o);
    }
    dosemu_unlock(ex);
    return ok;
}

// ---- The process that runs a model ------------------------------------------------------

// Commands, one line each, answered with one line ("ok N", "ok", "refused", "error"):
//   open <access> <share> <path>   close <N>   append <N> <text>   read <N>   flock <path>
//   quit
class ModelProcess {
  public:
    explicit ModelProcess(Kind kind, std::string lock_dir = {}) : kind_(kind), lock_dir_(lock_dir) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        pid_ = ::fork();
        if (pid_ < 0)
            std::abort();
        if (pid_ == 0) {
            ::close(sv[0]);
            serve(sv[1]);
            ::_exit(0);
        }
        ::close(sv[1]);
        fd_ = sv[0];
    }
    ~ModelProcess() {
        send("quit");
        ::close(fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ModelProcess(const ModelProcess &) = delete;
    ModelProcess &operator=(const ModelProcess &) = delete;

    // The model's handle, or -1 when its share rules refused the open.
    int open(const std::string &path, Access a, Share s) {
        std::string reply = ask(std::string("open ") + name(a) + " " + name(s) + " " + path);
        if (reply.rfind("ok ", 0) == 0)
            return std::stoi(reply.substr(3));
        EXPECT_EQ(reply, "refused");
        return -1;
    }
    void close(int handle) { EXPECT_EQ(ask("close " + std::to_string(handle)), "ok"); }
    void append(int handle, const std::string &text) {
        EXPECT_EQ(ask("append " + std::to_string(handle) + " " + text), "ok");
    }
    // The bytes of the file as the model's handle reads them now, from the start (up to 4 KB).
    std::string read_all(int handle) {
        std::string reply = ask("read " + std::to_string(handle));
        if (reply.rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "read: " << reply;
            return {};
        }
        std::string bytes;
        for (std::size_t i = 3; i + 1 < reply.size(); i += 2)
            bytes += static_cast<char>(std::stoi(reply.substr(i, 2), nullptr, 16));
        return bytes;
    }
    // Whether an exclusive non-blocking flock of the file succeeds from this process.
    bool can_flock(const std::string &path) { return ask("flock " + path) == "ok"; }

  private:
    void send(const std::string &line) {
        std::string l = line + "\n";
        if (::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size()))
            ADD_FAILURE() << "model gone";
    }
    std::string ask(const std::string &line) {
        send(line);
        std::string reply;
        for (;;) {
            struct pollfd p {
                fd_, POLLIN, 0
            };
            if (::poll(&p, 1, 60000) != 1) {
                ADD_FAILURE() << "no answer to " << line;
                return "timeout";
            }
            char c;
            if (::read(fd_, &c, 1) != 1)
                return "eof";
            if (c == '\n')
                return reply;
            reply += c;
        }
    }

    static Access access_of(const std::string &w) {
        return w == "r" ? Access::read_only : w == "w" ? Access::write_only : Access::read_write;
    }
    static Share share_of(const std::string &w) {
        for (Share s : {Share::compat, Share::deny_all, Share::deny_write, Share::deny_read,
                        Share::deny_none})
            if (w == name(s))
                return s;
        return Share::compat;
    }

    // The child: no test assertions here, only answers.
    void serve(int fd) {
        std::map<int, DosemuOpen> opens; // every model keeps its handles here
        int next = 1;
        std::string line;
        auto reply = [&](const std::string &text) {
            std::string l = text + "\n";
            if (::write(fd, l.data(), l.size()) < 0)
                ::_exit(1);
        };
        char c;
        while (::read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::istringstream in(line);
            line.clear();
            std::string verb;
            in >> verb;
            if (verb == "quit")
                break;
            if (verb == "open") {
                std::string a, s, path;
                in >> a >> s >> path;
                DosemuOpen o;
                bool ok = false;
                switch (kind_) {
                case Kind::dosbox:
                    o.fd = dosbox_open(path, access_of(a), share_of(s));
                    ok = o.fd >= 0;
                    break;
                case Kind::dosemu:
                    ok = dosemu_open(lock_dir_, path, access_of(a), share_of(s), o);
                    break;
                case Kind::door: // mode 2 for a deny-write open, else mode 0
                    ok = dos::open_file(path, share_of(s) == Share::deny_write, o.fd) == 0;
                    break;
                case Kind::old_door: {
                    o.fd = ::open(path.c_str(), open_flags(access_of(a)));
                    struct flock l;
                    std::memset(&l, 0, sizeof l);
                    l.l_type = F_WRLCK;
                    l.l_whence = SEEK_SET;
                    l.l_start = dos::share_lock_offset;
                    l.l_len = 1;
                    ok = o.fd >= 0 &&
                         (share_of(s) != Share::deny_write || ::fcntl(o.fd, F_OFD_SETLK, &l) == 0);
                    if (!ok && o.fd >= 0)
                        ::close(o.fd);
                    break;
                }
                }
                if (!ok) {
                    reply("refused");
                    continue;
                }
                opens[next] = o;
                reply("ok " + std::to_string(next++));
            } else if (verb == "close") {
                int h = 0;
                in >> h;
                auto it = opens.find(h);
                if (it == opens.end()) {
                    reply("error");
                    continue;
                }
                if (kind_ == Kind::door)
                    dos::close_file(it->second.fd);
                else
                    dosemu_close(it->second);
                opens.erase(it);
                reply("ok");
            } else if (verb == "append") {
                int h = 0;
                std::string text;
                in >> h >> text;
                auto it = opens.find(h);
                bool ok = it != opens.end() && ::lseek(it->second.fd, 0, SEEK_END) >= 0 &&
                          ::write(it->second.fd, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
                reply(ok ? "ok" : "error");
            } else if (verb == "read") {
                int h = 0;
                in >> h;
                auto it = opens.find(h);
                char buf[4096];
                ssize_t n = it == opens.end() ? -1 : ::pread(it->second.fd, buf, sizeof buf, 0);
                if (n < 0) {
                    reply("error");
                    continue;
                }
                std::string hex = "ok ";
                for (ssize_t i = 0; i < n; ++i) {
                    char two[3];
                    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(buf[i]));
                    hex += two;
                }
                reply(hex);
            } else if (verb == "flock") {
                std::string path;
                in >> path;
                int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                bool ok = f >= 0 && ::flock(f, LOCK_EX | LOCK_NB) == 0;
                if (f >= 0)
                    ::close(f);
                reply(ok ? "ok" : "refused");
            } else {
                reply("error");
            }
        }
    }

    Kind kind_;
    std::string lock_dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

} // namespace model
