// The cache probe: how many expanded-memory handles of one page the manager grants.
//
// run_probe writes the heading, asks the manager for a handle 199 times (a refusal is
// skipped, never the end of the loop), shows the growing byte total on one line, gives
// every handle back first to last (map, then deallocate), and writes the report line for
// MAX CACHE SIZE and the advice. Without a manager no service is called and the count is
// 0. The manager is left as it was found. Byte totals are count x 16,384 in 32 bits.
// Result: the count, 0 to 199.
#pragma once

#include "platform/ems/ems.h"

#include <functional>
#include <string_view>

namespace cacheprobe {

// Receives the program's output in order, as it is produced.
using Sink = std::function<void(std::string_view)>;

constexpr int max_attempts = 199;

int run_probe(ems::Manager &manager, const Sink &out);

} // namespace cacheprobe
