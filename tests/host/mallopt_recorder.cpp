// Preloaded into a program, stands in for the C library's mallopt: it notes every call, then
// makes it as asked. The test programs' sanitizers take mallopt and ignore it, so what the
// command sets cannot be read back from the allocator's behaviour; this reads it at the call.
//
//   LD_PRELOAD=libmallopt_recorder.so VELLUMIR_MALLOPT_RECORD=<file> <program> ...
//
// Lines appended to the file, each in one write:
//   loaded <pid> <threads>                    when the library is loaded, before the program's main
//   mallopt <pid> <param> <value> <threads>   at each call
// where <threads> is the number of threads the process has at that moment (a program the first
// one starts inherits the preload and writes lines of its own).

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/recorder_note.hpp"

namespace {

int process_threads() {
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nThreads:");
    return line ? std::atoi(line + std::strlen("\nThreads:")) : -1;
}

void note(const char* line, int length) { vellumir::testing::append_note("VELLUMIR_MALLOPT_RECORD", line, length); }

__attribute__((constructor)) void note_load() {
    char line[64];
    note(line, std::snprintf(line, sizeof line, "loaded %d %d\n", static_cast<int>(::getpid()), process_threads()));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int mallopt(int param, int value) {
    char line[96];
    note(line, std::snprintf(line, sizeof line, "mallopt %d %d %d %d\n", static_cast<int>(::getpid()), param, value,
                             process_threads()));
    using Mallopt = int (*)(int, int);
    static const auto next = reinterpret_cast<Mallopt>(dlsym(RTLD_NEXT, "mallopt"));
    return next ? next(param, value) : 0;
}
