// The signed-in account's role and privileges, read from community/self.

#include "companions/run/account_capabilities.hpp"

#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"
#include "companions/runtime/never_destroyed.hpp"

namespace vellumir::conductor {
namespace {

using nlohmann::json;

// Compared with both the role and the role id, letter for letter.
constexpr std::string_view kAdminRole = "org_admin";
constexpr double kSelfReadTimeout = 30;

// A JSON value the way a truth test sees it.
bool truthy(const json& v) {
    // Null, false, 0 and "" count as false. An answer with "error": null is therefore no failure,
    // while one with "error": {"code": 498} is.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    // Arrays and objects are what remains here; an empty one counts as false.
    return !v.empty();
}

}  // namespace

// The keys have to cover every code in _ORG_BACKUP_PRIVILEGES: the role check looks labels up with
// at(), which throws for an unknown code and would end that check before it has narrowed the run.
const std::map<std::string, std::string, std::less<>>& _ORG_BACKUP_PRIVILEGE_LABELS() {
    static const NeverDestroyed<std::map<std::string, std::string, std::less<>>> labels(
        std::map<std::string, std::string, std::less<>>{
            {"portal:admin:viewItems", "View all organization content"},
            {"portal:admin:viewUsers", "View all organization members"},
            {"portal:admin:viewGroups", "View all organization groups"},
            {"portal:admin:updateItems", "Update organization content"},
        });
    return *labels;
}

// The raw record has the first say. If it holds the name with an empty or non-string value, the
// answer is none, even when the typed field has a value; the typed field is asked just when the
// raw record lacks the name.
std::optional<std::string> _api_user_value(const std::optional<PortalUser>& user, std::string_view name) {
    if (!user) return std::nullopt;
    if (auto it = user->raw.find(std::string(name)); it != user->raw.end()) {
        if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
        return std::nullopt;
    }
    // Two names have a typed counterpart; another name that is absent from the raw record gives
    // none.
    const std::string* field = name == "role" ? &user->role : name == "roleId" ? &user->roleId : nullptr;
    if (field && !field->empty()) return *field;
    return std::nullopt;
}

// Judges the account by the user record alone, for when community/self cannot be read. The
// privilege answers stay unknown rather than false, and privileges_verified is false, so a caller
// can tell "not checked" from "not granted".
AccountCapabilities _fallback_account_capabilities(const std::optional<PortalUser>& user) {
    const auto role = _api_user_value(user, "role");
    const auto role_id = _api_user_value(user, "roleId");
    // A role id of "org_admin" is enough by itself. A role of "org_admin" counts when there is no
    // role id; together with a role id such as "abc123" it means a custom role and gives false.
    const bool is_admin = role_id == kAdminRole || (role == kAdminRole && (!role_id || role_id == kAdminRole));
    // A user object without any role says nothing about the account's role.
    const std::optional<bool> is_default_admin =
        is_admin || role || role_id ? std::optional<bool>(is_admin) : std::nullopt;
    return AccountCapabilities{.raw_role = std::nullopt,
                               .raw_role_id = std::nullopt,
                               .api_role = role,
                               .api_role_id = role_id,
                               .privileges = {},
                               .privileges_verified = false,
                               .is_default_admin = is_default_admin,
                               .can_view_all_org_items = std::nullopt,
                               .can_view_all_org_users = std::nullopt,
                               .can_view_all_org_groups = std::nullopt,
                               .can_update_org_items = std::nullopt,
                               .can_run_org_backup = is_admin,
                               .missing_org_backup_privileges = {}};
}

// Without a user it asks the portal for one, and a failure there reaches the caller. From the
// community/self request on, a std::exception leads to the fallback result instead, so a caller
// has to look at privileges_verified to notice it.
AccountCapabilities _read_account_capabilities(const StatePtr& state, std::optional<PortalUser> user) {
    if (!user) {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("No portal connection to read the signed-in user from");
        user = gis->me();
    }
    // Worked out before the request so that the handler below can return it; its api_role and
    // api_role_id also go into a successful result.
    auto fallback = _fallback_account_capabilities(user);
    try {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("No portal connection");
        HttpRequest req;
        req.url = gis->resturl() + "community/self";
        req.params = {{"f", "json"}, {"token", gis->token()}};
        req.connect_timeout = kSelfReadTimeout;
        req.read_timeout = kSelfReadTimeout;
        // A state without a session gets a temporary one for this request.
        auto session = state->session ? state->session : std::make_shared<HttpSession>(1);
        const auto data = request_past_refusals(*session, req, [&state] { return state->is_cancelled(); }).json();
        // ArcGIS can report an error in the body of a successful HTTP answer, so the body has to
        // be checked too. The throw is caught below and ends in the fallback.
        if (!data.is_object() || (data.contains("error") && truthy(data["error"])))
            throw std::runtime_error("community/self did not return an account record");

        // An empty role id is treated as absent, so the role "org_admin" with a role id of ""
        // still passes as the built-in administrator below.
        std::optional<std::string> raw_role, raw_role_id;
        if (auto it = data.find("role"); it != data.end() && it->is_string()) raw_role = it->get<std::string>();
        if (auto it = data.find("roleId"); it != data.end() && it->is_string() && !it->get<std::string>().empty())
            raw_role_id = it->get<std::string>();
        // Here the role itself has to be "org_admin"; unlike in the fallback, the role id alone
        // does not suffice.
        const bool is_default_admin = raw_role == kAdminRole && (!raw_role_id || raw_role_id == kAdminRole);

        // Verified means that a list arrived, even an empty one. An empty list says that nothing
        // is granted, a missing list says nothing at all.
        bool verified = false;
        std::set<std::string> privileges;
        if (auto it = data.find("privileges"); it != data.end() && it->is_array()) {
            verified = true;
            for (const auto& p : *it)
                if (p.is_string()) privileges.insert(p.get<std::string>());
        }
        // Three answers: true for the built-in administrator without a look at the list, unknown
        // when no list arrived, otherwise whether the list holds the privilege.
        const auto has = [&](std::string_view privilege) -> std::optional<bool> {
            if (is_default_admin) return true;
            if (!verified) return std::nullopt;
            return privileges.contains(std::string(privilege));
        };
        // Stays empty when no list arrived, so an empty result does not prove that nothing is
        // missing.
        std::vector<std::string> missing;
        if (verified && !is_default_admin)
            for (auto p : _ORG_BACKUP_PRIVILEGES)
                if (!privileges.contains(std::string(p))) missing.emplace_back(p);
        // The test of verified is needed because missing is empty for an unread list as well.
        const bool can_run = is_default_admin || (verified && missing.empty());
        // The indexes 0 to 3 rely on _ORG_BACKUP_PRIVILEGES being ordered as view items, view
        // users, view groups, update items. Reordering that list would silently swap the answers.
        return AccountCapabilities{.raw_role = raw_role,
                                   .raw_role_id = raw_role_id,
                                   .api_role = fallback.api_role,
                                   .api_role_id = fallback.api_role_id,
                                   .privileges = privileges,
                                   .privileges_verified = verified,
                                   .is_default_admin = is_default_admin,
                                   .can_view_all_org_items = has(_ORG_BACKUP_PRIVILEGES[0]),
                                   .can_view_all_org_users = has(_ORG_BACKUP_PRIVILEGES[1]),
                                   .can_view_all_org_groups = has(_ORG_BACKUP_PRIVILEGES[2]),
                                   .can_update_org_items = has(_ORG_BACKUP_PRIVILEGES[3]),
                                   .can_run_org_backup = can_run,
                                   .missing_org_backup_privileges = missing};
    } catch (const std::exception& e) {
        logging::root().debug("Could not read account capabilities via community/self: " + sanitize_for_log(e.what()));
        return fallback;
    }
}

// Reads the account anew on each call instead of using state.account_capabilities. Empty means
// unknown, and a missing portal connection raises.
std::optional<bool> _account_can_view_all_org_items(const StatePtr& state) {
    return _read_account_capabilities(state).can_view_all_org_items;
}

}  // namespace vellumir::conductor
