// The process environment, entry by entry ("NAME=value" texts, in the order the process
// received or set them). Read fresh at every call.
#pragma once

#include <string>
#include <vector>

namespace dos {

std::vector<std::string> environment_entries();

} // namespace dos
