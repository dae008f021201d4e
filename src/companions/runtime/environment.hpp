#pragma once
// The process environment is shared by every run in the process and is not safe to change while
// another thread reads it: every setenv/getenv of ours happens under one lock.

#include <mutex>
#include <optional>
#include <string>

namespace vellumir {

std::mutex& environment_mutex();
// getenv under the lock; none when unset.
std::optional<std::string> get_environment(const char* name);

}  // namespace vellumir
