// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_1_right_back_through() { return false; }

}  // namespace vellumir::retry
