// Putting one service back exactly as the ledger recorded it, without ever overwriting a change
// an administrator made meanwhile.

#include <fmt/format.h>

#include "companions/net/http_failure.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"

namespace vellumir::export_ {

using namespace detail;
using logging::root;

namespace {

// One restore of one item: the claim on the live record and the working copy it decides on.
class Restore {
public:
    // Keeps a reference to the ledger, which must outlive this object. Nothing is claimed until
    // claim() is called.
    Restore(StatePtr state, json& ledger, std::string item_id)
        : state_(std::move(state)), ledger_(ledger), item_id_(std::move(item_id)) {}
    // A claim is never left behind, whatever ends the restore.
    ~Restore() {
        // An exception leaving a destructor would end the process, so it is swallowed here. After
        // a release, a conflict or a removal the call does nothing.
        try {
            release_claim();
        } catch (const std::exception&) {
        }
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

    // Steps 1-2: answers a result when the restore ends before the service is read.
    std::optional<std::optional<std::string>> claim(const std::string& service_url, const std::string& owner_token) {
        // The lock covers both the tests and the setting of the flag, so two threads cannot both
        // claim one record. In the result, an empty outer optional means go on; a filled one ends
        // the restore, and its inner value may itself be empty when there is nothing for this
        // caller to restore.
        std::lock_guard lock(_capability_lock(*state_));
        if (!ledger_.is_object() || ledger_.empty()) return std::optional<std::string>();
        auto it = ledger_.find(item_id_);
        if (it == ledger_.end()) return std::optional<std::string>();
        if (it->is_object()) {
            // A record made by another attempt at the item is that attempt's to restore.
            if (!owner_token.empty() && member(*it, "owner_token") != json(owner_token))
                return std::optional<std::string>();
            // An update under way is refused first, since restoring in the middle of it could be
            // undone when the update lands.
            if (truthy(member(*it, "mutation_in_progress"))) return std::optional<std::string>("mutation in progress");
            if (truthy(member(*it, "restore_in_progress"))) return std::optional<std::string>("reset in progress");
            (*it)["restore_in_progress"] = true;
            // Later decisions use this copy, so the lock need not be held during the portal
            // requests.
            work_ = *it;
            claimed_ = true;
        } else {
            // An entry that is not an object holds just the original capabilities and names no
            // owner, so a caller that gives an owner token leaves it alone. It cannot carry a
            // claim flag either; the null sync value makes any live sync state acceptable.
            if (!owner_token.empty()) return std::optional<std::string>();
            legacy_ = true;
            work_ = json{{"service_url", service_url},
                         {"original_capabilities", text_of(*it)},
                         {"original_sync_enabled", nullptr},
                         {"applied_capabilities", nullptr},
                         {"applied_sync_enabled", nullptr}};
        }
        return std::nullopt;
    }

    const json& work() const { return work_; }
    bool legacy() const { return legacy_; }

    void release_claim() {
        // Clearing the member before the write makes a second call harmless, including the one
        // from the destructor.
        if (!claimed_) return;
        claimed_ = false;
        update_live([](json& live) { live["restore_in_progress"] = false; });
    }

    // A conflict marks the record and gives the claim up in one step.
    void mark_conflict() {
        // The record stays in the ledger. Periodic sweeps skip it because of the conflict flag,
        // while a forced sweep tries it again, as claim() does not test that flag.
        claimed_ = false;
        update_live([](json& live) {
            live["conflict"] = true;
            live["restore_in_progress"] = false;
            live["restore_due"] = true;
        });
    }

    void pop_verified() {
        // The claim flag disappears with the entry, so there is nothing left to release. Call this
        // only once the live service has been seen to match the original.
        claimed_ = false;
        std::lock_guard lock(_capability_lock(*state_));
        if (ledger_.is_object()) ledger_.erase(item_id_);
    }

    // Writes to the live record, if it is still a record.
    template <class F>
    void update_live(F&& change) {
        // The entry is looked up again each time, because it may have been removed or replaced
        // while a request was running. A missing or legacy entry is left untouched.
        std::lock_guard lock(_capability_lock(*state_));
        if (auto it = ledger_.find(item_id_); it != ledger_.end() && it->is_object()) change(*it);
    }

private:
    StatePtr state_;
    json& ledger_;
    std::string item_id_;
    // Taken at claim time; later writes through update_live do not show up here.
    json work_;
    // True only while this object is responsible for the restore_in_progress flag on the live
    // record.
    bool claimed_ = false;
    bool legacy_ = false;
};

// A null recorded value means the sync state is unknown and matches either way.
bool sync_matches(const json& recorded, bool current) { return recorded.is_null() || truthy(recorded) == current; }

}  // namespace

// Claims the record, reads the live service, and then either drops the record, marks a conflict,
// or sends the original and reads it back. The record is erased only after a read shows the
// original state; other outcomes keep it for a later sweep. Exceptions from the requests become
// "req exception". An empty result means nothing was restored for this caller: no entry, another
// owner, or a legacy entry whose service has neither Sync nor Extract.
std::optional<std::string> inline_sync_extract_reset(const StatePtr& state, nlohmann::json& reset_capabilities_dict,
                                                     const std::string& item_id, const std::string& service_url,
                                                     const std::string& owner_token) {
    Restore restore(state, reset_capabilities_dict, item_id);
    if (auto early = restore.claim(service_url, owner_token)) return *early;

    // 3. What the record says.
    const json& work = restore.work();
    const std::string original_text = text_of(member(work, "original_capabilities"));
    const auto original_tokens = _capability_tokens(original_text);
    const json original_sync = member(work, "original_sync_enabled");
    const json applied = member(work, "applied_capabilities");
    const std::string recorded_url = text_of(member(work, "service_url"));
    // The address in the record wins over the caller's, so the restore goes to the service that
    // the record describes.
    const std::string reset_url = recorded_url.empty() ? service_url : recorded_url;

    try {
        // 5. The live state.
        const json definition = _service_definition(state, reset_url);
        const std::string current_text = text_of(member(definition, "capabilities"));
        const auto current_tokens = _capability_tokens(current_text);
        const bool current_sync = truthy(member(definition, "syncEnabled"));

        // 7. Already original: nothing to send, but an unknown outcome is confirmed first.
        if (current_tokens == original_tokens && sync_matches(original_sync, current_sync)) {
            if (!restore.legacy() && truthy(member(work, "outcome_unknown"))) {
                const double now = monotonic_now();
                // A missing or non-numeric deadline falls back to now, so the comparison is false
                // and there is no wait.
                if (now < number_or(member(work, "uncertain_until"), now)) {
                    restore.release_claim();
                    return "reset pending";
                }
                const json seen = member(work, "ambiguous_original_seen_at");
                if (seen.is_null()) {
                    // The first sighting is stored in the live record, so that a later call can
                    // measure from it. The original must be seen again at least
                    // CAPABILITY_AMBIGUITY_CONFIRM_SECONDS later before the record is dropped.
                    restore.update_live([&](json& live) { live["ambiguous_original_seen_at"] = now; });
                    restore.release_claim();
                    return "reset pending";
                }
                if (now - number_or(seen, now) < CAPABILITY_AMBIGUITY_CONFIRM_SECONDS) {
                    restore.release_claim();
                    return "reset pending";
                }
            }
            restore.pop_verified();
            return "reset success";
        }

        // 8. Neither the original nor this run's state: an administrator changed the service.
        if (!restore.legacy()) {
            std::set<std::string> applied_tokens;
            bool applied_sync_ok = true;
            // Without a recorded applied state, the requested target stands in for it and the sync
            // flag is not compared.
            if (applied.is_null()) {
                applied_tokens = _capability_tokens(member(work, "target_capabilities"));
            } else {
                applied_tokens = _capability_tokens(applied);
                applied_sync_ok = sync_matches(member(work, "applied_sync_enabled"), current_sync);
            }
            // With original "Query" and applied "Query,Sync", a live "Query,Sync" goes on to the
            // restore, but "Query,Sync,Editing" is a conflict and nothing is sent.
            if (current_tokens != applied_tokens || !applied_sync_ok) {
                restore.mark_conflict();
                const std::string applied_text =
                    truthy(applied) ? text_of(applied) : text_of(member(work, "target_capabilities"));
                root().error(sanitize_for_log(fmt::format(
                    "Capability reset for {} was not applied because the service changed after this run's temporary "
                    "update. Original={}, applied={}, current={}. Preserving the current administrator-controlled "
                    "state.",
                    item_id, original_text, applied_text, current_text)));
                return "reset conflict";
            }
        } else if (!current_tokens.count("Sync") && !current_tokens.count("Extract")) {
            // 9. A legacy record is restored only while the service carries what it was for.
            return std::nullopt;
        }

        // 10-11. Send the original text back and confirm it.
        const json answer = _capability_update(state, reset_url, original_text);
        if (!is_success(answer)) {
            restore.release_claim();
            return "req failed";
        }
        // Acceptance alone is not proof, so the definition is read up to three times, with a pause
        // of 1 and then 2 seconds between reads. A read that throws uses up one try and does not
        // end the restore.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            try {
                const json after = _service_definition(state, reset_url);
                if (_capability_tokens(member(after, "capabilities")) == original_tokens &&
                    sync_matches(original_sync, truthy(member(after, "syncEnabled")))) {
                    restore.pop_verified();
                    return "reset success";
                }
            } catch (const std::exception& e) {
                root().warning(
                    fmt::format("Capability reset verification {} failed for {}: {}", attempt, item_id, describe(e)));
            }
            if (attempt < 3) sleep_for(attempt);
        }
        // The record is kept, since the original state was not seen.
        restore.release_claim();
        root().error(fmt::format(
            "Portal accepted the capability reset for {} but exact restoration was not verified; the periodic/final "
            "sweeper will retry.",
            item_id));
        return "verification failed";
    } catch (const std::exception& e) {
        // 12.
        restore.release_claim();
        log_http_failure(component_logger(), "inline_reset:exception:" + item_id,
                         {.method = "GET/POST", .url = reset_url, .exception = &e});
        return "req exception";
    }
}

}  // namespace vellumir::export_
