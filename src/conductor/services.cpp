/*
 * Keeps one process-wide table of functions through which a run reaches sign-in, discovery,
 * export, retries, clean-up and results. default_run_services binds the entries to the subsystems,
 * with lambdas where a signature has to be adapted. set_run_services installs a table after
 * filling its empty entries, and run_services hands out a copy, so a caller that holds one keeps
 * its functions even if another table is installed meanwhile. One mutex covers both the copying
 * and the replacing. ScopedRunServices remembers the table in force and puts it back when it is
 * destroyed, so guards have to end in the reverse order of their creation.
 */
#include "conductor/services.hpp"
#include "conductor/signin/signin.hpp"

#include <cstdlib>
#include <map>

#include "beacon/update_notice.hpp"
#include "companions/notify/notifications.hpp"
#include "companions/ledgers/dependency_report.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/state.hpp"
#include "courier/courier.hpp"
#include "companions/runtime/host_checks.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"
#include "discovery/discover.hpp"
#include "export/finalize.hpp"
#include "harvest/fallback/supplement.hpp"
#include "retry/passes/passes.hpp"

namespace vellumir::conductor {

namespace {

// Guards the contents of table(). Services are called on a caller's own copy, outside this lock,
// so a long step does not block other readers.
std::mutex g_services_mutex;

// Built from the defaults on first use and not deleted, so a thread still running while the
// process exits can read it. The reference is for use under g_services_mutex.
RunServices& table() {
    static auto* services = new RunServices(default_run_services());
    return *services;
}

// An empty std::function tests false; an entry that was set is left as it is.
template <class F>
void fill(F& entry, const F& fallback) {
    if (!entry) entry = fallback;
}

// SweepCounts is filled by position, so this order has to follow the order of its fields:
// attempted, restored, conflicts, failed.
SweepCounts counts_of(const export_::SweepSummary& s) { return {s.attempted, s.restored, s.conflicts, s.failed}; }

}  // namespace

RunServices default_run_services() {
    RunServices s;
    s.authenticate = &signin::_rb_phase2_authenticate;
    s.check_for_update = [](const std::shared_ptr<HttpSession>& session, const std::string& version, bool boxed) {
        return beacon::check_for_update(session, version, boxed);
    };
    // Does nothing, yet is a real function: an empty entry would throw std::bad_function_call when
    // called.
    s.start_progress_watchdog = [] {};
    s.start_capability_reset_sweeper = [](const StatePtr& state) { export_::start_capability_reset_sweeper(state); };
    s.stop_capability_reset_sweeper = [](const StatePtr& state, bool final_sweep) {
        return counts_of(export_::stop_capability_reset_sweeper(state, final_sweep));
    };
    s.sweep_capability_resets = [](const StatePtr& state, bool force, const std::string& reason) {
        return counts_of(export_::sweep_capability_resets(state, force, reason));
    };
    s.final_sync_extract_reset = [](const StatePtr& state) {
        export_::final_sync_extract_reset(state, state->reset_capabilities_dict);
    };
    s.reset_tile_settings = [](const StatePtr& state) { export_::reset_tile_settings(state); };
    s.final_cleanup = [](const StatePtr& state) { export_::final_cleanup(state); };
    s.cleanup_agol = [](const StatePtr& state) { export_::cleanup_agol(state); };
    s.handle_early_error = &_default_handle_early_error;
    s.pre_backup_cleanup = &_rb_pre_backup_cleanup;
    s.finalize = &_rb_phase6_cleanup_and_finalize;
    // The entry takes a shared pointer and discovery a reference, so the config must not be null.
    s.discover_items = [](const StatePtr& state, const ConfigPtr& config) { discovery::discover_items(state, *config); };
    s.run_export_loop = [](const StatePtr& state, const ConfigPtr& config, const std::shared_ptr<CsvWriter>& csv_writer,
                           const std::shared_ptr<InventoryFile>& csv_file) {
        // The loop's early retries reach the corrupt-feature isolation and the attachment-free
        // retry through the courier's hooks.
        retry::register_retry_hooks();
        courier::run_export_loop(state, config, csv_writer, csv_file);
    };
    s.run_retry_passes = &retry::run_retry_passes;
    s.run_degraded_supplement_pass = &harvest::run_degraded_supplement_pass;
    s.build_results_summary = &_build_results_summary;
    s.build_results = &_rb_build_results;
    s.tag_backed_up_items = &_tag_backed_up_items;
    s.validate_zips = &_rb_validate_zips;
    s.host_advisory = [] { return enterprise_advisory(detect_enterprise_components()); };
    s.resolve_external_items = &vellumir::resolve_external_items;
    s.write_dependency_report = &vellumir::write_dependency_report;
    s.save_preferences = [](const StatePtr& state) { vellumir::save_preferences(*state); };
    s.send_email = [](const Notice& notice, const std::vector<std::string>& tags) { vellumir::send_email(notice, tags); };
    // Destructors and atexit handlers do not run, and buffered output may be lost. Whatever must
    // survive has to be written before this call.
    s.exit_process = [](int status) { std::_Exit(status); };
    return s;
}

// The copy is finished before the lock is released, so a replacement cannot change it halfway.
RunServices run_services() {
    std::lock_guard lock(g_services_mutex);
    return table();
}

// Empty entries take the defaults, not the entries of the table in force: setting one replacement
// in a first call and another in a second leaves the second alone in place. A new member of
// RunServices needs a line here as well as in default_run_services, or a table that omits it holds
// an empty function.
void set_run_services(RunServices services) {
    const RunServices d = default_run_services();
    fill(services.authenticate, d.authenticate);
    fill(services.check_for_update, d.check_for_update);
    fill(services.start_progress_watchdog, d.start_progress_watchdog);
    fill(services.start_capability_reset_sweeper, d.start_capability_reset_sweeper);
    fill(services.stop_capability_reset_sweeper, d.stop_capability_reset_sweeper);
    fill(services.sweep_capability_resets, d.sweep_capability_resets);
    fill(services.final_sync_extract_reset, d.final_sync_extract_reset);
    fill(services.reset_tile_settings, d.reset_tile_settings);
    fill(services.final_cleanup, d.final_cleanup);
    fill(services.cleanup_agol, d.cleanup_agol);
    fill(services.handle_early_error, d.handle_early_error);
    fill(services.pre_backup_cleanup, d.pre_backup_cleanup);
    fill(services.finalize, d.finalize);
    fill(services.discover_items, d.discover_items);
    fill(services.run_export_loop, d.run_export_loop);
    fill(services.run_retry_passes, d.run_retry_passes);
    fill(services.run_degraded_supplement_pass, d.run_degraded_supplement_pass);
    fill(services.build_results_summary, d.build_results_summary);
    fill(services.build_results, d.build_results);
    fill(services.tag_backed_up_items, d.tag_backed_up_items);
    fill(services.validate_zips, d.validate_zips);
    fill(services.host_advisory, d.host_advisory);
    fill(services.resolve_external_items, d.resolve_external_items);
    fill(services.write_dependency_report, d.write_dependency_report);
    fill(services.save_preferences, d.save_preferences);
    fill(services.send_email, d.send_email);
    fill(services.exit_process, d.exit_process);
    // The filling worked on this function's own parameter, so the lock is needed just for the
    // hand-over.
    std::lock_guard lock(g_services_mutex);
    table() = std::move(services);
}

// previous_ is initialized before the body runs, so it holds the table that was in force before
// this one.
ScopedRunServices::ScopedRunServices(RunServices services) : previous_(run_services()) {
    set_run_services(std::move(services));
}

// The saved table was complete when it was copied, so the filling changes nothing in it.
ScopedRunServices::~ScopedRunServices() { set_run_services(std::move(previous_)); }


}  // namespace vellumir::conductor
