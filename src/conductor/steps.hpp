#pragma once
// The orchestrator's own steps, shared between its source files and reached by its tests.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conductor/log_pipeline.hpp"
#include "conductor/services.hpp"

namespace vellumir {
class CsvWriter;
class InventoryFile;
class NoItemsWarning;
class ConfigurationError;
}  // namespace vellumir

namespace vellumir::conductor {

// An operating-system refusal that carries only its message (no error number).
class OsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the run waits for its helper threads before it goes on without them.
struct RunLimits {
    double pre_cleanup_wait = 300;     // the pre-run portal clean-up
    double final_cleanup_join = 600;   // final_cleanup in the cancellation and fatal handlers
    double refresh_thread_join = 10;   // the token-refresh thread, in the final block
    double av_thread_join = 15;        // the antivirus probe, in the final block
    double portal_cleanup_wait = 600;  // phase 6's deletion of this run's temporary items
    double secondary_cleanup_budget = 600;    // phase 6's secondary portal clean-up
    double secondary_cleanup_heartbeat = 30;
    // How long the last clean-up waits for export requests still asking the portal for a
    // temporary item (one request's connect and read limits).
    double temp_item_creation_wait = 70;
};
RunLimits run_limits();
void set_run_limits(RunLimits limits);
// Before the run's last portal clean-up: no export may ask for a temporary item from now on, and
// the requests under way are waited for, so the clean-up and the report see every item made.
void close_temp_items_for_cleanup(const BackupState& state);

// ---- Console and error texts ----
// print() of the run: the state's standard-output hook, else the process's standard output.
void _print(const BackupState& state, const std::string& text);
// The error's redacted text form.
std::string _sanitize_error(const std::exception_ptr& e);
std::string _sanitize_error(const std::string& text);

// ---- Entry point ----
// True after a cancellation or a low-disk stop; else whatever the host's cancel_check answered
// (the run's one stop test, BackupState::is_cancelled).
bool _check_cancelled(const BackupState& state);
void _rb_final_block(const StatePtr& state, LogRefs& log_refs);

// ---- Crash breadcrumbs ----
void _rb_write_early_breadcrumb(const StatePtr& state);
// (_eb, _bc): the early writer ("P1: " prefix) and the post-initialisation writer.
std::pair<Breadcrumb, Breadcrumb> _rb_make_breadcrumb_helpers(const StatePtr& state);
// One line: "<local ISO time> [runner/<pid>] <prefix><message>".
void _write_breadcrumb(const BackupState& state, const std::string& prefix, const std::string& message);

// ---- Phase 1 ----
Breadcrumb _rb_phase1_initialize(const ConfigPtr& config, const StatePtr& state, StartTime start_time, LogRefs& log_refs);
void _setup_proxy(const BackupConfig& config, BackupState& state);
std::string _create_backup_directory(BackupConfig& config);

// The running extraction folder of a single-file package; a native build has none.
class ExtractionRuntime {
public:
    virtual ~ExtractionRuntime() = default;
    virtual std::optional<std::string> running_extraction_folder() const = 0;
};
// The runtime in force; null restores the native one (no extraction folder).
void set_extraction_runtime(std::shared_ptr<const ExtractionRuntime> runtime);
void _cleanup_mei(int mei_days = 5);

// ---- Phase 2 ----
void _rb_phase2_authenticate(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc);

// ---- Phases 3 to 5 ----
void _warn_about_filter_inputs(const StatePtr& state, BackupConfig& config);
void _rb_phase3_discover_items(const ConfigPtr& config, const StatePtr& state);
std::pair<std::shared_ptr<CsvWriter>, std::shared_ptr<InventoryFile>> _rb_phase4_export_loop(const ConfigPtr& config,
                                                                                           const StatePtr& state);
void _rb_phase5_retry(const ConfigPtr& config, const StatePtr& state, const std::shared_ptr<CsvWriter>& csv_writer,
                      const std::shared_ptr<InventoryFile>& csv_file);

// ---- Run-level handlers ----
void _rb_on_keyboard_interrupt(const StatePtr& state, const ConfigPtr& config, LogRefs& log_refs, StartTime start_time);
void _rb_on_no_items_warning(const NoItemsWarning& exc, const StatePtr& state, const ConfigPtr& config);
[[noreturn]] void _rb_on_configuration_error(const std::exception_ptr& eptr, const ConfigurationError& exc,
                                             const StatePtr& state, const ConfigPtr& config);
void _rb_on_disk_full(const std::exception_ptr& eptr, const StatePtr& state, const ConfigPtr& config);
[[noreturn]] void _handle_fatal_error(const std::exception_ptr& eptr, const StatePtr& state, const ConfigPtr& config,
                                      logging::Logger* logger, StartTime start_time, const std::string& schedule_name = "");

// ---- Run results ----
void _atomic_write_text(const std::filesystem::path& path, const std::string& text);
// A text file written piece by piece beside its target and renamed over it by commit(), so a
// large file never needs to be whole in memory. Without a commit the temporary file goes.
class AtomicTextWriter {
public:
    explicit AtomicTextWriter(const std::filesystem::path& path);
    AtomicTextWriter(const AtomicTextWriter&) = delete;
    AtomicTextWriter& operator=(const AtomicTextWriter&) = delete;
    ~AtomicTextWriter();
    void write(std::string_view text);
    void commit();

private:
    void flush();
    void write_out(std::string_view text);
    std::filesystem::path path_, tmp_, target_;
    int fd_ = -1;
    std::string buffer_;
    bool committed_ = false;
};
void _write_cancellation_results(const StatePtr& state, const ConfigPtr& config, std::optional<StartTime> start_time);

// final_cleanup on a thread of its own, waited for `wait_seconds` and then left to run out.
void final_cleanup_bounded(const StatePtr& state, const RunServices& svc, double wait_seconds);

void _rb_pre_backup_cleanup(const StatePtr& state);
void _rb_phase6_cleanup_and_finalize(const ConfigPtr& config, const StatePtr& state, const BackendPtr& storage_backend,
                                     StartTime start_time, LogRefs& log_refs);
void _default_handle_early_error(const StatePtr& state);

}  // namespace vellumir::conductor
