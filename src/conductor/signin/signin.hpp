#pragma once
// Phase 2 of a run: sign-in with a password or a stored OAuth refresh token, the account's
// capabilities and the decision between an organization-wide and an own-content run.

#include "companions/run/account_capabilities.hpp"
#include "companions/net/portal_client.hpp"
#include "conductor/services.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumir::conductor {

namespace signin {
// Publishes "Authenticating", signs in the way the configuration asks, stores the portal client
// and the token on the state, starts the token-refresh thread and decides the run's scope.
// Throws GeneralRuntimeError when sign-in fails. (Its own namespace: the orchestrator's phase
// step of the same name dispatches through the run-services table to this.)
void _rb_phase2_authenticate(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc);
}  // namespace signin

// The password way: two attempts per address, the public portal after an organization's own
// address, the version probe on a Portal for ArcGIS portal.
void _rb_authenticate_password(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc);
// The OAuth way, with the stored refresh token.
void _rb_authenticate_oauth(const ConfigPtr& config, const StatePtr& state);

// On a Portal for ArcGIS (never ArcGIS Online): reads the servers federated with the portal once
// and lets the token travel to their hosts for the rest of the run; any other server may then
// prove its federation for a server token (the run's token router), a listing that cannot be
// read included. Never fails.
void _rb_read_federated_servers(const StatePtr& state);

// ---- Account capabilities ----
// The privileges an organization-wide backup needs, in their fixed order, and their labels.
inline constexpr std::array<std::string_view, 4> _ORG_BACKUP_PRIVILEGES = {
    "portal:admin:viewItems", "portal:admin:viewUsers", "portal:admin:viewGroups", "portal:admin:updateItems"};
const std::map<std::string, std::string, std::less<>>& _ORG_BACKUP_PRIVILEGE_LABELS();

// One field of the portal client's user object, only when it is a non-empty text.
std::optional<std::string> _api_user_value(const std::optional<PortalUser>& user, std::string_view name);
// The record built from the user object alone (when community/self cannot be read).
AccountCapabilities _fallback_account_capabilities(const std::optional<PortalUser>& user);
// Reads community/self and condenses it; never fails on that read (the fallback answers then).
// Without `user`, the portal client's signed-in user is taken.
AccountCapabilities _read_account_capabilities(const StatePtr& state, std::optional<PortalUser> user = std::nullopt);
// The one capability older callers ask for.
std::optional<bool> _account_can_view_all_org_items(const StatePtr& state);

// ---- Run scope ----
// Keeps an organization-wide run only for an account that may run one; demotes every other
// account to its own content. Never raises an ordinary error.
void _rb_check_admin_role(const ConfigPtr& config, const StatePtr& state);

}  // namespace vellumir::conductor
