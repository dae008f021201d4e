// Whether a run covers the whole organization or only the signed-in user's own content.

#include "companions/net/retry_after.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"

namespace vellumir::conductor {
namespace {

using logging::root;

// The same wording goes to the console, the log and the discovery advisories.
constexpr std::string_view kCustomRoleNote =
    "This backup is running with a verified custom administrative role. Organization-wide discovery is enabled. "
    "ArcGIS may still reserve some export operations for item owners or the built-in Administrator role; any "
    "inaccessible item or incomplete export will be surfaced in Results.txt rather than treated as a full-fidelity "
    "success.";

// The warning leads the report, where a reader sees it before any count.
void warn_at_top_of_report(BackupState& state, const std::string& text) {
    // Stored before the report is touched, so the warning is kept in the state even if the
    // insertion below fails. That failure is swallowed because a report line must not stop a run.
    state.scope_demotion_warning.set(text);
    try {
        std::lock_guard lock(state.threadLock);
        // Inserted at the front under threadLock; after a second call the later warning would
        // stand above the earlier one.
        state.results_log.insert(state.results_log.begin(), "WARNING: " + text + "\n\n");
    } catch (const std::exception&) {
    }
}

}  // namespace

// Settles the scope of the run and changes both config and state. A run already set to non-admin
// skips the privilege check and just gets its label. Otherwise an account that may not back up the
// organization is narrowed to its own items. A std::exception from the check becomes a warning, so
// sign-in goes on.
void _rb_check_admin_role(const ConfigPtr& config, const StatePtr& state) {
    try {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("No portal connection to read the signed-in user from");
        // Fetched once, with retries for a portal that refuses for now, and passed on so that the
        // capability reader need not ask for the user again.
        const auto me = call_past_refusals([&] { return gis->me(); }, [&state] { return state->is_cancelled(); }, kRequestRefusalTries);

        if (!config->nonadmin_version) {
            // Published as a pointer to const, so whoever holds it sees one unchanging result. A
            // failed community/self request does not throw here: it arrives as the fallback, with
            // which a built-in administrator still runs organization-wide.
            const auto caps = std::make_shared<const AccountCapabilities>(_read_account_capabilities(state, me));
            state->account_capabilities = caps;
            state->can_view_all_org_items = caps->can_view_all_org_items;

            if (!caps->can_run_org_backup) {
                std::string detail;
                // The list of missing privileges means something only when the privileges were
                // read; otherwise the text says that they could not be verified.
                if (caps->privileges_verified) {
                    std::string labels;
                    for (const auto& code : caps->missing_org_backup_privileges) {
                        if (!labels.empty()) labels += ", ";
                        labels += _ORG_BACKUP_PRIVILEGE_LABELS().at(code);
                    }
                    detail = " Its role is missing: " + labels + ".";
                } else {
                    detail = " The Vellumir could not verify the role's organization-wide privileges.";
                }
                const std::string scope =
                    config->include_group_shared
                        ? " Items owned by this user and items shared with groups they are a member of will be backed up."
                        : " Only items owned by this user will be backed up. To run a complete organization backup, "
                          "grant the required privileges or use the built-in Administrator role.";
                print_line(state.get(), "\n[!] " + config->username + " cannot be verified for a complete organization backup of " +
                                            config->org_name + "." + detail + scope);
                root().warning(config->username + " is not authorized for organization-wide backup. Running in non-admin mode.");
                // Config and state both carry the flag, and the label below honours either. The
                // config object is shared, so the new owner filter holds for everyone who has the
                // pointer.
                config->nonadmin_version = true;
                state->nonadmin_version = true;
                config->owner_filter = config->username;
                // A verified lack of privileges goes to the console and the log. An unverified one
                // also leads the report, because the account may have the rights: if
                // community/self times out for a custom role, the run is narrowed although the
                // role might have sufficed.
                if (!caps->privileges_verified)
                    warn_at_top_of_report(
                        *state, "Organization-wide privileges for " + config->username +
                                    " could not be verified because the privilege check did not complete, so this run "
                                    "backed up only items owned by this user" +
                                    (config->include_group_shared ? " and items shared with groups they are a member of"
                                                                  : "") +
                                    ". If this account normally runs organization backups, this run covered less than "
                                    "usual.");
            } else if (caps->is_custom_admin()) {
                const std::string note(kCustomRoleNote);
                print_line(state.get(), "\n***Note: " + note + "\n");
                root().info(note);
                // The lock covers the append alone; printing and logging are done before it is
                // taken.
                std::lock_guard lock(state->threadLock);
                state->discovery_advisories.push_back(note);
            }
        }

        // Read after the check above, which may just have narrowed the run, so that the label
        // shows the final scope: "user1 (Non-Admin)" rather than "user1 (Admin)".
        const bool nonadmin = config->nonadmin_version || state->nonadmin_version;
        std::string label = me.username;
        if (nonadmin)
            label += " (Non-Admin)";
        else if (state->account_capabilities && state->account_capabilities->is_custom_admin())
            label += " (Custom Admin)";
        else
            label += " (Admin)";
        print_line(state.get(), "Running as: " + label);
        if (state->status_writer) {
            // Has its own handler because a failed status update would otherwise reach the outer
            // one and be reported as a failed role check.
            try {
                state->status_writer->set_username(label);
            } catch (const std::exception& e) {
                root().debug("set_username failed: " + sanitize_for_log(e.what()));
            }
        }
    } catch (const std::exception& e) {
        // An exception leaves the scope as it stands, whereas an unverified answer above narrows
        // it. If the run was already non-admin or had just been narrowed, the report gets no
        // warning about organization-wide scope from here.
        const auto text = sanitize_for_log(e.what());
        root().warning("Could not check user role: " + text);
        // An organization-wide run goes on unverified; the report must say so.
        if (!config->nonadmin_version && !state->nonadmin_version)
            warn_at_top_of_report(*state, "The organization-wide rights of " + config->username +
                                              " could not be verified because the role check failed (" + text +
                                              "), so this run kept its configured organization-wide scope. Items this "
                                              "account cannot see may be missing from this backup.");
    }
}

}  // namespace vellumir::conductor
