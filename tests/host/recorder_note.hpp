#pragma once
// What the preloaded recorders share: a note appended, in one write, to the file the environment
// variable `variable` names. They run inside another program, before its main and in its calls:
// they use only the C library, and never fail the call they record.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace vellumir::testing {

inline void append_note(const char* variable, const char* line, int length) {
    const char* path = std::getenv(variable);
    if (path == nullptr || length <= 0) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line, static_cast<std::size_t>(length)) < 0) {
        // nothing to report it to: the test finds the line missing
    }
    ::close(fd);
}

}  // namespace vellumir::testing
