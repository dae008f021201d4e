// Portal calls made safe to wait on: rate-limit back-off, per-call wall-clock time-outs on
// abandonable workers, the outer query retries and the capped-result warning.

#include "discovery/portal_access_detail.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/runtime/threads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vellumir::discovery::detail {

std::string seconds_text(double s) {
    if (std::isfinite(s) && std::floor(s) == s && std::fabs(s) < 1e15) return fmt::format("{}", static_cast<long long>(s));
    return pyfmt::py_float(s);
}

bool is_rate_limit_text(std::string_view text) {
    std::string low(text);
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return low.find("429") != std::string::npos || low.find("too many requests") != std::string::npos;
}

void announce_rate_limit(const StatePtr& state, const std::string& description, int attempt, int max_retries,
                         double wait, bool exhausted) {
    if (exhausted) {
        const int n = max_retries + 1;
        module_logger().warning(sanitize_for_log(fmt::format("{}: rate-limit retries exhausted after {} attempts", description, n)));
        print_console(state, fmt::format("WARNING: {}: portal kept rate-limiting after {} attempts; giving up.", description, n));
        return;
    }
    warn_and_print(state, fmt::format("Portal rate-limited on {}; waiting {}s before retry {}/{}.", description,
                                      seconds_text(wait), attempt + 1, max_retries));
}

void announce_timeout(const StatePtr& state, const std::string& description, double timeout) {
    const std::string msg =
        fmt::format("{}: timed out after {}s (per-attempt wall-clock)", description, seconds_text(timeout));
    module_logger().warning(sanitize_for_log(msg));
    print_console(state, "WARNING: " + msg);
    if (!state) return;
    auto lock = state->lock();
    state->discovery_warnings.push_back(sanitize_for_log(
        fmt::format("Discovery step '{}' timed out after {}s without finishing, so its results may be incomplete. "
                    "Re-run; usually transient. If it persists, contact us for support.",
                    description, seconds_text(timeout))));
}

bool run_attempt(const std::shared_ptr<AttemptSlotBase>& slot, std::function<void()> body, double timeout,
                 const std::string& description, const StatePtr& state) {
    // The worker owns the slot, the operation and the state; the caller may stop caring at any
    // moment and the worker then writes only into what it owns.
    start_detached_thread("discovery-call", [slot, body = std::move(body), state, description] {
        if (state) state->register_log_thread();
        try {
            body();
        } catch (const CancelledInterrupt&) {
            // A cancellation inside the call ends the worker quietly; the caller's own checks
            // see the cancellation.
        } catch (...) {  // every other failure is the caller's to judge, raised on its thread
            slot->error = std::current_exception();
        }
        slot->done.store(true, std::memory_order_release);
    });

    // Polled on the replaceable clock: slices start at 1 ms so that quick calls return at once,
    // stay short for the first minute, then grow to 1 s for calls that are slow anyway.
    auto clock = current_clock();
    const double start = clock->monotonic();
    double slice = 0.001;
    for (;;) {
        if (slot->done.load(std::memory_order_acquire)) return true;
        const double elapsed = clock->monotonic() - start;
        const double left = timeout - elapsed;
        if (left <= 0) return slot->done.load(std::memory_order_acquire);
        const double cap = elapsed < 60 ? 0.02 : 1.0;
        clock->sleep(std::min({slice, left, cap}));
        slice = std::min(slice * 2, cap);
    }
}

void announce_query_failure(const StatePtr& state, int attempt, int max_attempts, const std::exception& error,
                            bool rate_limited, double wait) {
    if (rate_limited) {
        const std::string msg = fmt::format(
            "Inner rate-limit retries exhausted; outer retry {}/{} - waiting {}s before trying the query again.",
            attempt + 1, max_attempts, seconds_text(wait));
        print_console(state, msg);
        module_logger().info(sanitize_for_log(msg));
        return;
    }
    const std::string msg = fmt::format("Query failed (attempt {}/{}): {}; retrying in {}s.", attempt + 1, max_attempts,
                                        _sanitize_error(error), seconds_text(wait));
    print_console(state, msg);
    module_logger().warning(sanitize_for_log(msg));
}

void _warn_if_capped(const StatePtr& state, const std::string& source_label, std::int64_t count, std::int64_t cap,
                     const std::optional<std::string>& mitigation) {
    if (count < cap) return;
    const std::string sentence = sanitize_for_log(fmt::format(
        "Discovery incomplete: {} hit Esri's {}-result query limit. Items beyond it were not backed up. {}",
        source_label, pyfmt::py_thousands(cap), mitigation.value_or("Contact us for support.")));
    module_logger().warning(sentence);
    if (!state) return;
    auto lock = state->lock();
    state->discovery_warnings.push_back(sentence);
}

namespace {
std::optional<std::string> id_of(const nlohmann::json& record) {
    auto it = record.find("id");
    if (it == record.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

std::optional<std::string> _item_id_from_result(const nlohmann::json& it) {
    if (!it.is_object()) return std::nullopt;
    return id_of(it);
}

std::optional<std::string> _item_id_from_result(const PortalItem& it) {
    // The record the item was built from, never a fresh look-up.
    if (it.raw.is_object() && !it.raw.empty()) return id_of(it.raw);
    if (it.id.empty()) return std::nullopt;
    return it.id;
}

}  // namespace vellumir::discovery::detail
