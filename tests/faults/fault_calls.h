// A system-call table for the file layer that counts every call the door makes on host
// files and makes the Nth one fail with a chosen errno, or ends the process inside it
// (SIGKILL before the call is made, or after it has been made).
//
//   FaultCalls::arm(FaultCalls::Mode::fail, n, EIO);  ... run the door's code ...
//   FaultCalls::fired()   whether call n came (a run that made fewer calls is whole)
//   FaultCalls::calls()   calls counted since arm
//   FaultCalls::seen_calls()  which kinds of call came
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/dos/files.h"

namespace faults {

class FaultCalls {
  public:
    enum class Mode { count, fail, kill_before, kill_after };

    // Installs the table; every call from now on is counted, and call `n` (from 1) meets
    // the mode. Mode::count only counts.
    static void arm(Mode mode, long n = 0, int error_number = EIO) {
        mode_ = mode;
        target_ = n;
        errno_ = error_number;
        count_ = 0;
        fired_ = false;
        seen_[0] = '\0';
        dos::SystemCalls t = dos::real_system_calls();
        t.open = [](const char *p, int f, unsigned m) {
            return hit("open") ? fail_int() : after(real().open(p, f, m));
        };
        t.read = [](int fd, void *b, std::size_t n) {
            return hit("read") ? fail_long() : after(real().read(fd, b, n));
        };
        t.write = [](int fd, const void *b, std::size_t n) {
            return hit("write") ? fail_long() : after(real().write(fd, b, n));
        };
        t.fsync = [](int fd) { return hit("fsync") ? fail_int() : after(real().fsync(fd)); };
        t.fdatasync = [](int fd) {
            return hit("fdatasync") ? fail_int() : after(real().fdatasync(fd));
        };
        t.ftruncate = [](int fd, int64_t n) {
            return hit("ftruncate") ? fail_int() : after(real().ftruncate(fd, n));
        };
        t.rename = [](const char *a, const char *b) {
            return hit("rename") ? fail_int() : after(real().rename(a, b));
        };
        t.pwrite = [](int fd, const void *b, std::size_t n, int64_t o) {
            return hit("pwrite") ? fail_long() : after(real().pwrite(fd, b, n, o));
        };
        t.pread = [](int fd, void *b, std::size_t n, int64_t o) {
            return hit("pread") ? fail_long() : after(real().pread(fd, b, n, o));
        };
        t.lseek = [](int fd, int64_t o, int w) {
            return hit("lseek") ? static_cast<int64_t>(fail_long()) : after(real().lseek(fd, o, w));
        };
        t.unlink = [](const char *p) {
            return hit("unlink") ? fail_int() : after(real().unlink(p));
        };
        t.fcntl = [](int fd, int c, void *a) {
            return hit("fcntl") ? fail_int() : after(real().fcntl(fd, c, a));
        };
        t.mkdir = [](const char *p, unsigned m) {
            return hit("mkdir") ? fail_int() : after(real().mkdir(p, m));
        };
        t.linkat = [](int fd, const char *a, int to_fd, const char *b, int f) {
            return hit("linkat") ? fail_int() : after(real().linkat(fd, a, to_fd, b, f));
        };
        t.stat = [](const char *p, void *st) {
            return hit("stat") ? fail_int() : after(real().stat(p, st));
        };
        t.lstat = [](const char *p, void *st) {
            return hit("lstat") ? fail_int() : after(real().lstat(p, st));
        };
        t.fstat = [](int fd, void *st) {
            return hit("fstat") ? fail_int() : after(real().fstat(fd, st));
        };
        t.rmdir = [](const char *p) { return hit("rmdir") ? fail_int() : after(real().rmdir(p)); };
        // A failed close still releases the descriptor, as Linux does.
        t.close = [](int fd) {
            if (hit("close")) {
                real().close(fd);
                return fail_int();
            }
            return after(real().close(fd));
        };
        t.open_directory = [](const char *p) -> void * {
            if (hit("open_directory")) {
                errno = errno_;
                return nullptr;
            }
            return after(real().open_directory(p));
        };
        t.read_directory = [](void *d) -> const char * {
            if (hit("read_directory")) {
                errno = errno_;
                return nullptr;
            }
            return after(real().read_directory(d));
        };
        t.close_directory = [](void *d) {
            if (hit("close_directory")) {
                real().close_directory(d);
                return fail_int();
            }
            return after(real().close_directory(d));
        };
        dos::set_system_calls(&t);
    }
    static void disarm() { dos::set_system_calls(nullptr); }
    static bool fired() { return fired_; }
    static long calls() { return count_; }
    // The name of the call that met the mode ("pwrite", "read_directory", ...).
    static const char *fired_call() { return fired_call_; }
    // The names of the kinds of call counted since arm, each once, space-separated.
    static const char *seen_calls() { return seen_; }

  private:
    static const dos::SystemCalls &real() { return dos::real_system_calls(); }
    // True when this call is to fail; kills the process when it is to die before it.
    static bool hit(const char *name) {
        note(name);
        if (++count_ != target_ || mode_ == Mode::count)
            return false;
        fired_ = true;
        fired_call_ = name;
        if (mode_ == Mode::kill_before)
            std::raise(SIGKILL);
        if (mode_ == Mode::kill_after) {
            dying_ = true;
            return false;
        }
        return true;
    }
    static void note(const char *name) {
        const std::size_t n = std::strlen(name), used = std::strlen(seen_);
        for (const char *at = std::strstr(seen_, name); at; at = std::strstr(at + 1, name))
            if ((at == seen_ || at[-1] == ' ') && (at[n] == ' ' || at[n] == '\0'))
                return;
        if (used + n + 2 > sizeof seen_)
            return;
        if (used)
            seen_[used] = ' ';
        std::memcpy(seen_ + used + (used ? 1 : 0), name, n + 1);
    }
    template <class T> static T after(T result) {
        if (dying_)
            std::raise(SIGKILL);
        return result;
    }
    static int fail_int() {
        errno = errno_;
        return -1;
    }
    static long fail_long() {
        errno = errno_;
        return -1;
    }

    static inline Mode mode_ = Mode::count;
    static inline long target_ = 0, count_ = 0;
    static inline int errno_ = EIO;
    static inline bool fired_ = false, dying_ = false;
    static inline const char *fired_call_ = "";
    static inline char seen_[256] = "";
};

} // namespace faults
