// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_4_export_feature_services() { return false; }
bool RetryContext::_pass_10_final_export_sweep() { return false; }

}  // namespace vellumir::retry
