// Environment lookup with the door's matching rule: an entry matches when the wanted
// name occurs in it, without regard to case, before its first '='; the first match wins.
#pragma once

#include <string>

namespace base {

// 0 found (destination = the text after the first '='), 99 not found, -99 search failed.
int find_env_value(const char *name, std::string &destination);

} // namespace base
