// The entry point: the prologue, the guarded phases, one clause per run-level failure, and the
// final block that always puts the portal and the process back in order.

#include "conductor/run_backup.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "companions/run/token_routing.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {
Synchronized<RunLimits> g_limits;
}  // namespace

RunLimits run_limits() { return g_limits.get(); }
void set_run_limits(RunLimits limits) { g_limits.set(limits); }

void _print(const BackupState& state, const std::string& text) { print_line(&state, text); }

std::string _sanitize_error(const std::exception_ptr& e) { return sanitize_for_log(describe_error(e)); }
std::string _sanitize_error(const std::string& text) { return sanitize_for_log(text); }

bool _check_cancelled(const BackupState& state) { return state.is_cancelled(); }

namespace {

bool ledger_has_records(const BackupState& state) {
    std::lock_guard lock(const_cast<BackupState&>(state).capability_ledger_lock);
    return state.reset_capabilities_dict.is_object() && !state.reset_capabilities_dict.empty();
}

}  // namespace

void _rb_final_block(const StatePtr& state, LogRefs& log_refs) {
    const RunServices svc = run_services();
    const RunLimits limits = run_limits();
    // 1. No new temporary capability change may start.
    try {
        if (state) state->_capability_mutations_closed.store(true);
    } catch (const std::exception&) {
    }
    // 2. Stop the sweeper (no sweep of its own), then restore whatever is still recorded.
    try {
        if (state) {
            svc.stop_capability_reset_sweeper(state, false);
            if (ledger_has_records(*state)) svc.final_sync_extract_reset(state);
        }
    } catch (const std::exception&) {
        root().error(fmt::format("Final capability restoration sweep failed: {}", _sanitize_error(std::current_exception())));
    }
    // 3. The cancel flag ends the token-refresh thread; the run's server tokens go with it. A
    // thread that has already ended is joined too: after a stop the state may outlive main, and
    // its thread would never be joined.
    try {
        if (state) {
            state->_cancelled.store(true);
            close_token_routes(*state);
            auto refresh = state->_refresh_thread;
            if (refresh && !refresh->join_for(limits.refresh_thread_join))
                root().warning(
                    "Token-refresh thread did not exit within 10s after backup completion; daemon thread will die at "
                    "process exit.");
        }
    } catch (const std::exception& e) {
        root().debug(std::string("Error stopping refresh thread: ") + _sanitize_error(e.what()));
    }
    // 4. The antivirus probe only runs out (joined as well once it has).
    try {
        if (state) {
            auto av = state->_av_thread;
            if (av && !av->join_for(limits.av_thread_join))
                root().warning(
                    "Disk-speed probe did not finish within 15s after backup completion; daemon thread will die at "
                    "process exit.");
        }
    } catch (const std::exception& e) {
        root().debug(std::string("Error joining disk probe thread: ") + _sanitize_error(e.what()));
    }
    // 5. Close the log unless phase 6 did; the shutdown itself never raises.
    if (log_refs.listener) {
        std::optional<std::string> log_file;
        try {
            if (state && !state->dirName.empty()) log_file = (fs::path(state->dirName) / kLogFileName).string();
        } catch (const std::exception&) {
            log_file.reset();
        }
        _shutdown_logging(log_refs.listener, log_refs.file_handler, log_refs.logger, log_file, log_refs.queue_handler);
    }
    // 6. A folder that holds nothing but its log is not a backup.
    try {
        const std::string dir = state ? state->dirName : std::string();
        std::error_code ec;
        if (!dir.empty() && fs::is_directory(dir, ec)) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
            if (names.empty() || (names.size() == 1 && names[0] == kLogFileName)) fs::remove_all(dir, ec);
        }
    } catch (const std::exception&) {
    }
}

void run_backup(std::shared_ptr<BackupConfig> config, std::shared_ptr<BackupState> state,
                std::shared_ptr<StorageBackend> storage_backend) {
    if (!config || !state) throw std::invalid_argument("run_backup needs a configuration and a run state");
    _rb_write_early_breadcrumb(state);
    LogRefs log_refs;
    const StartTime start_time = std::chrono::system_clock::now();

    std::exception_ptr pending;
    try {
        try {
            const Breadcrumb bc = _rb_phase1_initialize(config, state, start_time, log_refs);
            _rb_phase2_authenticate(config, state, bc);
            state->_capability_mutations_closed.store(false);
            run_services().start_capability_reset_sweeper(state);
            run_services().pre_backup_cleanup(state);
            _rb_phase3_discover_items(config, state);
            auto [csv_writer, csv_file] = _rb_phase4_export_loop(config, state);
            _rb_phase5_retry(config, state, csv_writer, csv_file);
            run_services().finalize(config, state, storage_backend, start_time, log_refs);
        } catch (const CancelledInterrupt&) {
            _rb_on_keyboard_interrupt(state, config, log_refs, start_time);
        } catch (const NoItemsWarning& e) {
            _rb_on_no_items_warning(e, state, config);
        } catch (const ConfigurationError& e) {
            _rb_on_configuration_error(std::current_exception(), e, state, config);
        } catch (const std::system_error& e) {
            if (is_disk_full(e)) {
                _rb_on_disk_full(std::current_exception(), state, config);
            } else {
                _handle_fatal_error(std::current_exception(), state, config, log_refs.logger, start_time,
                                    config->schedule_name.value_or(""));
            }
        } catch (const MemoryCircuitBreakerTripped& e) {
            root().error(std::string("Memory circuit breaker tripped: ") + _sanitize_error(e.what()));
            _print(*state, std::string("\n") + _sanitize_error(e.what()));
            _handle_fatal_error(std::current_exception(), state, config, log_refs.logger, start_time,
                                config->schedule_name.value_or(""));
        } catch (const std::exception&) {
            _handle_fatal_error(std::current_exception(), state, config, log_refs.logger, start_time,
                                config->schedule_name.value_or(""));
        }
    } catch (...) {
        // Whatever leaves the clauses (a handled failure raised again, an exit request) waits
        // for the final block.
        pending = std::current_exception();
    }
    _rb_final_block(state, log_refs);
    if (pending) std::rethrow_exception(pending);
}

}  // namespace vellumir::conductor
