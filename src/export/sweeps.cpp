// The backstop for every capability change still recorded: periodic sweeps on the sweeper thread,
// forced sweeps when the run ends or breaks off, and the report warning for what stays unrestored.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "auth/auth.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"
#include "export/finalize.hpp"

namespace vellumir::export_ {

using namespace detail;
using logging::root;

namespace {

constexpr double kWaitSlice = 0.25;
constexpr double kSweeperJoinSeconds = 300;
constexpr double kFinalResetLimit = 900;

// The live entry of an item, copied under the lock; none when the item has no entry.
std::optional<json> live_entry(BackupState& state, const std::string& item_id) {
    std::lock_guard lock(_capability_lock(state));
    const auto& ledger = state.reset_capabilities_dict;
    if (!ledger.is_object()) return std::nullopt;
    auto it = ledger.find(item_id);
    if (it == ledger.end()) return std::nullopt;
    return *it;
}

bool ledger_has_entries(BackupState& state) {
    std::lock_guard lock(_capability_lock(state));
    return state.reset_capabilities_dict.is_object() && !state.reset_capabilities_dict.empty();
}

std::size_t ledger_size(BackupState& state) {
    std::lock_guard lock(_capability_lock(state));
    return state.reset_capabilities_dict.is_object() ? state.reset_capabilities_dict.size() : 0;
}

void sleep_until(double deadline) {
    for (double left = deadline - monotonic_now(); left > 0; left = deadline - monotonic_now())
        sleep_for(std::clamp(left, 0.0, kWaitSlice));
}

// What a sweep counted for an entry it leaves in the ledger; the report warning says it per item.
enum class Unverified { pending, conflict, failed };

// How a restore's answer counts; none when the entry was restored.
std::optional<Unverified> count(SweepSummary& summary, const std::optional<std::string>& status, bool entry_left) {
    if (status == "reset success" || (!status && !entry_left)) {
        ++summary.restored;
        return std::nullopt;
    }
    if (status == "reset conflict") {
        ++summary.conflicts;
        return Unverified::conflict;
    }
    if (!status || status == "reset in progress") return Unverified::pending;
    ++summary.failed;
    return Unverified::failed;
}

// Waits, in slices, until no restore holds the item's claim (or its entry is gone). False when the
// deadline passed first.
bool await_claim_release(BackupState& state, const std::string& item_id, double deadline) {
    for (;;) {
        const auto live = live_entry(state, item_id);
        if (!live || !live->is_object() || !truthy(member(*live, "restore_in_progress"))) return true;
        if (monotonic_now() >= deadline) return false;
        sleep_for(kWaitSlice);
    }
}

// Names, once per item and run, the items still in the ledger at the top of the report, each with
// what the sweep counted for it. An item the sweep did not judge (its sweep still runs, or the
// entry came after the sweep began) is still pending.
void warn_unverified(const StatePtr& state, const std::map<std::string, Unverified>& judged) {
    std::vector<std::string> remaining;
    {
        std::lock_guard lock(_capability_lock(*state));
        const auto& ledger = state->reset_capabilities_dict;
        if (ledger.is_object())
            for (auto it = ledger.begin(); it != ledger.end(); ++it) remaining.push_back(it.key());
    }
    std::sort(remaining.begin(), remaining.end());
    std::vector<std::string> fresh;
    {
        // Deciding and remembering in one holding of the lock: two sweeps finishing together
        // never name the same item twice.
        std::lock_guard lock(state->threadLock);
        for (const auto& id : remaining)
            if (state->_capability_reset_warning_items.insert(id).second) fresh.push_back(id);
    }
    if (fresh.empty()) return;
    const auto names_of = [&](std::optional<Unverified> kind) {
        std::string names;
        for (const auto& id : fresh) {
            const auto it = judged.find(id);
            const Unverified counted = it == judged.end() ? Unverified::pending : it->second;
            if (!kind || counted == *kind) names += (names.empty() ? "" : ", ") + id;
        }
        return names;
    };
    std::string message =
        "WARNING: The Vellumir could not verify exact restoration of temporary service capabilities for item(s): " +
        names_of(std::nullopt) + ".";
    if (const auto names = names_of(Unverified::conflict); !names.empty())
        message += " A concurrent administrator change was preserved for: " + names + ".";
    if (const auto names = names_of(Unverified::failed); !names.empty())
        message += " The restore failed for: " + names + " (queued for reset).";
    if (const auto names = names_of(Unverified::pending); !names.empty())
        message += " The restore is still pending for: " + names + ".";
    message = sanitize_for_log(message + " Review Full_Log.log and the service settings.");
    root().error(message);
    print_line(state.get(), "[!] " + message);
    std::lock_guard lock(state->threadLock);
    state->results_log.insert(state->results_log.begin(), message + "\n\n");
}

void sweeper_loop(const StatePtr& state, const std::shared_ptr<CancelToken>& stop, double interval) {
    for (;;) {
        // One sleep per interval: the stop event wakes it, so an idle run costs no wake-ups.
        if (stop->wait(interval)) return;
        try {
            if (ledger_has_entries(*state)) sweep_capability_resets(state, false, "periodic");
        } catch (const std::exception&) {
            root().log_exception(logging::WARNING, "Periodic capability reset sweep failed");
        }
    }
}

}  // namespace

namespace detail {

std::string _resolve_reset_service_url(const StatePtr& state, const std::string& item_id, const json& record) {
    if (record.is_object()) {
        const std::string own = text_of(member(record, "service_url"));
        if (!own.empty()) return own;
    }
    std::optional<PortalItem> item;
    try {
        item = past_refusals(*state, [&](PortalClient& gis) { return gis.get_item(item_id); });
    } catch (const std::exception&) {
        auth::reinstantiate_gis(state);
        item = past_refusals(*state, [&](PortalClient& gis) { return gis.get_item(item_id); });
    }
    if (!item) throw std::runtime_error("item " + item_id + " could not be read for reset");
    return item->url;
}

void _warn_unverified_restorations(const StatePtr& state) { warn_unverified(state, {}); }

}  // namespace detail

SweepSummary sweep_capability_resets(const StatePtr& state, bool force, const std::string& reason) {
    SweepSummary summary;
    std::vector<std::pair<std::string, json>> entries;
    {
        std::lock_guard lock(_capability_lock(*state));
        const auto& ledger = state->reset_capabilities_dict;
        if (!ledger.is_object() || ledger.empty()) return summary;
        for (auto it = ledger.begin(); it != ledger.end(); ++it) entries.emplace_back(it.key(), it.value());
    }
    const double now = monotonic_now();
    std::map<std::string, Unverified> judged;

    for (auto& [item_id, copied] : entries) {
        // The record as it is now; a record removed meanwhile is judged as it was.
        json entry = live_entry(*state, item_id).value_or(copied);

        // 1. An unknown outcome settles first.
        if (entry.is_object() && truthy(member(entry, "outcome_unknown"))) {
            const double settle = number_or(member(entry, "uncertain_until"), now);
            if (now < settle) {
                if (!force) continue;
                sleep_until(settle);
            }
        }

        // 2. A forced sweep lets an update under way finish.
        if (force && entry.is_object() && truthy(member(entry, "mutation_in_progress"))) {
            const double deadline = monotonic_now() + CAPABILITY_UPDATE_DRAIN_SECONDS;
            bool drained = false;
            std::optional<json> live;
            while (monotonic_now() < deadline) {
                live = live_entry(*state, item_id);
                if (live && live->is_object() && truthy(member(*live, "mutation_in_progress"))) {
                    sleep_for(kWaitSlice);
                    continue;
                }
                drained = true;
                break;
            }
            if (!drained) {
                ++summary.attempted;
                ++summary.failed;
                judged[item_id] = Unverified::failed;
                root().error(fmt::format(
                    "Capability {} sweep could not safely reset item {}: its updateDefinition request did not drain "
                    "within {} seconds.",
                    reason, item_id, static_cast<int>(CAPABILITY_UPDATE_DRAIN_SECONDS)));
                continue;
            }
            if (!live) continue;
            entry = *live;
        }

        // 3. A periodic sweep leaves alone what an export or another restore still holds.
        if (!force && entry.is_object()) {
            if (truthy(member(entry, "restore_in_progress")) || truthy(member(entry, "conflict"))) continue;
            if (!truthy(member(entry, "restore_due")) && now < number_or(member(entry, "lease_until"), now + 1.0))
                continue;
        }

        // 4. Restore.
        try {
            const std::string service_url = _resolve_reset_service_url(state, item_id, entry);
            ++summary.attempted;
            const auto restore = [&] {
                return inline_sync_extract_reset(state, state->reset_capabilities_dict, item_id, service_url);
            };
            auto status = restore();
            if (force && status == "reset in progress") {
                // Another thread's restore holds the entry. The process may end right after a
                // forced sweep, and a server may drop a request whose client has gone, so that
                // restore is let answer (as an update under way is let drain), and the entry is
                // then judged by what it left.
                const double deadline = monotonic_now() + CAPABILITY_UPDATE_DRAIN_SECONDS;
                while (status == "reset in progress" && await_claim_release(*state, item_id, deadline))
                    status = restore();
                if (status == "reset in progress")
                    root().warning(fmt::format(
                        "Capability {} sweep left item {} to the restore under way: it did not answer within {} "
                        "seconds.",
                        reason, item_id, static_cast<int>(CAPABILITY_UPDATE_DRAIN_SECONDS)));
            }
            if (force && status == "reset pending") {
                sleep_for(CAPABILITY_AMBIGUITY_CONFIRM_SECONDS);
                status = restore();
            }
            if (const auto left = count(summary, status, live_entry(*state, item_id).has_value()))
                judged[item_id] = *left;
        } catch (const std::exception& e) {
            ++summary.failed;
            judged[item_id] = Unverified::failed;
            root().warning(
                fmt::format("Capability {} sweep could not reset item {}: {}", reason, item_id, describe(e)));
        }
    }

    if (summary.attempted != 0)
        root().info(fmt::format("Capability {} sweep: attempted={} restored={} conflicts={} failed={} remaining={}",
                                reason, summary.attempted, summary.restored, summary.conflicts, summary.failed,
                                ledger_size(*state)));
    if (force && ledger_has_entries(*state)) warn_unverified(state, judged);
    return summary;
}

std::shared_ptr<RunThread> start_capability_reset_sweeper(const StatePtr& state,
                                                          std::optional<double> interval_seconds) {
    if (auto running = state->_capability_sweep_thread.get(); running && !running->finished()) return running;
    auto stop = state->_capability_sweep_stop.get();
    if (!stop || stop->is_set()) {
        stop = std::make_shared<CancelToken>();
        state->_capability_sweep_stop.set(stop);
    }
    const double interval =
        interval_seconds && *interval_seconds != 0 ? *interval_seconds : CAPABILITY_SWEEP_INTERVAL_SECONDS;
    auto thread = RunThread::start("capability-reset-sweeper", [state, stop, interval] {
        state->register_log_thread();
        try {
            sweeper_loop(state, stop, interval);
        } catch (const CancelledInterrupt&) {
            // Sweeps never test cancellation; nothing they call should raise it, but a thread
            // must not end the process for it.
        }
    });
    state->_capability_sweep_thread.set(thread);
    return thread;
}

SweepSummary stop_capability_reset_sweeper(const StatePtr& state, bool final_sweep) {
    if (auto stop = state->_capability_sweep_stop.get()) stop->set();
    if (auto thread = state->_capability_sweep_thread.get(); thread && !thread->finished()) {
        if (!thread->join_for(kSweeperJoinSeconds))
            root().warning(
                "Capability reset sweeper did not stop within 300 seconds; the forced final pass will report any "
                "still-claimed records");
    }
    if (final_sweep && ledger_has_entries(*state)) return sweep_capability_resets(state, true, "final");
    return {};
}

TimedResult<SweepSummary> final_sync_extract_reset(const StatePtr& state,
                                                   const nlohmann::json& reset_capabilities_dict) {
    {
        std::lock_guard lock(_capability_lock(*state));
        if (&state->reset_capabilities_dict != &reset_capabilities_dict)
            state->reset_capabilities_dict = reset_capabilities_dict;
    }
    auto result = run_with_timeout<SweepSummary>(
        timeout(kFinalResetLimit), timed_call(state, "final_sync_extract_reset"),
        [state](const CancelToken&) { return sweep_capability_resets(state, true, "final"); });
    // The sweep goes on in the background; the report must not wait for it to name what is
    // still changed on the portal.
    if (result.timed_out()) _warn_unverified_restorations(state);
    return result;
}

}  // namespace vellumir::export_
