#pragma once
// A run state signed in to a fake portal, for tests of the run's calls after sign-in.

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "support/fake_portal.hpp"

#include <memory>

namespace vellumir::testing {

// A run state signed in to `portal` as "admin": session, token and portal connection.
inline std::shared_ptr<BackupState> signed_in_state(FakePortal& portal) {
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(4);
    const auto token = portal.issue_token("admin");
    state->global_token.set(token);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(portal.base_url(), token, options));
    state->portal_url = portal.base_url();
    return state;
}

}  // namespace vellumir::testing
