#pragma once
// The run's console: every progress line the user sees goes through here.

#include <string_view>

namespace vellumir {

class BackupState;

// Writes `text` and a line end to the run's standard output: the host's hook on the state when
// it has one, else the process's standard output, flushed at once. Callers redact first.
void print_line(const BackupState* state, std::string_view text);

}  // namespace vellumir
