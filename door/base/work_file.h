// Work files: the packet, the configuration copy and the control file, held while they
// live so that another node's start-up sweep never removes them.
//
// Contract:
// - file_create_work creates a work file whose name carries no node number (the packet,
//   the configuration copy, the control file), as file_create does, and holds it until
//   the call ends or the file is gone and another work file is created: another node's
//   sweep never removes it meanwhile. DOS result.
// - file_create_work_named creates such a file, new, named "HHMMSSCC.<extension>" after
//   the time of day, in `directory` ("" for the current one), and gives its path. A name
//   that exists (in any case) is never touched: two nodes that begin the same work within
//   one hundredth of a second would otherwise share one file, so the next hundredth's
//   name is taken, and so on through one second of names (then 80).
#pragma once

#include <string>

#include "door/base/file_layer.h"

namespace base {

int file_create_work(const std::string &path, FileHandle &handle);
int file_create_work_named(const std::string &directory, const char *extension, std::string &path,
                           FileHandle &handle);

} // namespace base
