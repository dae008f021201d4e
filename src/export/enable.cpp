// Adding Extract or Sync to a hosted feature service for one export: read the service, record the
// change in the ledger, apply it, and confirm it by reading the service back.

#include <algorithm>
#include <set>

#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"
#include "export/finalize.hpp"

namespace vellumir::export_ {

using namespace detail;
using logging::root;

namespace {

// Reads of the service before a change is given up because each was overtaken by another change.
constexpr int kSnapshotReads = 3;

// The trimmed, non-empty pieces of a capabilities text, in their order.
std::vector<std::string> pieces(const std::string& capabilities) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= capabilities.size()) {
        auto comma = capabilities.find(',', start);
        if (comma == std::string::npos) comma = capabilities.size();
        // A piece's token set is the piece itself, trimmed, or nothing.
        for (const auto& name : _capability_tokens(capabilities.substr(start, comma - start))) out.push_back(name);
        start = comma + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

// Clears the request window however the update step ends, an error that is not ordinary
// included: a record left "in flight" would hold up every forced sweep for its whole drain time.
class MutationWindow {
public:
    MutationWindow(StatePtr state, std::string item_id) : state_(std::move(state)), item_id_(std::move(item_id)) {}
    ~MutationWindow() {
        try {
            if (!closed_) _set_capability_mutation_in_progress(state_, item_id_, false);
        } catch (const std::exception&) {
        }
    }
    MutationWindow(const MutationWindow&) = delete;
    MutationWindow& operator=(const MutationWindow&) = delete;
    void close() {
        if (!closed_) _set_capability_mutation_in_progress(state_, item_id_, false);
        closed_ = true;
    }
    void closed_by_caller() { closed_ = true; }

private:
    StatePtr state_;
    std::string item_id_;
    bool closed_ = false;
};

}  // namespace

std::string enable_replica_capabilities(const StatePtr& state, const std::string& item_id,
                                        const std::string& service_url, const std::string& capabilities_initial,
                                        std::optional<bool> sync_enabled_initial,
                                        const std::vector<std::string>& additional_capabilities,
                                        const std::string& owner_token) {
    // 1. Only Extract and Sync are acted on, in that order.
    std::vector<std::string> requested;
    for (const char* name : {"Extract", "Sync"})
        if (std::find(additional_capabilities.begin(), additional_capabilities.end(), name) !=
            additional_capabilities.end())
            requested.emplace_back(name);
    if (requested.empty()) return "setfail";

    // 2-7. The state to put back is read immediately before the change. A change of another
    // attempt that was in place during the read, or came and went while it ran, makes the read
    // stale: putting it back would keep that change for good, so the read is made again.
    std::vector<std::string> missing;
    std::set<std::string> current;
    std::string target;
    for (int read = 1;; ++read) {
        bool held_before_read = false;
        std::uint64_t added_before_read = 0;
        {
            std::lock_guard lock(_capability_lock(*state));
            const auto& ledger = state->reset_capabilities_dict;
            if (ledger.is_object())
                if (auto it = ledger.find(item_id); it != ledger.end() && truthy(*it)) held_before_read = true;
            if (auto it = state->_capability_records_added.find(item_id); it != state->_capability_records_added.end())
                added_before_read = it->second;
        }

        json snapshot;
        try {
            snapshot = _service_definition(state, service_url);
        } catch (const std::exception& e) {
            root().warning(fmt::format(
                "Capability mutation was skipped for {} because an immediate pre-change snapshot could not be read: {}",
                sanitize_for_log(service_url), describe(e)));
            return "snapshot failed";
        }

        // 3. Original values.
        const std::string original_capabilities =
            snapshot.contains("capabilities") ? text_of(snapshot["capabilities"]) : capabilities_initial;
        const json original_sync = snapshot.contains("syncEnabled") ? json(truthy(snapshot["syncEnabled"]))
                                   : sync_enabled_initial           ? json(*sync_enabled_initial)
                                                                    : json(nullptr);

        // 4. What is missing.
        current = _capability_tokens(original_capabilities);
        missing.clear();
        for (const auto& name : requested)
            if (!current.count(name)) missing.push_back(name);
        if (missing.empty()) return "already available";

        // 5. Target: the existing names in their order, then the missing ones.
        std::vector<std::string> target_names = pieces(original_capabilities);
        target_names.insert(target_names.end(), missing.begin(), missing.end());
        target = join(target_names);

        // 6. The record, complete before anything is sent.
        const double now = monotonic_now();
        json record = json::object();
        record["service_url"] = service_url;
        record["original_capabilities"] = original_capabilities;
        record["original_sync_enabled"] = original_sync;
        record["requested_capabilities"] = missing;
        record["target_capabilities"] = target;
        record["applied_capabilities"] = nullptr;
        record["applied_sync_enabled"] = nullptr;
        record["registered_at"] = wall_now();
        record["lease_until"] = now + CAPABILITY_MUTATION_LEASE_SECONDS;
        record["restore_due"] = false;
        record["restore_in_progress"] = false;
        record["mutation_in_progress"] = true;
        record["outcome_unknown"] = false;
        record["uncertain_until"] = 0.0;
        record["ambiguous_original_seen_at"] = nullptr;
        record["conflict"] = false;
        record["owner_token"] = owner_token.empty() ? json(nullptr) : json(owner_token);

        // 7. Closed check, existing-record check, staleness check and insertion in one holding of
        // the lock.
        {
            std::lock_guard lock(_capability_lock(*state));
            if (state->_capability_mutations_closed.load()) return "mutations closed";
            auto& ledger = state->reset_capabilities_dict;
            if (!ledger.is_object()) throw std::runtime_error("the capability ledger is not a table");
            if (auto it = ledger.find(item_id); it != ledger.end() && truthy(*it))
                throw std::runtime_error("capability reset record already exists for " + item_id +
                                         "; refusing a second mutation until it is restored");
            auto& added = state->_capability_records_added[item_id];
            const bool stale = held_before_read || added != added_before_read;
            if (!stale) {
                ledger[item_id] = std::move(record);
                ++added;
                break;
            }
        }
        if (read == kSnapshotReads) {
            root().warning(fmt::format(
                "Capability mutation was skipped for {} because another change to the service was made or undone "
                "while each of {} pre-change snapshots was read",
                sanitize_for_log(service_url), kSnapshotReads));
            return "snapshot failed";
        }
    }

    // 8. The update. The request window closes on every way out of this step.
    MutationWindow window(state, item_id);
    json answer;
    try {
        answer = _capability_update(state, service_url, target);
    } catch (const std::exception& e) {
        // The portal may still apply the change: the record becomes due and uncertain in the same
        // holding of the lock that ends the request window, so no sweep can see it in between as
        // a settled record and remove it while the change is still on its way.
        {
            std::lock_guard lock(_capability_lock(*state));
            auto& ledger = state->reset_capabilities_dict;
            if (auto it = ledger.find(item_id); it != ledger.end() && it->is_object()) {
                (*it)["restore_due"] = true;
                (*it)["outcome_unknown"] = true;
                (*it)["uncertain_until"] = monotonic_now() + CAPABILITY_AMBIGUITY_SETTLE_SECONDS;
                (*it)["ambiguous_original_seen_at"] = nullptr;
                (*it)["mutation_in_progress"] = false;
                (*it)["lease_until"] = monotonic_now() + CAPABILITY_MUTATION_LEASE_SECONDS;
            }
        }
        window.closed_by_caller();
        root().warning("capability update request failed for " + sanitize_for_log(service_url) + ": " + describe(e));
        return "req exception";
    }
    window.close();

    // 9. Only a plain success counts.
    if (!is_success(answer)) {
        _touch_capability_record(state, item_id, true);
        return sanitize_for_log(json_dumps(answer));
    }

    // 10-11. Read back until the service shows exactly the expected names.
    auto expected = current;
    expected.insert(missing.begin(), missing.end());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        _touch_capability_record(state, item_id);
        try {
            const json definition = _service_definition(state, service_url);
            if (_capability_tokens(member(definition, "capabilities")) == expected) {
                _touch_capability_record(state, item_id, std::nullopt, &definition);
                return "changed";
            }
        } catch (const std::exception& e) {
            root().warning(fmt::format("capability verification attempt {} failed for {}: {}", attempt,
                                       sanitize_for_log(service_url), describe(e)));
        }
        if (attempt < 3) sleep_for(attempt);
    }

    // 12. Never confirmed.
    _touch_capability_record(state, item_id, true);
    root().warning("updateDefinition returned success but " + pyfmt::py_list(missing) + " were not confirmed for " +
                   sanitize_for_log(service_url));
    return "verification failed";
}

namespace detail {

std::string enable_sync_extract(const StatePtr& state, const std::string& service_url,
                                const std::string& capabilities_initial) {
    const auto tokens = _capability_tokens(capabilities_initial);
    if (tokens.count("Extract") || tokens.count("Sync")) return "setfail";
    auto names = pieces(capabilities_initial);
    names.emplace_back("Extract");
    json answer;
    try {
        answer = _capability_update(state, service_url, join(names));
    } catch (const std::exception& e) {
        root().warning("enable_sync_extract: req exception for " + sanitize_for_log(service_url) + ": " + describe(e));
        return "req exception";
    }
    if (!is_success(answer)) return sanitize_for_log(json_dumps(answer));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            if (_capability_tokens(member(_service_definition(state, service_url), "capabilities")).count("Extract"))
                return "changed";
        } catch (const std::exception& e) {
            root().warning(fmt::format("enable_sync_extract: verification attempt {} failed for {}: {}", attempt,
                                       sanitize_for_log(service_url), describe(e)));
        }
        if (attempt < 3) sleep_for(attempt);
    }
    return "verification failed";
}

}  // namespace detail

}  // namespace vellumir::export_
