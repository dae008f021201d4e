// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_3_tracking_services() { return false; }

}  // namespace vellumir::retry
