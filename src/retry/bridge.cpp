// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_between_pass_10_and_11() { return false; }

}  // namespace vellumir::retry
