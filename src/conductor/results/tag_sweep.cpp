// The end-of-run backup tag sweep: every success whose inline tag is missing, and every degraded
// success, gets exactly one backup tag on the portal, "_PARTIAL" for a degraded backup.

#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/timeout.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"
#include "discovery/portal_access.hpp"
#include "harvest/outcomes/outcomes.hpp"

namespace vellumir::conductor {

using logging::root;

namespace {

// The item as the portal holds it now, fetched with its own time limit (60 s, not the hour of a
// discovery call: one item's tags are not worth an hour's wait); a fetch that runs out of time
// is announced like any timed portal call, with a discovery warning for the report. A
// rate-limited fetch waits and tries again, and a cancellation during that wait ends the sweep.
// Nothing when the portal does not return the item or the fetch ran out of time.
std::optional<PortalItem> fetch_item(const StatePtr& state, const std::string& id) {
    const std::string description = "content.get for tag sweep (" + id + ")";
    const double limit = results_limits().tag_fetch_limit;
    using Answer = std::optional<std::optional<PortalItem>>;  // outer none: timed out
    const std::function<Answer()> attempt = [state, id, limit]() -> Answer {
        TimedCall call;
        call.folder = state->dirName;
        call.operation = "tag_sweep_fetch";
        call.item_id = id;
        call.on_thread_start = [state] { state->register_log_thread(); };
        auto result = run_with_timeout<std::optional<PortalItem>>(
            timeout(limit), call, [state, id](const CancelToken&) -> std::optional<PortalItem> {
                auto gis = state->gis.get();
                if (!gis) throw std::runtime_error("no portal connection");
                return gis->get_item(id);
            });
        if (result.timed_out()) return std::nullopt;
        return std::move(result.value);
    };
    Answer answer = discovery::_retry_on_rate_limit<Answer>(attempt, description, state);
    if (!answer) {
        discovery::detail::announce_timeout(state, description, limit);
        return std::nullopt;
    }
    return std::move(*answer);
}

}  // namespace

void _tag_backed_up_items(const StatePtr& state) {
    if (!state->tag_backup_items) return;
    const std::string full_tag = harvest::backup_tag_now();
    const std::string partial_tag = full_tag + "_PARTIAL";

    std::set<std::string> inline_tagged;
    {
        std::lock_guard lock(state->threadLock);
        inline_tagged = state->_inline_tagged_ids;
    }
    const auto registry = state->item_registry;
    const IdSet degraded = registry ? registry->degraded_success_ids() : IdSet{};

    // Pointers into the item list, which stays as discovery left it.
    std::vector<const PortalItem*> candidates;
    for (const auto& item : state->items) {
        if (!is_success(*state, item.id)) continue;
        if (inline_tagged.contains(item.id) && !degraded.contains(item.id)) continue;  // tagged inline as full
        candidates.push_back(&item);
    }
    if (candidates.empty()) return;
    _print(*state, "Finishing: Tagging " + std::to_string(candidates.size()) + " items (sweep)...");

    std::size_t tagged = 0, tagged_partial = 0, asked = 0;
    for (const auto* listed : candidates) {
        // Two requests an item: a stop does not wait for thousands of them.
        if (_check_cancelled(*state)) {
            root().info("Tag sweep stopped: the backup was stopped after " + std::to_string(asked) + " of " +
                        std::to_string(candidates.size()) + " items");
            break;
        }
        ++asked;
        const PortalItem& candidate = *listed;
        const std::string id = candidate.id;
        try {
            // The portal's current tags, so that tags edited since discovery survive.
            const auto item = fetch_item(state, id);
            if (!item) {
                root().debug("Tag sweep: could not resolve item " + id + "; skipping");
                continue;
            }
            const bool is_degraded = degraded.contains(id);
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("no portal connection");
            const auto tags = harvest::replace_backup_tags(item->tags, is_degraded ? partial_tag : full_tag);
            call_past_refusals([&] { return gis->update_item(item->owner, item->id, {{"tags", tags}}); },
                               [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
            ++tagged;
            if (is_degraded) ++tagged_partial;
        } catch (const std::exception& e) {
            const std::string name = candidate.raw.contains("title") ? candidate.title.str() : id;
            root().debug("Failed to tag " + name + ": " + _sanitize_error(e.what()));
        }
    }
    std::string line = "  Tagged " + std::to_string(tagged) + " items";
    if (tagged_partial != 0) line += " (" + std::to_string(tagged_partial) + " with PARTIAL warning)";
    _print(*state, line);
    if (const auto failed = asked - tagged; failed != 0)
        root().warning("Tag sweep: " + std::to_string(failed) + " item(s) could not be tagged");
}

}  // namespace vellumir::conductor
