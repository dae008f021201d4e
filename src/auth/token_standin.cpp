// TEMPORARY stand-in for create_token until the authentication work lands and replaces this
// file. There is no portal client with a sign-in flow yet, so the "fresh" token is the run's
// current global_token (which a test, or the refresh thread, may have replaced meanwhile).

#include "auth/token.hpp"

#include "companions/state.hpp"

namespace vellumir::auth {

std::string create_token(const std::shared_ptr<BackupState>& state, const std::string& /*source*/,
                         bool /*update_global*/, bool /*force*/) {
    if (!state) return {};
    return state->global_token.get();
}

}  // namespace vellumir::auth
