// The node and user records of this node, read once at start-up.
#pragma once

#include <string>

#include "door/hostdata/records.h"

namespace hostdata {

// The in-memory records (door-wide, for the whole call).
UserRecord &user_record();
NodeRecord &node_record();

// sysinfo.qbs must exist in the host directory; reads "out<n>.qbs" and "user<n>.qbs" from
// the current directory (missing bytes read as zero), copies the carried word, and takes
// port_speed, port_number, call_deadline and local_mode into base::settings() (2400
// bps in local mode). Ends the call through exit_door, with one line on standard error,
// when a file is missing, is no regular file, cannot be looked up or read, or when the
// node record is shorter than its fields (NodeRecord::used_bytes).
void load_host_records();

// Writes the in-memory user record back into "user<n>.qbs" in place, whole, in one write,
// opened with writing denied to others (waiting for a holder as file_open does) and
// flushed. DOS result: 0 only once the record is on the disk.
int save_user_record();
// "user<n>.qbs", the file save_user_record writes.
std::string user_record_path();
// "out<n>.qbs", the node record.
std::string node_record_path();

} // namespace hostdata
