// create_token: the one way any part of a run renews its portal token.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/run/state.hpp"

namespace vellumir::auth {
namespace {

// The longest a caller is held by a renewal.
constexpr double kCreateTokenLimit = 300;

std::string _create_token_body(const std::shared_ptr<BackupState>& state, const std::string& source, bool update_global,
                               bool force) {
    logging::root().info("Create token called from source '" + source + "'" + (force ? " (forced)" : ""));
    if (!force) {
        bool valid = false;
        const auto current = state->global_token.get();
        if (!current.empty()) valid = is_token_valid(state, state->portal_url, current);
        if (valid && update_global) {
            logging::root().info("Token already valid - skipping refresh (source: " + source + ")");
            return current;
        }
    }
    logging::root().info("Refreshing token [03]");
    if (!state->password.empty()) return detail::_try_password_flow(state, update_global);
    return detail::_oauth2_refresh_flow(state, source, update_global, force);
}

// The body under the time limit; none when the limit passed first.
std::optional<std::string> _create_token_bounded(const std::shared_ptr<BackupState>& state, const std::string& source,
                                                 bool update_global, bool force) {
    return detail::run_token_call_bounded(
        kCreateTokenLimit, state->dirName, [state] { state->register_log_thread(); },
        [state, source, update_global, force] { return _create_token_body(state, source, update_global, force); });
}

}  // namespace

std::string create_token(const std::shared_ptr<BackupState>& state, const std::string& source, bool update_global,
                         bool force) {
    if (!state) throw std::invalid_argument("create_token needs a run state");
    auto answer = _create_token_bounded(state, source, update_global, force);
    if (!answer) {
        // Callers store the answer as the token or build URLs with it: the wrapper's "timeout"
        // must never pass for one.
        logging::root().error("create_token timed out after 300s (source: " + source +
                              "); returning '' so the sentinel never reaches token state.");
        return "";
    }
    return *answer;
}

}  // namespace vellumir::auth
