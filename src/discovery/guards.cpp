// The guards every patient loop of discovery runs through: cancellation, cancellable waits, the
// whole-discovery budget, the retry status of scheduled runs and the stop of a run that cannot
// go on; also the module's logger, redactor, console and the settings tests shorten.

#include "discovery/portal_access_detail.hpp"

#include "auth/token.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <mutex>

namespace vellumir::discovery::detail {

logging::Logger& module_logger() {
    static logging::Logger& logger = logging::get_logger("vellumir.discovery");
    return logger;
}

std::string _sanitize_error(const std::exception& err) { return sanitize_for_log(err.what()); }
std::string _sanitize_error(std::string_view err) { return sanitize_for_log(err); }

// Redacts the text itself, so callers hand over raw messages.
void print_console(const StatePtr& state, std::string_view text) { print_line(state.get(), sanitize_for_log(text)); }

void warn_and_print(const StatePtr& state, const std::string& text) {
    module_logger().warning(sanitize_for_log(text));
    print_console(state, text);
}

// Answers a reference to the one instance of the process, so a setting changed through it reaches
// every later reader.
Tunables& tunables() {
    static Tunables t;
    return t;
}

namespace {
// A function-local static is built on first use, so it does not depend on the initialization order
// of other source files.
std::mutex& renewer_mutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: discovery workers may outlive main.
TokenRenewer& renewer_slot() {
    static NeverDestroyed<TokenRenewer> r;
    return *r;
}
}  // namespace

// Storing an empty renewer restores the default, because renew_token tests the slot before calling
// it.
void set_token_renewer(TokenRenewer renewer) {
    std::lock_guard lock(renewer_mutex());
    renewer_slot() = std::move(renewer);
}

std::string renew_token(const StatePtr& state, const std::string& source) {
    TokenRenewer r;
    {
        // The renewer is copied under the lock and called after its release. A slow renewal then
        // blocks nobody, and a renewer that calls set_token_renewer does not deadlock on this
        // non-recursive mutex.
        std::lock_guard lock(renewer_mutex());
        r = renewer_slot();
    }
    if (r) return r(state, source);
    return auth::create_token(state, source, true, true);
}

bool _is_cancelled(const StatePtr& state) {
    if (!state) return false;
    // The stored flag is read first, so the callback runs only while the flag is unset. Its answer
    // is not written back to the flag.
    if (state->_cancelled.load()) return true;
    if (state->cancel_check) return state->cancel_check();
    return false;
}

bool _cancellable_sleep(double seconds, const StatePtr& state, double chunk) {
    // Written as a negation so that NaN also returns at once, as zero and negative waits do.
    if (!(seconds > 0)) return false;
    double elapsed = 0.0;
    while (elapsed < seconds) {
        if (state && _is_cancelled(state)) return true;
        // Cancellation is checked before each slice, so `chunk` bounds the reaction time: 12
        // seconds with a chunk of 5 sleeps 5, 5 and 2. The chunk must be positive, or `elapsed`
        // never grows and the loop does not end.
        const double slice = std::min(chunk, seconds - elapsed);
        sleep_for(slice);
        elapsed += slice;
    }
    return false;
}

// Never returns normally. The message is printed and logged before the cleanup, so it is on record
// whatever the removal does.
void _fail_and_exit(const StatePtr& state, const std::string& message) {
    const std::string safe = sanitize_for_log(message);
    print_line(state.get(), safe);
    module_logger().critical(safe);
    try {
        // Unlike remove_empty_backup_folder this deletes the folder with everything in it. A
        // failed removal is only logged, so the ConfigurationError below still reaches the caller.
        if (state && !state->dirName.empty()) std::filesystem::remove_all(to_extended_path(state->dirName));
    } catch (const std::exception&) {
        module_logger().log_exception(logging::DEBUG,
                                      "Could not rmtree state.dirName during critical-error cleanup; orphan "
                                      "directory may remain.");
    }
    throw ConfigurationError(safe);
}

void _check_discovery_budget(const StatePtr& state, const std::string& context) {
    if (!state) return;
    const double start = state->discovery_start_time;
    // The state's default of 0 stands for "discovery never recorded its start".
    if (!std::isfinite(start) || start <= 0) return;
    // Measured on the wall clock: if the clock is set back, `elapsed` shrinks or turns negative
    // and the run simply continues.
    const double elapsed = wall_now() - start;
    if (elapsed > DISCOVERY_TOTAL_BUDGET_SECONDS) {
        _fail_and_exit(state, fmt::format("Discovery waited on the portal for {:.1f} hours (limit {:.0f}h), which "
                                          "points to a sustained portal problem, not a transient blip, so the backup "
                                          "was stopped. Most recent step: {}. Re-run later; if the portal is up, "
                                          "contact us for support.",
                                          elapsed / 3600, DISCOVERY_TOTAL_BUDGET_SECONDS / 3600, context));
    }
}

void _set_retry_status(const StatePtr& state, const std::string& message) {
    if (!state || !state->status_writer) return;
    // The status is only a display, so a writer that throws must not end the retry loop that
    // reports through it.
    try {
        state->status_writer->update(message, std::nullopt, std::nullopt);
    } catch (const std::exception&) {
        module_logger().log_exception(
            logging::DEBUG,
            sanitize_for_log(fmt::format("status_writer.set_phase({}) failed; GUI status may lag.", pyfmt::py_repr(message))));
    }
}

}  // namespace vellumir::discovery::detail
