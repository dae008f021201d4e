// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_11_final_export_attempt() { return false; }

}  // namespace vellumir::retry
