// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_8_permission_errors() { return false; }
bool RetryContext::_pass_9_permission_fresh_token() { return false; }

}  // namespace vellumir::retry
