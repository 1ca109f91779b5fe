// The process environment as a list of entries.
#include "platform/dos/environment.h"

#include <unistd.h>

namespace dos {

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char **e = environ; e && *e; ++e)
        entries.emplace_back(*e);
    return entries;
}

} // namespace dos
