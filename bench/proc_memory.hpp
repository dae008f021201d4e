#pragma once
// This process's memory as /proc reports it, for the benchmarks' peak-growth figures, and its CPU time.

#include <cstdlib>
#include <sys/resource.h>
#include <fstream>
#include <string>

namespace vellumir::bench {

// A "<key>: <n> kB" figure of /proc/self/status (VmRSS, VmHWM), in kB; -1 when absent.
inline long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// CPU seconds (user + system) of this process so far.
inline double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Resets the resident high-water mark (VmHWM) to the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace vellumir::bench
