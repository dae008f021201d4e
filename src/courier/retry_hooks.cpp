#include "courier/retry_hooks.hpp"

namespace vellumir::courier {

namespace {
std::mutex g_mutex;
RetryHooks g_hooks;
}  // namespace

void set_retry_hooks(RetryHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(hooks);
}

RetryHooks retry_hooks() {
    std::lock_guard lock(g_mutex);
    return g_hooks;
}

}  // namespace vellumir::courier
