// find_env_value over the process environment, entry by entry, with no size window:
// long entries such as PATH are ordinary on POSIX and are simply passed over.
#include "door/base/environment.h"

#include "platform/dos/environment.h"

#include <cstring>

namespace base {

namespace {

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Position of the first occurrence of `name` in `text`, a-z without regard to case.
std::size_t find_folded(const std::string &text, const char *name, std::size_t name_length) {
    if (name_length > text.size())
        return std::string::npos;
    for (std::size_t i = 0; i + name_length <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < name_length && upper(text[i + k]) == upper(name[k]))
            ++k;
        if (k == name_length)
            return i;
    }
    return std::string::npos;
}

} // namespace

int find_env_value(const char *name, std::string &destination) {
    if (!name || !*name)
        return -99; // nothing to look for
    std::size_t name_length = std::strlen(name);
    for (const std::string &entry : dos::environment_entries()) {
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos)
            continue;
        std::size_t at = find_folded(entry, name, name_length);
        if (at != std::string::npos && at < equals) {
            destination = entry.substr(equals + 1);
            return 0;
        }
    }
    return 99;
}

} // namespace base
