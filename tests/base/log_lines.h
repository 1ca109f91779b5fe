// Matching call-log lines in tests without std::regex (whose GCC 12 headers warn under the
// sanitizer build): '#' stands for one or more digits, '*' for any text, all else is itself.
#pragma once

#include <cctype>
#include <string>

namespace logtest {

inline bool matches(const std::string &text, const std::string &pattern, std::size_t t = 0,
                    std::size_t p = 0) {
    if (p == pattern.size())
        return t == text.size();
    if (pattern[p] == '*') {
        for (std::size_t k = t; k <= text.size(); ++k)
            if (matches(text, pattern, k, p + 1))
                return true;
        return false;
    }
    if (pattern[p] == '#') {
        std::size_t k = t;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])))
            ++k;
        for (; k > t; --k)
            if (matches(text, pattern, k, p + 1))
                return true;
        return false;
    }
    return t < text.size() && text[t] == pattern[p] && matches(text, pattern, t + 1, p + 1);
}

// "YYYY-MM-DD HH:MM:SS ": the time stamp every line starts with.
inline bool has_stamp(const std::string &line) {
    if (line.size() < 20)
        return false;
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != shape[i])
            return false;
    return true;
}

} // namespace logtest
