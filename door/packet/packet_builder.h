// The D command: new messages of the caller's conferences into a packet, archived and sent.
#pragma once

#include <cstdint>
#include <string>

namespace packet {

void download_packet();
// pointer: in, the caller's last-read pointer of the conference; out, the number of the
// last message examined. 0 when it ran to its end, -1 when the carrier was lost. Writes
// pointer and total back only when its scan loop ran to its end (a conference with
// nothing new keeps the pointer as it was).
int scan_conference(const std::string &packet_path, int16_t conference, int16_t &pointer,
                    int16_t limit, int16_t &total);

} // namespace packet
