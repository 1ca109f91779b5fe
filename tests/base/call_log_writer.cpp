// A process that logs like a door: the call log's own code, run as several processes at
// once by call_log_test.
//
//   call_log_writer PATH NODE COUNT     COUNT long events, as node NODE
//   call_log_writer PATH NODE stderr    an outside program's stderr in odd chunks, an
//                                       event, the end of the call
#include <cstdlib>
#include <cstring>
#include <string>

#include "door/base/call_log.h"
#include "door/base/door.h"

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    base::settings().node_number = static_cast<int16_t>(std::atoi(argv[2]));
    base::call_log::start_at(argv[1]);
    base::call_log::set_caller("Caller of node " + std::string(argv[2]));
    if (std::strcmp(argv[3], "stderr") == 0) {
        const std::string text =
            "unzip: cannot find\nzipfile directory\r\nin one of x.zip\x01\n"
            "\rBytes Sent:   1024/   5329   ETA 00:00  \rBytes Sent:   5329   BPS:8121      \r\n"
            "Blocks received: -1\r\r\nlast";
        for (std::size_t at = 0; at < text.size(); at += 3)
            base::call_log::outside_program_stderr(text.substr(at, 3));
        base::call_log::event("after the program");
        base::call_log::set_call_end("Q (back to the BBS)");
        base::call_log::call_ended();
        base::call_log::call_ended(); // once only
        return 0;
    }
    const int count = std::atoi(argv[3]);
    // Long lines: a line cut by another node's would show at once.
    const std::string padding(600, static_cast<char>('a' + std::atoi(argv[2]) % 26));
    for (int i = 0; i < count; ++i)
        base::call_log::event("event " + std::to_string(i) + " " + padding + " end");
    return 0;
}
