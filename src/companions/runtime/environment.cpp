/*
 * Reads environment variables under one process-wide mutex and copies the value out before
 * unlocking, because getenv's pointer may be invalidated by a later setenv.
 */
#include "companions/runtime/environment.hpp"

#include <cstdlib>

namespace vellumir {

std::mutex& environment_mutex() {
    static auto* m = new std::mutex();  // outlives detached threads
    return *m;
}

std::optional<std::string> get_environment(const char* name) {
    std::lock_guard lock(environment_mutex());
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace vellumir
