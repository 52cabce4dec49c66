// What the LED server told on its standard error, read in one place (the
// test client's `told` and the fuzz target of the server): the clients it
// answered false to make room for newer ones and those without a whole
// request in time, each kind told by a line with their count; the requests
// it refused, each told by its own line or, more within a second, by a line
// with their count and the first one's. Other programs' lines in the same
// stream are passed over.
#pragma once

#include <cstdlib>
#include <istream>
#include <string>

struct LedTold {
    size_t refused = 0, timed_out = 0, evicted = 0;
    size_t refusal_lines = 0, timeout_lines = 0, eviction_lines = 0;
    size_t unknown = 0;  // lines of the server's form ("error: ...") of none of these kinds
    std::string first;   // the first line told
};

// The count of a line "<head>N<tail>", or -1.
inline long led_told_count(const std::string &line, const std::string &head, const std::string &tail) {
    if (line.compare(0, head.size(), head) != 0 || line.size() <= head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return strtol(digits.c_str(), nullptr, 10);
}

inline LedTold led_told(std::istream &in) {
    LedTold t;
    const std::string refused_head = "error: requests refused: ";
    for (std::string line; std::getline(in, line);) {
        bool own = false;
        for (const char *head : {"error: on line ", "error: red_light", "ZEL_RECV_BUF_SIZE is too small.", "recv: "})
            own = own || line.rfind(head, 0) == 0;
        long k;
        if (line.rfind(refused_head, 0) == 0) {
            t.refused += strtoul(line.c_str() + refused_head.size(), nullptr, 10);
            t.refusal_lines++;
        } else if (own) {
            t.refused++;
            t.refusal_lines++;
        } else if ((k = led_told_count(line, "error: clients without a whole request within 1000 ms: ", ".")) >= 0) {
            t.timed_out += size_t(k);
            t.timeout_lines++;
        } else if ((k = led_told_count(line, "error: clients refused to make room for newer ones: ",
                                       " (more than 64 waited).")) >= 0) {
            t.evicted += size_t(k);
            t.eviction_lines++;
        } else if (line.rfind("error: ", 0) == 0) {
            t.unknown++;
        } else {
            continue;
        }
        if (t.first.empty()) t.first = line;
    }
    return t;
}
