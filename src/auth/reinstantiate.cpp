// Re-creating the run's portal connection after a lost connection or a token change.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/state.hpp"

namespace vellumir::auth {
namespace {

constexpr double kSecondAttemptWait = 60;

}  // namespace

std::shared_ptr<PortalClient> reinstantiate_gis(const std::shared_ptr<BackupState>& state) {
    const bool password_path = !state->password.empty();
    const auto url = state->is_agol ? online_endpoints().portal_base_url : state->portal_url;

    // Keeps global_token in step with the new connection, so that direct REST calls use the
    // same token as the client.
    const auto synced = [&](std::shared_ptr<PortalClient> gis) {
        try {
            const auto token = gis->token();
            if (!token.empty()) state->global_token.set(token);
        } catch (const std::exception&) {
            logging::root().log_exception(logging::DEBUG, "Could not sync global_token after reinstantiate_gis");
        }
        return gis;
    };

    if (!password_path) {
        if (!is_token_valid(state, state->portal_url, state->global_token.get())) create_token(state, "reinstantiate gis");
    }
    const auto attempt = [&]() -> std::shared_ptr<PortalClient> {
        auto options = detail::environment_client_options();
        options.referer = token_referer(*state);  // the run's one referer, wherever it signs in
        std::shared_ptr<PortalClient> gis;
        if (password_path)
            gis = std::make_shared<PortalClient>(url, state->username, state->password.reveal(), options);
        else
            gis = PortalClient::from_token(url, state->global_token.get(), options);
        state->gis.set(gis);
        return password_path ? synced(gis) : gis;
    };

    try {
        return attempt();
    } catch (const std::exception& e) {
        logging::root().debug("GIS instantiation failed, retrying in 60s: " + detail::_sanitize_error(e.what()));
    }
    if (!state->_cancelled.load()) sleep_for(kSecondAttemptWait);
    try {
        return attempt();
    } catch (const std::exception& e) {
        logging::root().error("Could not reinstantiate GIS object. Exception: " + detail::_sanitize_error(e.what()));
    }
    return nullptr;
}

}  // namespace vellumir::auth
