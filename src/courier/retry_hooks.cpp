#include "courier/retry_hooks.hpp"

namespace vellumir::courier {

namespace {
// Read by early-retry workers that may outlive main: built on first use, never destroyed.
struct HookHolder {
    std::mutex mutex;
    RetryHooks hooks;
};
HookHolder& holder() {
    static auto* h = new HookHolder();
    return *h;
}
}  // namespace

void set_retry_hooks(RetryHooks hooks) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.hooks = std::move(hooks);
}

RetryHooks retry_hooks() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.hooks;
}

}  // namespace vellumir::courier
