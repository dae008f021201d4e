// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_2_static_json_retry() { return false; }

}  // namespace vellumir::retry
