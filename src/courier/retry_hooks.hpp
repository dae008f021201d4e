#pragma once
// courier and retry call each other. retry links courier; courier reaches the few retry
// functions it needs through this table, which retry fills when a run starts. An empty entry
// means retry has not registered, and the caller treats the step as unavailable.

#include <functional>
#include <mutex>

namespace vellumir::courier {

struct RetryHooks {
    // Filled as the export loop's early retries come to need them.
};

void set_retry_hooks(RetryHooks hooks);
RetryHooks retry_hooks();

}  // namespace vellumir::courier
