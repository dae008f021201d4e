// STAND-IN: replaced when this pass is built.

#include "retry/passes_detail.hpp"

namespace vellumir::retry {

bool RetryContext::_pass_6_temp_fgdb_downloads() { return false; }

}  // namespace vellumir::retry
