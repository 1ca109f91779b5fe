// The one rule for a system call that a signal interrupted: it is made again.
//
// SA_RESTART does not restart every call (a lock, a call on a slow file system), so a
// signal the door handles may still end one early with EINTR, which means nothing about
// the file. Every call of this library on host files and lock directories that may be
// interrupted goes through retry_on_eintr; close is the exception, as Linux releases the
// descriptor even when close reports EINTR.
#pragma once

#include <cerrno>

namespace dos {

// Makes `call` (a call returning a negative number on failure, errno set) again for as
// long as it fails with EINTR; gives its last result, errno as that call left it.
template <class Call> auto retry_on_eintr(Call call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (!(result < 0) || errno != EINTR)
            return result;
    }
}

} // namespace dos
