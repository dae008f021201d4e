#pragma once
// What other deliverables take from discovery's portal access layer: the per-call wall-clock
// time-out with rate-limit back-off, and the memory-pressure probe.

#include "companions/net/retry_after.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vellumir::discovery {

// Default wall-clock limit of one attempt of _call_with_timeout, in seconds.
inline constexpr double _API_TIMEOUT = 3600.0;
// Longest time discovery may wait on the portal in all, counted from discovery_start_time.
inline constexpr double DISCOVERY_TOTAL_BUDGET_SECONDS = 21600.0;
// The back-off of _retry_on_rate_limit: entry min(attempt, 4).
inline constexpr double kRateLimitBackoff[] = {10, 30, 60, 120, 300};

namespace detail {

// True when the run is cancelled: the flag first, then the host's callable. An error of the
// callable reaches the caller.
bool _is_cancelled(const std::shared_ptr<BackupState>& state);
// Waits `seconds` in slices of at most `chunk`, testing cancellation before each slice (only
// with a state). True when cut short by cancellation.
bool _cancellable_sleep(double seconds, const std::shared_ptr<BackupState>& state = nullptr, double chunk = 5);

// The rate-limit signal: the error's text holds "429" or, in any case, "too many requests".
bool is_rate_limit_text(std::string_view text);

// Logs and prints the wait of one rate-limit retry (or the exhausted lines when `exhausted`).
void announce_rate_limit(const std::shared_ptr<BackupState>& state, const std::string& description, int attempt,
                         int max_retries, double wait, bool exhausted);
// Logs, prints and records a timed-out attempt.
void announce_timeout(const std::shared_ptr<BackupState>& state, const std::string& description, double timeout);

// The worker's side of one timed attempt, owned jointly by the caller and the worker, so that
// an abandoned worker writes into memory that is still its own.
struct AttemptSlotBase {
    std::exception_ptr error;
    std::atomic<bool> done{false};
};
template <class T>
struct AttemptSlot : AttemptSlotBase {
    std::optional<T> result;
};

// Starts `body` on a fresh detached worker and waits for it for at most `timeout` seconds on
// the replaceable clock. True when the worker ended in time.
bool run_attempt(const std::shared_ptr<AttemptSlotBase>& slot, std::function<void()> body, double timeout,
                 const std::string& description, const std::shared_ptr<BackupState>& state);

// The answer of one timed attempt: a value, nothing, or the time-out marker.
template <class T>
struct Attempt {
    bool timed_out = false;
    std::optional<T> value;
};

template <class T>
struct unwrap_optional {
    using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
};

}  // namespace detail

// Runs fn, retrying up to max_retries times when it fails with a rate-limit signal, along the
// back-off 10, 30, 60, 120, 300, 300, ... s; a wait is longer where the failure carries a longer
// Retry-After (at most 300 s). Every other error reaches the caller at once.
// Cancellation (tested before each attempt and during each wait, with a state) raises
// CancelledInterrupt("Cancelled during <description>"). R must be default-constructible: a
// negative max_retries makes no attempt and answers R{}.
template <class R>
R _retry_on_rate_limit(const std::function<R()>& fn, const std::string& description,
                       const std::shared_ptr<BackupState>& state = nullptr, int max_retries = 10) {
    for (int attempt = 0; attempt <= max_retries; ++attempt) {
        if (state && detail::_is_cancelled(state)) throw CancelledInterrupt("Cancelled during " + description);
        double wait = 0;
        try {
            return fn();
        } catch (const std::exception& e) {
            if (!detail::is_rate_limit_text(e.what())) throw;
            // The back-off's step, or the portal's Retry-After when it asks for longer.
            wait = retry_wait(kRateLimitBackoff[attempt < 4 ? attempt : 4], retry_after_of(e));
            if (attempt >= max_retries) {
                detail::announce_rate_limit(state, description, attempt, max_retries, wait, true);
                throw;
            }
            detail::announce_rate_limit(state, description, attempt, max_retries, wait, false);
        }
        if (detail::_cancellable_sleep(wait, state, 5)) throw CancelledInterrupt("Cancelled during " + description);
    }
    return R{};
}

// Runs each attempt of fn on a fresh background worker and waits for it for at most `timeout`
// seconds, inside _retry_on_rate_limit. A worker that outlives its limit is abandoned (it owns
// everything fn captured, so fn must capture by value or shared_ptr) and the call answers
// nothing, with a warning, a console line and, with a state, a discovery warning; a timed-out
// attempt is not retried. fn answering std::optional<T> gives std::optional<T> (nothing when fn
// answered nothing); any other T gives std::optional<T>.
template <class F>
auto _call_with_timeout(F fn, const std::string& description, double timeout = _API_TIMEOUT,
                        const std::shared_ptr<BackupState>& state = nullptr)
    -> std::optional<typename detail::unwrap_optional<std::invoke_result_t<F&>>::type> {
    using Raw = std::invoke_result_t<F&>;
    using T = typename detail::unwrap_optional<Raw>::type;
    static_assert(!std::is_void_v<Raw>, "_call_with_timeout needs an operation that answers a value");
    auto shared_fn = std::make_shared<F>(std::move(fn));
    std::function<detail::Attempt<T>()> single_attempt = [shared_fn, timeout, description, state] {
        auto slot = std::make_shared<detail::AttemptSlot<T>>();
        // The worker holds its own references to the slot and the operation.
        std::function<void()> body = [slot, shared_fn] {
            if constexpr (std::is_same_v<Raw, std::optional<T>>) {
                slot->result = (*shared_fn)();
            } else {
                slot->result.emplace((*shared_fn)());
            }
        };
        detail::Attempt<T> answer;
        if (!detail::run_attempt(slot, std::move(body), timeout, description, state)) {
            answer.timed_out = true;
            return answer;
        }
        // Moved out, so that the exception is released on this thread and never by the worker
        // when it drops the slot later (see take_error in the time-limit wrapper).
        if (auto error = std::exchange(slot->error, nullptr)) std::rethrow_exception(error);
        answer.value = std::move(slot->result);
        return answer;
    };
    auto result = _retry_on_rate_limit<detail::Attempt<T>>(single_attempt, description, state);
    if (result.timed_out) {
        detail::announce_timeout(state, description, timeout);
        return std::nullopt;
    }
    return std::move(result.value);
}

// One memory measurement (megabytes of 1048576 bytes, one decimal).
struct MemoryReport {
    double rss_mb = 0.0;
    double total_mb = 0.0;
    double pct_of_total = 0.0;
    double available_mb = 0.0;
    std::int64_t item_count = 0;
};

// Logs the process's memory at a named point of the run and, when memory is tight or the
// backup very large, warns on the log and the console and adds a discovery advisory. Answers
// none when memory cannot be measured; never raises.
std::optional<MemoryReport> _check_memory_pressure(const std::shared_ptr<BackupState>& state,
                                                   const std::string& phase_label,
                                                   std::optional<std::int64_t> item_count_hint = std::nullopt);

}  // namespace vellumir::discovery
