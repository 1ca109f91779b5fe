// The probe's output as the sysop should see it, spelled out from its fixed texts.
#pragma once

#include <string>

namespace probe_text {

inline const std::string heading = "CACHEPROBE: Check For MAX CACHE SIZE, v1.10\n\n";
inline const std::string no_manager = "No expanded memory manager found.\n";
inline const std::string advice = "\nMAX CACHE SIZE should be equal to the number of Conference\n"
                                  "Message areas plus 5. If it is not, you need to increase the\n"
                                  "number of EMS handles your memory manager allows.\n\n"
                                  "Check the manual that came with your memory manager to find\n"
                                  "the correct command line switch.\n";

inline std::string progress(long bytes) {
    return "\rAllocating " + std::to_string(bytes) + " Bytes\r";
}

inline std::string report(int count, long bytes) {
    return "Corvane.cfg  MAX CACHE SIZE " + std::to_string(count) + " (" + std::to_string(bytes) +
           " Bytes)\n";
}

// Everything a run prints when the manager grants `count` handles.
inline std::string with_manager(int count) {
    std::string text = heading;
    for (int i = 1; i <= count; ++i)
        text += progress(i * 16384L);
    return text + report(count, count * 16384L) + advice;
}

inline const std::string without_manager = heading + no_manager + report(0, 0) + advice;

} // namespace probe_text
