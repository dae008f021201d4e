// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_12_shp_csv_fallback() { return false; }

}  // namespace vellumir::retry
