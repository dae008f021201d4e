// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_7_hanging_exports() { return false; }

}  // namespace vellumir::retry
