// The end-of-run diagnostics in the run log: the registry's invariants and the reconciliation
// of every discovered item.

#include "retry/retry.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

namespace vellumir::retry {

namespace {

using IdSet = RegistryQueries::IdSet;

using logging::root;

// "['a', 'b', 'c']": the three smallest ids.
std::string sample(const IdSet& ids) {
    std::string out = "[";
    int n = 0;
    // The first id gets only an opening quote, later ones a comma before it: four ids a, b, c, d
    // give ['a', 'b', 'c'], and an empty set gives [].
    for (auto it = ids.begin(); it != ids.end() && n < 3; ++it, ++n) out += (n ? ", '" : "'") + *it + "'";
    return out + "]";
}

}  // namespace

// Collects every broken invariant before logging, so one failure does not hide the next. It only
// reads the registry, does nothing when there is none, and turns a standard exception into a
// warning so that a diagnostic cannot stop the end of the run.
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
        // With 98 processed and an item_count of 100 this reports 98 != 100. A surplus is reported
        // as well as a shortfall.
        if (processed != item_count)
            failures.push_back("pipeline_processed_count=" + std::to_string(processed) + " != item_count=" +
                               std::to_string(item_count) + " (items lost or duplicated)");
        if (!pending.empty())
            failures.push_back("PENDING_count=" + std::to_string(pending.size()) +
                               " (items stuck in PENDING; sample=" + sample(pending) + ")");
        if (!in_progress.empty())
            failures.push_back("IN_PROGRESS_count=" + std::to_string(in_progress.size()) +
                               " (items stuck in IN_PROGRESS; sample=" + sample(in_progress) + ")");

        // The five buckets are read in turn and never joined into one more set: at the end of a
        // large run the success bucket and the registered ids are each nearly every id, and a
        // union of the buckets was a third, at the run's peak. Sorted lists of the registry's own
        // ids: a quarter of the memory of sets.
        const SortedIds success_ids = registry->success_list();
        const SortedIds failed_ids = registry->failed_list();
        const SortedIds skipped_ids = registry->skipped_list();
        // Built from the sets already read above, so the overlap check sees the same pending and
        // in-progress ids as the two checks before it.
        const SortedIds pending_ids = pending, in_progress_ids = in_progress;
        // Holds pointers, not copies, so the five lists must outlive this array. SUCCESS comes
        // first because in_a_bucket stops at the first match and most ids of a large run are found
        // there.
        const std::pair<const char*, const SortedIds*> buckets[] = {{"SUCCESS", &success_ids},
                                                                    {"FAILED", &failed_ids},
                                                                    {"SKIPPED", &skipped_ids},
                                                                    {"PENDING", &pending_ids},
                                                                    {"IN_PROGRESS", &in_progress_ids}};
        for (std::size_t i = 0; i < std::size(buckets); ++i) {
            // Starting at i + 1 compares each pair once and no bucket with itself: five buckets
            // give ten comparisons.
            for (std::size_t j = i + 1; j < std::size(buckets); ++j) {
                IdSet both;
                // set_intersection needs both ranges sorted in the same order, which is why the
                // buckets are SortedIds.
                std::set_intersection(buckets[i].second->begin(), buckets[i].second->end(), buckets[j].second->begin(),
                                      buckets[j].second->end(), std::inserter(both, both.end()));
                if (!both.empty())
                    failures.push_back(std::to_string(both.size()) + " id(s) in both " + buckets[i].first + " and " +
                                       buckets[j].first + " (double-counted; sample=" + sample(both) + ")");
            }
        }
        const auto in_a_bucket = [&](const std::string& id) {
            return std::any_of(std::begin(buckets), std::end(buckets),
                               [&](const auto& bucket) { return bucket.second->contains(id); });
        };
        const SortedIds registered = registry->all_list();
        // Registered ids that no bucket holds. They arrive in ascending order, so the hint at the
        // end makes each insertion cheap.
        IdSet loose;
        for (const auto& id : registered)
            if (!in_a_bucket(id)) loose.insert(loose.end(), id);
        if (!loose.empty())
            failures.push_back(std::to_string(loose.size()) + " registered id(s) in no status bucket (sample=" +
                               sample(loose) + ")");
        // The opposite direction: ids a bucket holds but the registry's full list does not. The
        // buckets are walked one after another, so the ids are not in overall order and no hint is
        // given; the set also keeps an id found in two buckets from counting twice.
        IdSet stray;
        for (const auto& bucket : buckets)
            for (const auto& id : *bucket.second)
                if (!registered.contains(id)) stray.insert(id);
        if (!stray.empty())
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

// A negative item_count is treated as 0 before the comparison.
void _validate_registry_invariants_module(const BackupState& state) {
    _validate_registry_invariants(state.item_registry.get(), std::max(0, state.item_count.load()));
}

namespace {

// The figures of the first reconciliation line, read from the registry's records in one pass:
// a run of many items is walked once rather than once per figure. The rules are the registry's
// own (its counts and skip categories), and the processed ids are kept for the item check.
struct Tally {
    // success and degraded exclude each other. processed leaves out items skipped outside the
    // pipeline, yet their ids are still kept: 7 successes, 1 degraded, 1 final failure and 3
    // skips, 2 of them outside, give processed = 10 but 12 processed ids.
    std::size_t processed = 0, success = 0, degraded = 0, failed = 0, skipped = 0;
    // Counted from flags whatever the status, so these overlap the figures above and must not be
    // added to them.
    std::size_t timed_out = 0, conn_failure = 0;
    std::map<SkipCategory, std::size_t> skips;
    SortedIds processed_ids;  // the records' own ids, sorted: a quarter of a hash set's memory
};

Tally tally(const ItemRegistry* reg) {
    Tally t;
    // Without a registry every figure stays zero and no id counts as processed, so each listed
    // item is later reported as unaccounted.
    if (!reg) return t;
    const auto records = reg->records();
    std::vector<RecordText> processed_ids;
    processed_ids.reserve(records.size());
    for (const auto& rec : records) {
        const ItemStatus status = rec->status();
        // A FAILED record that is not final counts neither as failed nor as processed, and its id
        // will show up among the unaccounted.
        const bool final_failure = status == ItemStatus::FAILED && rec->is_final();
        if (rec->timed_out_during_export.load()) ++t.timed_out;
        if (rec->conn_failure_warning.load()) ++t.conn_failure;
        if (status == ItemStatus::SUCCESS) ++(rec->is_degraded() ? t.degraded : t.success);
        if (final_failure) ++t.failed;
        if (status == ItemStatus::SKIPPED) {
            ++t.skipped;
            // A skip without a category still counts in skipped, so the category figures can add
            // up to less than that total.
            if (const auto category = rec->skip_category()) ++t.skips[*category];
        }
        if (status == ItemStatus::SUCCESS || status == ItemStatus::SKIPPED || final_failure) {
            // The pipeline's own count: never more than the run's total.
            if (status != ItemStatus::SKIPPED || !skipped_outside_pipeline(rec->skip_category())) ++t.processed;
            // Outside the condition above on purpose of the item check: an item skipped outside
            // the pipeline is accounted for even though it does not raise processed.
            processed_ids.push_back(rec->item_id());
        }
    }
    t.processed_ids = SortedIds(std::move(processed_ids));
    return t;
}

}  // namespace

// Takes the figures from the registry, the queue sizes from the state, and then looks for listed
// items whose id the tally did not keep. It changes nothing in the queues or the registry; its
// result is the log and one trace per unaccounted id.
void _log_reconciliation(BackupState& state) {
    const Tally t = tally(state.item_registry.get());
    auto skips = [&](SkipCategory c) {
        // find rather than operator[]: the tally is const, and a category nobody was skipped for
        // simply reads as 0.
        const auto it = t.skips.find(c);
        return it == t.skips.end() ? std::size_t{0} : it->second;
    };
    const std::pair<const char*, std::size_t> figures[] = {
        {"total", static_cast<std::size_t>(std::max(0, state.item_count.load()))},
        {"processed", t.processed},
        {"success", t.success},
        {"degraded", t.degraded},
        {"failed", t.failed},
        {"skipped", t.skipped},
        {"reference", skips(SkipCategory::REFERENCED_SERVICE)},
        {"sd", skips(SkipCategory::SD_FILE)},
        {"non_exportable", skips(SkipCategory::NON_EXPORTABLE)},
        {"empty_svc", skips(SkipCategory::EMPTY_SERVICE)},
        {"ba_configs", skips(SkipCategory::BA_CONFIG)},
        {"timed_out", t.timed_out},
        {"too_many_tiles", skips(SkipCategory::TOO_MANY_TILES)},
        {"conn_failure", t.conn_failure},
        {"type_excluded", skips(SkipCategory::EXCLUDED_TYPE)},
        {"no_file", skips(SkipCategory::NO_FILE)},
        {"empty_forms", skips(SkipCategory::EMPTY_FORM)},
        {"offline_relics", skips(SkipCategory::OFFLINE_RELIC)},
    };
    std::size_t queues[5] = {};
    {
        // All five sizes are read under one lock, so they describe the same moment; the logging
        // happens after its release.
        std::lock_guard lock(state.threadLock);
        queues[0] = state.right_back_through.size();
        queues[1] = state.last_try.size();
        queues[2] = state.send_to_item_export.size();
        queues[3] = state.send_to_replica.size();
        queues[4] = state.retry_items.size();
    }
    // The unaccounted items with their ids copied side by side, so that sorting them compares
    // neighbouring bytes instead of reaching into every item; among equal ids the first item
    // in the list comes first and is the one traced.
    struct Unaccounted {
        // Offsets rather than pointers or views, because the shared string may reallocate while it
        // grows.
        std::size_t offset, length, index;
    };
    std::vector<Unaccounted> unaccounted;
    std::string ids;
    for (std::size_t i = 0; i < state.items.size(); ++i) {
        const std::string& id = state.items[i].id;
        if (t.processed_ids.contains(id)) continue;
        // Must come before the append, since the current size is where this id will start: "ab"
        // then "cde" give offsets 0 and 2 in "abcde".
        unaccounted.push_back({ids.size(), id.size(), i});
        ids += id;
    }
    // Makes its views on demand, and is used only once ids has stopped growing.
    auto id_of = [&ids](const Unaccounted& u) { return std::string_view(ids).substr(u.offset, u.length); };
    std::sort(unaccounted.begin(), unaccounted.end(), [&](const Unaccounted& a, const Unaccounted& b) {
        const auto x = id_of(a), y = id_of(b);
        return x != y ? x < y : a.index < b.index;
    });
    // unique drops only neighbours, so it relies on the sort above. For items b, a, b the sorted
    // indexes are 1, 0, 2, and 1 and 0 remain: the count logged below is of distinct ids.
    unaccounted.erase(std::unique(unaccounted.begin(), unaccounted.end(),
                                  [&](const Unaccounted& a, const Unaccounted& b) { return id_of(a) == id_of(b); }),
                      unaccounted.end());

    std::string line = "RECONCILIATION: ";
    // Array order is output order, as in "total=100, processed=98"; reordering the figures changes
    // the log line.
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
    // Runs in ascending id order. The stored index leads back to the full item, so state.items
    // must not be reordered between the scan and this loop.
    for (const auto& u : unaccounted)
        harvest::_trace(logger(), state.items[u.index], "UNACCOUNTED", "not in processed_items after all passes");
}

}  // namespace vellumir::retry
