// The end-of-run diagnostics in the run log: the registry's invariants and the reconciliation
// of every discovered item.

#include "retry/retry.hpp"

#include "companions/run/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/trace.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumir::retry {

namespace {

using IdSet = RegistryQueries::IdSet;

logging::Logger& root() { return logging::root(); }

// "['a', 'b', 'c']": the three smallest ids.
std::string sample(const IdSet& ids) {
    std::string out = "[";
    int n = 0;
    for (auto it = ids.begin(); it != ids.end() && n < 3; ++it, ++n) out += (n ? ", '" : "'") + *it + "'";
    return out + "]";
}

IdSet minus(const IdSet& a, const IdSet& b) {
    IdSet out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

void _validate_registry_invariants(const RegistryQueries* registry, std::int64_t item_count) {
    if (!registry) return;
    try {
        const auto processed = static_cast<std::int64_t>(registry->pipeline_processed_count());
        const IdSet pending = registry->pending_ids();
        const IdSet in_progress = registry->in_progress_ids();
        const auto success = registry->success_count();
        const auto failed = registry->failed_count();
        const auto skipped = registry->skipped_count();

        std::vector<std::string> failures;
        if (processed != item_count)
            failures.push_back("pipeline_processed_count=" + std::to_string(processed) + " != item_count=" +
                               std::to_string(item_count) + " (items lost or duplicated)");
        if (!pending.empty())
            failures.push_back("PENDING_count=" + std::to_string(pending.size()) +
                               " (items stuck in PENDING; sample=" + sample(pending) + ")");
        if (!in_progress.empty())
            failures.push_back("IN_PROGRESS_count=" + std::to_string(in_progress.size()) +
                               " (items stuck in IN_PROGRESS; sample=" + sample(in_progress) + ")");

        const std::pair<const char*, IdSet> buckets[] = {{"SUCCESS", registry->success_ids()},
                                                         {"FAILED", registry->failed_ids()},
                                                         {"SKIPPED", registry->skipped_ids()},
                                                         {"PENDING", pending},
                                                         {"IN_PROGRESS", in_progress}};
        IdSet bucketed;
        for (std::size_t i = 0; i < std::size(buckets); ++i) {
            bucketed.insert(buckets[i].second.begin(), buckets[i].second.end());
            for (std::size_t j = i + 1; j < std::size(buckets); ++j) {
                IdSet both;
                std::set_intersection(buckets[i].second.begin(), buckets[i].second.end(), buckets[j].second.begin(),
                                      buckets[j].second.end(), std::inserter(both, both.end()));
                if (!both.empty())
                    failures.push_back(std::to_string(both.size()) + " id(s) in both " + buckets[i].first + " and " +
                                       buckets[j].first + " (double-counted; sample=" + sample(both) + ")");
            }
        }
        const IdSet registered = registry->all_ids();
        if (const auto loose = minus(registered, bucketed); !loose.empty())
            failures.push_back(std::to_string(loose.size()) + " registered id(s) in no status bucket (sample=" +
                               sample(loose) + ")");
        if (const auto stray = minus(bucketed, registered); !stray.empty())
            failures.push_back(std::to_string(stray.size()) + " id(s) in a status bucket but not registered (sample=" +
                               sample(stray) + ")");

        const std::string rule(60, '=');
        root().info(rule);
        root().info("REGISTRY INVARIANT CHECK");
        root().info(rule);
        if (failures.empty())
            root().info("[INVARIANTS OK] processed=" + std::to_string(processed) + ", success=" + std::to_string(success) +
                        ", failed=" + std::to_string(failed) + ", skipped=" + std::to_string(skipped));
        else
            for (const auto& f : failures) root().error("[INVARIANT FAIL] " + f);
        root().info(std::string(60, '-'));
    } catch (const std::exception& e) {
        root().warning("Registry invariant harness raised, ignored: " + harvest::_sanitize_error(e));
    }
}

void _validate_registry_invariants_module(const BackupState& state) {
    _validate_registry_invariants(state.item_registry.get(), std::max(0, state.item_count.load()));
}

void _log_reconciliation(BackupState& state) {
    const auto* reg = state.item_registry.get();
    auto count = [&](auto&& read) -> std::size_t { return reg ? read(*reg) : 0; };
    auto skips = [&](SkipCategory c) { return count([c](const ItemRegistry& r) { return r.skip_category_count(c); }); };
    auto flagged = [&](const char* flag) { return count([flag](const ItemRegistry& r) { return r.warning_ids(flag).size(); }); };
    const std::pair<const char*, std::size_t> figures[] = {
        {"total", static_cast<std::size_t>(std::max(0, state.item_count.load()))},
        {"processed", count([](const ItemRegistry& r) { return r.pipeline_processed_count(); })},
        {"success", count([](const ItemRegistry& r) { return r.fully_successful_count(); })},
        {"degraded", count([](const ItemRegistry& r) { return r.degraded_success_count(); })},
        {"failed", count([](const ItemRegistry& r) { return r.failed_count(); })},
        {"skipped", count([](const ItemRegistry& r) { return r.skipped_count(); })},
        {"reference", skips(SkipCategory::REFERENCED_SERVICE)},
        {"sd", skips(SkipCategory::SD_FILE)},
        {"non_exportable", skips(SkipCategory::NON_EXPORTABLE)},
        {"empty_svc", skips(SkipCategory::EMPTY_SERVICE)},
        {"ba_configs", skips(SkipCategory::BA_CONFIG)},
        {"timed_out", flagged("timed_out_during_export")},
        {"too_many_tiles", skips(SkipCategory::TOO_MANY_TILES)},
        {"conn_failure", flagged("conn_failure_warning")},
        {"type_excluded", skips(SkipCategory::EXCLUDED_TYPE)},
        {"no_file", skips(SkipCategory::NO_FILE)},
        {"empty_forms", skips(SkipCategory::EMPTY_FORM)},
        {"offline_relics", skips(SkipCategory::OFFLINE_RELIC)},
    };
    std::size_t queues[5] = {};
    std::vector<PortalItem> items;
    {
        std::lock_guard lock(state.threadLock);
        queues[0] = state.right_back_through.size();
        queues[1] = state.last_try.size();
        queues[2] = state.send_to_item_export.size();
        queues[3] = state.send_to_replica.size();
        queues[4] = state.retry_items.size();
    }
    const IdSet processed = reg ? reg->processed_ids() : IdSet{};
    // One pass over the items: each id points at its first item, so a run with many items left
    // unaccounted is not searched once per id.
    std::unordered_map<std::string_view, const PortalItem*> first_item;
    first_item.reserve(state.items.size());
    std::vector<std::string_view> unaccounted;
    for (const auto& item : state.items) {
        if (!first_item.emplace(item.id, &item).second) continue;
        if (!processed.contains(item.id)) unaccounted.push_back(item.id);
    }
    std::sort(unaccounted.begin(), unaccounted.end());

    std::string line = "RECONCILIATION: ";
    for (std::size_t i = 0; i < std::size(figures); ++i)
        line += (i ? ", " : "") + std::string(figures[i].first) + "=" + std::to_string(figures[i].second);
    root().info(line);
    root().info("RECONCILIATION queues: right_back_through=" + std::to_string(queues[0]) + ", last_try=" +
                std::to_string(queues[1]) + ", send_to_item_export=" + std::to_string(queues[2]) +
                ", send_to_replica=" + std::to_string(queues[3]) + ", retry_items=" + std::to_string(queues[4]));
    if (queues[1] > 0)
        root().warning("RECONCILIATION: last_try has " + std::to_string(queues[1]) +
                       " item(s) - this queue is deprecated and should always be empty. Items may not have been "
                       "retried properly.");
    if (unaccounted.empty()) {
        root().info("RECONCILIATION: All items accounted for in processed_items");
        return;
    }
    root().warning("RECONCILIATION: " + std::to_string(unaccounted.size()) + " item(s) NOT in processed_items");
    for (const auto id : unaccounted)
        harvest::_trace(logger(), *first_item.at(id), "UNACCOUNTED", "not in processed_items after all passes");
}

}  // namespace vellumir::retry
