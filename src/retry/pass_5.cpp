// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_5_replica_crossover() { return false; }

}  // namespace vellumir::retry
