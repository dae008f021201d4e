// The step between passes 10 and 11: downloads still writing settle, the portal client and token
// are renewed for the final passes, and this run's abandoned time-limited workers are asked to
// stop, so that pass 11 does not export into a file an older attempt is still writing.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/shared/trace.hpp"

namespace vellumir::retry {

namespace {

// The active-download wait, tried once more when it raises; two failures only cost two warnings.
void check_twice(BackupState& state, const char* first_failure, const char* second_failure) {
    try {
        _check_for_active_dl(state);
        return;
    } catch (const std::exception& e) {
        logging::root().warning(std::string(first_failure) + harvest::_sanitize_error(e));
    }
    try {
        _check_for_active_dl(state);
    } catch (const std::exception& e) {
        logging::root().warning(std::string(second_failure) + harvest::_sanitize_error(e));
    }
}

}  // namespace

bool RetryContext::_between_pass_10_and_11() {
    set_phase(*state, "Checking active downloads");
    const long long item_count = state->item_count.load();
    if (state->item_no.load() < item_count + 1)
        check_twice(*state, "First active download check failed: ", "Retry active download check also failed: ");

    const long long finished_len = static_cast<long long>(_finished_count(*state));
    const long long _processed_count =
        state->item_registry ? static_cast<long long>(state->item_registry->pipeline_processed_count()) : 0;
    if (_processed_count < item_count && finished_len < item_count)
        check_twice(*state, "Second active download check failed: ", "Second retry active download check also failed: ");

    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 10/11 prep");
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }

    set_phase(*state, "Cancelling stale exports");
    if (const int n = _cancel_lingering_timeout_tasks(*state); n > 0)
        logging::root().info("Cancelled " + std::to_string(n) + " lingering thread(s)");
    if (_cancelled()) {
        _log_reconciliation(*state);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
