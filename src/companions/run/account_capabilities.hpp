#pragma once
// The signed-in account's role and privilege facts, condensed into one immutable record that says
// whether an organization-wide backup is safe for it. Built once per run at sign-in and kept on
// the run state (`account_capabilities`) for the export stage and the reports.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir {

struct AccountCapabilities {
    // "role" of the community/self answer when it is text; none in a record built without it.
    const std::optional<std::string> raw_role;
    // "roleId" of the answer when it is a non-empty text.
    const std::optional<std::string> raw_role_id;
    // The portal client's user object fields, kept for diagnostics and the fallback.
    const std::optional<std::string> api_role;
    const std::optional<std::string> api_role_id;
    // Text entries of a verified "privileges" list; empty when the list is not verified.
    const std::set<std::string> privileges;
    const bool privileges_verified = false;
    // Member of the built-in Administrator role: true, false, or none when no role could be read.
    const std::optional<bool> is_default_admin;
    // Three-valued: none when the answer cannot tell.
    const std::optional<bool> can_view_all_org_items;
    const std::optional<bool> can_view_all_org_users;
    const std::optional<bool> can_view_all_org_groups;
    const std::optional<bool> can_update_org_items;
    const bool can_run_org_backup = false;
    // The organization-backup privileges a verified list lacks, in their fixed order.
    const std::vector<std::string> missing_org_backup_privileges;

    // An account outside the built-in Administrator role that holds every privilege.
    bool is_custom_admin() const { return can_run_org_backup && is_default_admin != true; }

    bool operator==(const AccountCapabilities&) const = default;
};

}  // namespace vellumir
