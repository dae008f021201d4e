#pragma once
// The process's memory as the benchmarks measure it: a field of /proc/self/status in KiB, and
// the reset of the resident high-water mark (VmHWM) before a measured run.

#include <cstdlib>
#include <fstream>
#include <string>

namespace vellumir::bench {

inline long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vellumir::bench
