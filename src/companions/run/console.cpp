/*
 * Sends a line and its line end either to the hook on the state or, under one process-wide lock,
 * to standard output.
 */
#include "companions/run/console.hpp"

#include <iostream>
#include <mutex>
#include <string>

#include "companions/run/state.hpp"

namespace vellumir {

void print_line(const BackupState* state, std::string_view text) {
    // Text and line end go out in one piece, so lines from different threads do not mix.
    std::string line(text);
    line += '\n';
    if (state != nullptr && state->_stdout_callback) {
        state->_stdout_callback(line);
        return;
    }
    static std::mutex out_mutex;
    std::lock_guard lock(out_mutex);
    std::cout << line << std::flush;
}

}  // namespace vellumir
