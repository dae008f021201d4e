// Whether an export holds as many records as the live service: the verdict is a warning flag on
// the item's success (a mismatch, or contents not verified), never a failure.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/verification/verification.hpp"

#include "companions/run/token_routing.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumir::harvest {
namespace {

using nlohmann::json;

// Compares the row count of a finished export with the live service's feature count and records
// the outcome on the item. _check_export_count_parity drives it: it takes a live count, repeats it
// after a pause when the numbers differ too much, and for a shortfall over several layers reads
// the admin documents to see whether layers share a storage table, whose rows a plain sum counts
// more than once. It then clears stale flags, marks the contents not verified with a reason, or
// stores the mismatching numbers in the shared state under threadLock before it sets the warning.
// Some early exits leave the item as it was.
constexpr std::string_view kLiveUnreadable = "the live service could not be read to compare record counts";
constexpr std::string_view kRecountUnreadable =
    "the live service could not be re-read to confirm an initial record-count difference";
constexpr std::string_view kStorageUnreadable =
    "the service exposes multiple layers and their shared storage could not be read to compare record counts";

// Flags both directions: a material shortfall, or more than one and a half times the live rows.
// For 100 live rows, 150 in the backup pass and 151 are flagged.
bool would_flag(std::int64_t src, std::int64_t rows) {
    return _count_shortfall_is_material(src, rows) || static_cast<double>(rows) > static_cast<double>(src) * 1.5;
}

using detail::replace_all;

// {0: 12, 1: 3}, a layer that was not counted as None.
std::string render_counts(const LayerCounts& counts) {
    std::string out = "{";
    for (std::size_t i = 0; i < counts.size(); ++i) {
        out += (i ? ", " : "") + std::to_string(counts[i].first) + ": " +
               (counts[i].second ? std::to_string(*counts[i].second) : std::string(pyfmt::kNone));
    }
    return out + "}";
}

// Takes back verdicts of an earlier check once the counts agree. The mismatch flag goes in either
// case, the not-verified state only when no token was withheld for the item. A missing registry is
// thrown into the function's own catch, so a failure here ends as a debug log entry and never
// reaches the export.
void clear_stale_verdicts(BackupState& st, const std::string& item_id) {
    try {
        if (!st.item_registry) throw std::runtime_error("the run has no item registry");
        bool withheld;
        {
            // The answer is copied out under the lock, which is released again before the registry
            // is used.
            std::lock_guard lock(st.threadLock);
            withheld = st.token_withheld_items.contains(item_id);
        }
        if (auto rec = st.item_registry->get(item_id)) {
            rec->export_count_mismatch = false;
            // Counts that agree do not make up for what a server without a token would not give.
            if (withheld) return;
            // Nor for a token's note of its own, which stays and keeps the item not verified.
            rec->clear_not_verified();
        }
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "Could not clear stale verification flags");
    }
}

// The storage table behind one layer, from its admin document; nothing when the portal refuses
// or names none (`refused` set when the refusal is one a token could change). A failed request is
// tried once more after a token renewal, unless it was such a refusal on a server the run sends
// no token to: no renewal would change it.
std::optional<std::string> backing_table(const std::shared_ptr<BackupState>& state, const std::string& admin_base,
                                         std::int64_t lid, bool& refused) {
    const auto url = fmt::format("{}/{}", admin_base, lid);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Reset for each attempt, because the early exit in the catch must judge this attempt's
        // refusal alone, while `refused` gathers refusals over attempts and, through the caller,
        // over layers.
        bool asked = false;
        try {
            // The token is read from the state inside the loop, so the second attempt uses
            // whatever the renewal left there.
            const auto answer = detail::get_json(
                *state, url + "?f=json" + detail::token_param(*state, url, state->global_token.get()), 10, 30, asked);
            refused = refused || asked;
            // An answer that arrived but carries an error is final: only a thrown failure leads to
            // the second attempt.
            if (!answer.is_object() || (answer.contains("error") && detail::truthy(answer["error"]))) return std::nullopt;
            const auto info = answer.find("adminLayerInfo");
            if (info == answer.end() || !info->is_object() || !info->contains("tableName")) return std::nullopt;
            return detail::text_of((*info)["tableName"]);
        } catch (const std::exception&) {
            refused = refused || asked;
            if (asked && token_withheld(*state, url)) return std::nullopt;
            if (attempt == 1) {
                _refresh_token_for_verify_retry(state, "admin layer read");
                sleep_for(VERIFY_RETRY_DELAY_S);
            }
        }
    }
    return std::nullopt;
}

// The not-verified verdict: when the service's server asked for a token (`refused`) and the run
// sent it none, that is why; any other failure is the service's own.
void not_verified(const std::shared_ptr<BackupState>& state, const std::string& item_id, const std::string& service_url,
                  std::string_view reason, bool refused) {
    // A refusal alone is not enough: without a withheld reason for this address the general reason
    // is stored.
    if (const auto withheld = refused ? token_withheld_reason(*state, service_url) : std::nullopt)
        _note_token_withheld(state, item_id, *withheld, service_url);
    else
        _set_not_verified(state, item_id, std::string(reason));
}

}  // namespace

// The tolerance is a share of the live total, capped by abs_ceiling and then raised to at least
// abs_floor, so the floor wins if the two conflict. With a floor of 5, a pct of 0.01 and a ceiling
// of 500, 10000 live rows tolerate 100 missing and 101 are material; 100000 live rows would give
// 1000 and are capped at 500.
bool _count_shortfall_is_material(std::int64_t src_total, std::int64_t fgdb_rows, std::int64_t abs_floor, double pct,
                                  std::int64_t abs_ceiling) {
    const auto missing = src_total - fgdb_rows;
    // A surplus is never a shortfall; callers test for too many rows on their own.
    if (missing <= 0) return false;
    double tolerance = static_cast<double>(src_total) * pct;
    if (static_cast<double>(abs_ceiling) < tolerance) tolerance = static_cast<double>(abs_ceiling);
    const double threshold = tolerance > static_cast<double>(abs_floor) ? tolerance : static_cast<double>(abs_floor);
    return static_cast<double>(missing) > threshold;
}

// True as soon as the item's filter or one layer's filter selects less than everything, in which
// case fewer rows than the service holds are expected.
bool _export_is_intentional_subset(const std::optional<std::string>& where_clause, const json& layer_queries) {
    // Compared as text after trimming: an empty clause and "1=1" mean the whole layer, any other
    // wording counts as a filter, even "1 = 1".
    const auto whole = [](const std::string& where) { return detail::trim(where.empty() ? "1=1" : where) == "1=1"; };
    if (!whole(where_clause.value_or(""))) return true;
    if (!layer_queries.is_object() && !layer_queries.is_array()) return false;
    // Iterating a JSON object yields its values, so a map keyed by layer and a plain list are read
    // alike.
    for (const auto& query : layer_queries) {
        if (!query.is_object()) continue;
        const auto where = query.contains("where") && detail::truthy(query["where"]) ? detail::text_of(query["where"]) : "";
        if (!whole(where)) return true;
    }
    return false;
}

// Groups the layers by storage table and counts each table once, with the largest count among its
// layers. Layers of 100 and 40 rows on one table and one of 30 on another give (130, 2, 3):
// expected rows, tables, layers. One uncounted layer or unreadable table name voids the whole
// result, since a partial sum would look like a smaller service. `refused` is not written on every
// path, so the caller must initialise it.
std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> _expected_rows_by_backing_table(
    const std::shared_ptr<BackupState>& state, const std::string& service_url, const LayerCounts& per_layer,
    bool* refused) {
    bool asked = false;
    if (per_layer.empty()) return std::nullopt;
    // The admin document has the same path below a different root: /rest/services/X becomes
    // /rest/admin/services/X.
    const auto admin_base = replace_all(service_url, "/rest/services/", "/rest/admin/services/");
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> by_table;
    for (const auto& [lid, count] : per_layer) {
        if (!count) return std::nullopt;
        const auto table = backing_table(state, admin_base, lid, asked);
        // Written before the exit below, so that the caller learns of a refusal even when no
        // result comes back.
        if (refused) *refused = asked;
        if (!table || table->empty()) return std::nullopt;
        auto it = std::find_if(by_table.begin(), by_table.end(), [&](const auto& t) { return t.first == *table; });
        if (it == by_table.end()) it = by_table.insert(by_table.end(), {*table, {}});
        it->second.push_back(*count);
    }
    std::int64_t expected = 0;
    for (const auto& [table, counts] : by_table) expected += *std::max_element(counts.begin(), counts.end());
    return std::make_tuple(expected, static_cast<std::int64_t>(by_table.size()), static_cast<std::int64_t>(per_layer.size()));
}

// Recognises the reasons by their exact text, so the three constants are identifiers as well as
// messages: a reason stored with an older wording no longer matches after a change.
bool _is_count_parity_reason(std::string_view reason) {
    return reason == kLiveUnreadable || reason == kRecountUnreadable || reason == kStorageUnreadable;
}

// The warning is set first, so a failure to store the reason costs the explanation and not the
// flag.
void _set_not_verified(const std::shared_ptr<BackupState>& state, const std::string& item_id, const std::string& reason) {
    set_warning(*state, item_id, "export_not_verified");
    try {
        if (state->item_registry)
            if (auto rec = state->item_registry->get(item_id)) rec->set_not_verified_reason(reason);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "Could not store not-verified reason for " + item_id);
    }
}

// Needs a positive row count from an unfiltered export; otherwise, or when the item was exported
// with exceptions, it returns without touching earlier verdicts. Everything it finds out ends as a
// flag, a log entry or a cleared flag, and nothing is returned to the caller.
void _check_export_count_parity(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                const std::string& item_id, const std::string& service_url,
                                std::optional<std::int64_t> fgdb_rows, bool filtered,
                                const std::optional<std::vector<std::int64_t>>& layer_ids) {
    if (!fgdb_rows || *fgdb_rows <= 0 || filtered) return;
    const auto rows = *fgdb_rows;
    auto& st = *state;
    try {
        if (st.item_registry)
            if (auto rec = st.item_registry->get(item_id); rec && rec->exported_with_exceptions) return;
    } catch (const std::exception&) {
        // An unreadable item state does not stop the check, which goes on as if there were no
        // exceptions.
        logging::root().log_exception(logging::DEBUG, "Could not read item state for parity check");
    }
    const auto& title = item.title;

    auto live = _service_feature_count_with_retry(state, service_url, layer_ids);
    if (!live.total || !live.all_ok || *live.total <= 0) {
        logging::root().info(fmt::format(
            "{}: export count parity check skipped - live feature total could not be reliably established, or was zero "
            "(src_total={}, all_layer_counts_ok={}).",
            title, live.total ? std::to_string(*live.total) : std::string(pyfmt::kNone), pyfmt::py_bool(live.all_ok)));
        // A total of 0 with all layers readable is a valid answer that proves nothing about the
        // export, so it gets no flag; only an unreadable service makes the item not verified.
        if (!(live.total && live.all_ok)) not_verified(state, item_id, service_url, kLiveUnreadable, live.token_refused);
        return;
    }
    std::int64_t total = *live.total;

    if (would_flag(total, rows)) {
        // Only a difference that would be flagged costs the pause and the second count.
        sleep_for(PARITY_RECOUNT_DELAY_S);
        auto recount = _service_feature_count_with_retry(state, service_url, layer_ids);
        if (!recount.total || !recount.all_ok) {
            logging::root().info(title + ": count-mismatch recount could not re-establish the live total; flagging as "
                                         "not-verified instead of a mismatch.");
            not_verified(state, item_id, service_url, kRecountUnreadable, recount.token_refused);
            return;
        }
        // The first count was positive, so a zero now contradicts it and neither number can be
        // used for a verdict.
        if (*recount.total <= 0) {
            logging::root().info(title + ": recount returned a live total of 0 with all layers readable; ambiguous, not "
                                         "flagging.");
            return;
        }
        if (would_flag(*recount.total, rows))
            logging::root().info(fmt::format("{}: count mismatch persisted on recount ({} then {} vs backup {}).", title,
                                             total, *recount.total, rows));
        else
            logging::root().info(fmt::format(
                "{}: count difference did not persist on recount ({} then {} vs backup {}); not flagging.", title, total,
                *recount.total, rows));
        // The recount replaces both the total and the per-layer counts, so the storage check and
        // the final message work from one reading. If the difference is gone, the steps below find
        // nothing to report and clear the stale flags.
        total = *recount.total;
        live = std::move(recount);
    }

    std::string detail_note;
    // Shared tables can only make the live sum too high, so they may explain a shortfall but not a
    // surplus.
    if (live.per_layer.size() > 1 && _count_shortfall_is_material(total, rows)) {
        bool refused = false;
        const auto backing = _expected_rows_by_backing_table(state, service_url, live.per_layer, &refused);
        if (!backing) {
            logging::root().info(fmt::format(
                "{}: {} layers report {} combined rows vs {} in the backup, but the layers' backing storage could not be "
                "read to de-duplicate the totals; reporting as not confirmed.",
                title, live.per_layer.size(), total, rows));
            not_verified(state, item_id, service_url, kStorageUnreadable, refused);
            return;
        }
        const auto [expected, tables, layers] = *backing;
        // With a table for each layer no row was summed twice, and the plain sum stands.
        if (tables < layers) {
            // Three layers of 100 rows on one table sum to 300; a backup of 100 rows looks 200
            // short but matches the expectation of 100.
            if (!_count_shortfall_is_material(expected, rows)) {
                logging::root().info(fmt::format(
                    "{}: {} layers share {} storage tables; distinct-table expectation {} vs backup {} - verified, not "
                    "flagging (per-layer sum was {}).",
                    title, layers, tables, expected, rows, total));
                clear_stale_verdicts(st, item_id);
                return;
            }
            detail_note = fmt::format(
                " ({} layers over {} storage tables; distinct-table expectation used, per-layer sum was {}.)", layers,
                tables, total);
            // Still short after de-duplication: the verdict, the message and the stored numbers
            // now use the lower expectation.
            total = expected;
        }
    }

    // Same limits as would_flag, but against a total that the recount or the storage check may
    // have replaced; an empty kind means the counts agree.
    std::string kind;
    if (_count_shortfall_is_material(total, rows))
        kind = "incomplete";
    else if (static_cast<double>(rows) > static_cast<double>(total) * 1.5)
        kind = "duplicated";
    if (kind.empty()) {
        clear_stale_verdicts(st, item_id);
        return;
    }

    const std::string layers_note =
        live.per_layer.empty() ? "" : " Per-layer live counts: " + render_counts(live.per_layer) + ".";
    // The delta is live minus backup, so it is negative for a duplicated export: 100 live and 160
    // saved rows give -60.
    logger().warning(fmt::format("{} ({}): backup has {} rows but the service reports {} (delta {}). Export may be {}.{}{}",
                                 title, item_id, rows, total, total - rows, kind, detail_note, layers_note));
    {
        std::lock_guard lock(st.threadLock);
        // Live total first, backup rows second; the total is the de-duplicated one where tables
        // are shared.
        st.count_mismatch_detail[item_id] = {total, rows};
        if (!live.per_layer.empty()) {
            auto& layers = st.count_mismatch_layers[item_id];
            // Layer ids from an earlier check of the same item would otherwise stay beside the new
            // ones.
            layers.clear();
            for (const auto& [lid, count] : live.per_layer) layers[lid] = count;
        }
    }
    set_warning(st, item.id, "export_count_mismatch");
}

}  // namespace vellumir::harvest
