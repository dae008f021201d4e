// The deep scan: every owner's items paged one owner at a time, owners that failed tried again
// in loop-back passes and reported when they keep failing, then the supplements (the
// organization-wide sweep or the per-category supplement, and the cap report), and the raw
// records turned into items.

#include "discovery/scan_detail.hpp"

#include "companions/run/categories.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/item/item_id.hpp"
#include "companions/runtime/allocator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

namespace vellumir::discovery::detail {

namespace {

// These passes come on top of the first scan, so an owner is scanned at most four times. Waits
// fall between passes only: two waits of 30 seconds, 60 seconds in total.
constexpr int kLoopBackPasses = 3;
constexpr double kLoopBackWait = 30;
// Goes with kSweepWaits, which needs one entry fewer than there are attempts: five attempts leave
// four waits, together 220 seconds. Raising this number means adding a wait, or the index in
// sweep() would run past the array.
constexpr int kSweepAttempts = 5;
constexpr double kSweepWaits[] = {10, 30, 60, 120};
// Serves both as the limit passed to the sweep and as the count from which run() treats the sweep
// as truncated, so the two cannot drift apart.
constexpr std::size_t kSweepCap = 10000;

// Used twice: scanned_record drops what is neither here nor in kStatusKeys, and _safe_wrap copies
// exactly these keys into the item. A field that items should carry has to be added here, and the
// array size with it.
constexpr std::array<const char*, 16> kCommonKeys{"tags",        "id",       "title", "type",      "name",
                                                   "owner",       "typeKeywords", "description", "modified", "url",
                                                   "size",        "thumbnail", "protected", "created", "access",
                                                   "categories"};

// The content status under either name, the other fields the supplements read beyond these.
constexpr std::array<const char*, 2> kStatusKeys{"content_status", "contentStatus"};

// A value in the reports' printed form: 'text', ['a', 'b'], None.
std::string printed(const RawRecord& value) { return pyfmt::py_repr_value(nlohmann::json(value)); }

std::vector<std::string> names_of(const std::vector<Owner>& owners) {
    std::vector<std::string> names;
    for (const auto& o : owners) names.push_back(o.username);
    return names;
}

void info_and_print(const StatePtr& state, const std::string& text) {
    module_logger().info(sanitize_for_log(text));
    print_console(state, text);
}

// The id of a record or search result as text; "" when absent, null or empty.
template <class J>
std::string id_text(const J& mapping) {
    // An id that is not text is written out as JSON, so the number 42 becomes "42" and can serve
    // as a key of the index.
    const auto it = mapping.find("id");
    if (it == mapping.end() || it->is_null()) return {};
    return it->is_string() ? it->template get<std::string>() : it->dump();
}

// Present and not empty, in either JSON flavour, without copying the value.
template <class J>
bool is_truthy(const J& v) {
    // Follows Python's idea of truth: null, false, 0, 0.0, an empty text and an empty list or
    // object all count as empty, while the text "0" does not.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.template get<bool>();
    if (v.is_number_integer()) return v.template get<long long>() != 0;
    if (v.is_number_unsigned()) return v.template get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.template get<double>() != 0.0;
    return !v.empty();
}

template <class J>
bool has_truthy(const J& mapping, const char* key) {
    const auto it = mapping.find(key);
    return it != mapping.end() && is_truthy(*it);
}

// Turns a missing key into null, so that a record built from these values has the key either way.
template <class J>
RawRecord value_or_none(const J& mapping, const char* key) {
    const auto it = mapping.find(key);
    return it == mapping.end() ? RawRecord() : RawRecord(*it);
}

// A search result's fields as a new record, packed as the scans keep theirs.
template <class J>
ItemJson supplement_record(const J& source, RawRecord categories) {
    // Missing fields become null, except that tags and typeKeywords become empty lists and the
    // status an empty text. The categories come from the caller because the sources differ: the
    // sweep passes those on the result, the category search passes the category it asked for.
    RawRecord r = RawRecord::object();
    r["id"] = value_or_none(source, "id");
    for (const char* key : {"title", "type", "name"}) r[key] = value_or_none(source, key);
    r["tags"] = has_truthy(source, "tags") ? value_or_none(source, "tags") : RawRecord::array();
    r["owner"] = value_or_none(source, "owner");
    r["typeKeywords"] = has_truthy(source, "typeKeywords") ? value_or_none(source, "typeKeywords") : RawRecord::array();
    for (const char* key : {"description", "modified", "url", "size", "thumbnail", "protected", "created", "access"})
        r[key] = value_or_none(source, key);
    r["categories"] = std::move(categories);
    // Either name is accepted and the value is stored as contentStatus. When both are filled,
    // content_status wins.
    if (has_truthy(source, "content_status"))
        r["contentStatus"] = value_or_none(source, "content_status");
    else if (has_truthy(source, "contentStatus"))
        r["contentStatus"] = value_or_none(source, "contentStatus");
    else
        r["contentStatus"] = "";
    return ItemJson(nlohmann::json(r));
}

bool categories_empty(const ItemJson& record) { return !has_truthy(record, "categories"); }

struct CategoryCounts {
    std::size_t total = 0;
    std::size_t with = 0;
};
// Entries that are not objects count in the total but not in `with`, so the logged number of empty
// categories, total minus `with`, includes them.
CategoryCounts count_categories(const std::vector<ItemJson>& records) {
    CategoryCounts c{records.size(), 0};
    for (const auto& r : records)
        if (r.is_object() && !categories_empty(r)) ++c.with;
    return c;
}

// Completes and extends the caller's list of records in place. It holds references to that list
// and to the configuration, so both must outlive it. The counters add up over the object's life,
// and supplement_deep_scan makes a new object for each scan. Records are appended and never
// removed, which keeps the positions in index_ valid.
class Supplements {
public:
    Supplements(const StatePtr& state, const BackupConfig& config, std::vector<ItemJson>& records)
        : state_(state), config_(config), records_(records), with_categories_(!config.categories.empty()) {}

    void run(std::size_t per_owner_count);

private:
    logging::Logger& log() { return module_logger(); }
    void diagnostics_before();
    std::vector<ItemJson> sweep(const std::string& query);
    void build_index();
    void merge_sweep(std::vector<ItemJson> results);
    void per_category();
    void merge_members(const std::string& canonical, Items members);
    void cap_report(std::size_t per_owner_count);
    // Receives the owners as finished text: either the joined names of incomplete owners or "all
    // owners" when the whole category search failed.
    void warn_incomplete_category(const std::string& canonical, const std::string& owners) {
        const std::string text = fmt::format(
            "Discovery may be incomplete for category {}: the per-owner search for {} hit the 10,000-result limit, "
            "timed out, or failed, so some of those items may not be backed up. Re-run; if it persists, contact us for "
            "support.",
            pyfmt::py_repr(canonical), owners);
        log().warning(sanitize_for_log(text));
        add_discovery_warning(state_, text);
    }

    StatePtr state_;
    const BackupConfig& config_;
    std::vector<ItemJson>& records_;
    bool with_categories_;
    std::unordered_map<std::string, std::size_t> index_;  // item id -> position in records_
    // Read again by cap_report, where additions decide whether a truncated sweep is worth a
    // warning.
    std::size_t sweep_added_ = 0;
    std::size_t sweep_backfilled_ = 0;
    std::size_t category_added_ = 0;
    std::size_t category_backfilled_ = 0;
};

// The order matters. The index is built before anything is merged, because both merges look ids up
// in it. The category step comes after the sweep's merge, since it derives its owners from the
// records present by then. The cap report comes last because it needs the number of items the
// sweep added.
void Supplements::run(std::size_t per_owner_count) {
    if (with_categories_) diagnostics_before();

    // B. The sweep's query, scoped to the signed-in organization.
    const std::string org_id = state_->org_id;
    // Without an owner filter the sweep leaves out accounts whose names begin with "esri_", so
    // that only the organization's other owners are asked for.
    std::string clause = _owner_search_clause(config_);
    if (clause.empty()) clause = "!owner:esri_*";
    std::optional<std::string> query;
    // Without an organization id there is no query and the sweep is left out with a warning. The
    // steps below still run, with an empty result list.
    if (!org_id.empty()) {
        query = clause + " AND orgid:" + org_id;
    } else {
        log().error(
            "Broad supplement skipped: state.org_id is empty; refusing to issue an unscoped REST search that would "
            "return cross-org items.  Investigate why org_id is unavailable.");
        add_discovery_warning(state_, "The supplemental catch-all sweep was skipped because the org ID was not available "
                                      "from the portal during discovery. Primary per-owner discovery completed normally.");
    }
    std::vector<ItemJson> results;
    if (query && with_categories_)
        log().info(
            "[DEEP_SCAN] Skipping broad supplement search; category filter is set and per-category supplement below will "
            "cover items in those categories.");
    else if (query)
        results = sweep(*query);
    // Taken before the results are moved away. It counts what the portal returned, ids already
    // known included, because that is the number the limit applies to.
    const std::size_t sweep_count = results.size();

    // D. Completions and additions through the id index.
    build_index();
    merge_sweep(std::move(results));

    // E. Category members the ordinary search returns without their categories.
    if (with_categories_) per_category();

    // F. What a truncated sweep may have cost.
    if (sweep_count >= kSweepCap) cap_report(per_owner_count);
}

void Supplements::diagnostics_before() {
    const auto c = count_categories(records_);
    log().info(fmt::format("[DEEP_SCAN DIAG] post-per-user, pre-supplement: total={}, with_categories={}, "
                           "empty_categories={}",
                           c.total, c.with, c.total - c.with));
    // The sample reads fields by key, so it is written only when the first record exists and is an
    // object.
    if (!records_.empty() && records_.front().is_object()) {
        const auto& first = records_.front();
        log().info(sanitize_for_log(fmt::format(
            "[DEEP_SCAN DIAG] sample item from per-user REST: id={}, has_categories_key={}, categories={}",
            printed(value_or_none(first, "id")), pyfmt::py_bool(first.contains("categories")),
            printed(value_or_none(first, "categories")))));
    }
}

// Answers the results of the first attempt that succeeds. Failing every attempt and cancelling
// during a wait both give an empty list, so the merge has nothing to do and no cap report follows.
// Only a configuration error leaves this function as an exception from the search.
std::vector<ItemJson> Supplements::sweep(const std::string& query) {
    for (int n = 1; n <= kSweepAttempts; ++n) {
        try {
            return _supplemental_content_search_via_rest(state_, query, static_cast<int>(kSweepCap));
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            if (n < kSweepAttempts) {
                // Attempt 1 is followed by 10 seconds and attempt 4 by 120. The test above keeps
                // the fifth attempt from reading past the end of the array.
                const double wait = kSweepWaits[n - 1];
                warn_and_print(state_, fmt::format("Supplemental content search failed (attempt {}/{}), retrying in {}s: {}",
                                                   n, kSweepAttempts, seconds_text(wait), _sanitize_error(e)));
                // A cancelled wait only ends the sweep; the pipeline's own test stops the run.
                if (_cancellable_sleep(wait, state_, 5)) return {};
                continue;
            }
            log().warning(fmt::format(
                "Supplemental content search failed after {} attempts. Some items may not appear in the backup.",
                kSweepAttempts));
            print_console(state_, "Warning: supplemental item search failed. Some items may be missing from the backup.");
            // Added once, after the last attempt, so that the gap is recorded among the discovery
            // warnings and not just in the log.
            add_discovery_warning(
                state_, fmt::format("Discovery incomplete: the supplemental org-wide sweep failed after {} attempts; items "
                                    "only it would have caught are not in the backup. Re-run; usually transient. If it "
                                    "persists, contact us for support.",
                                    kSweepAttempts));
        }
    }
    return {};
}

// Records without an id, or that are not objects, are left out of the index but keep their place
// in the list, so each stored position is the real one.
void Supplements::build_index() {
    index_.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!records_[i].is_object()) continue;
        const std::string id = id_text(records_[i]);
        if (!id.empty()) index_[id] = i;  // the last copy of an id takes the completions
    }
}

// A result with an unknown id becomes a new record. For a known id the existing record stays the
// authority: only empty categories and an empty status are filled in, and its other fields are
// left alone.
void Supplements::merge_sweep(std::vector<ItemJson> results) {
    for (auto& result : results) {
        if (!result.is_object()) continue;
        const std::string id = id_text(result);
        if (id.empty()) continue;
        const auto hit = index_.find(id);
        if (hit == index_.end()) {
            // A result without categories gets an empty list instead of null.
            RawRecord categories = has_truthy(result, "categories") ? RawRecord(result["categories"]) : RawRecord::array();
            records_.push_back(supplement_record(result, std::move(categories)));
            ++sweep_added_;
            continue;
        }
        // The reference is good for the rest of this pass, because the branch that appends to
        // records_, and could move its elements, has already continued.
        ItemJson& record = records_[hit->second];
        // Categories are taken over whole or not at all. A record with ["A"] keeps it even if the
        // sweep's copy says ["A", "B"]; one with an empty list receives both.
        if (has_truthy(result, "categories") && categories_empty(record)) {
            record.edit()["categories"] = result["categories"];
            ++sweep_backfilled_;
        }
        // Both names are tested, because a scanned record may carry either one. The value is
        // written as contentStatus, a name _safe_wrap also reads.
        if (!has_truthy(record, "contentStatus") && !has_truthy(record, "content_status")) {
            if (has_truthy(result, "content_status"))
                record.edit()["contentStatus"] = result["content_status"];
            else if (has_truthy(result, "contentStatus"))
                record.edit()["contentStatus"] = result["contentStatus"];
        }
    }
    if (sweep_backfilled_ > 0)
        log().info(fmt::format("Supplement backfilled categories for {} item(s) that the per-user REST scan returned with "
                               "empty categories.",
                               sweep_backfilled_));
    if (with_categories_) {
        const auto c = count_categories(records_);
        log().info(fmt::format("[DEEP_SCAN DIAG] post-supplement: total={}, with_categories={}, empty_categories={}, "
                               "supplement_added={}, supplement_backfilled_categories={}",
                               c.total, c.with, c.total - c.with, sweep_added_, sweep_backfilled_));
    }
}

// Asks the portal for the members of each configured category, since the records may lack
// categories they really have. The owners passed on for splitting a capped search are those seen
// in the records so far, not the full user list.
void Supplements::per_category() {
    // The set removes repeated owners and gives them in a fixed order, so the same records lead to
    // the same sequence of searches.
    std::set<std::string> distinct;
    for (const auto& r : records_) {
        if (!r.is_object()) continue;
        const auto it = r.find("owner");
        if (it != r.end() && it->is_string() && !it->get<std::string>().empty()) distinct.insert(it->get<std::string>());
    }
    const std::vector<std::string> owners(distinct.begin(), distinct.end());  // ascending by character code

    print_console(state_, fmt::format("Resolving items for {} category filter(s)...", config_.categories.size()));
    for (const auto& entry : config_.categories) {
        const std::string canonical = normalize_category_input(entry);
        print_console(state_, fmt::format("  Searching category {}...", canonical));
        // Each category stands alone: a failure is logged, printed and added to the warnings, and
        // the loop goes on with the next one. A configuration error ends the whole step.
        try {
            auto found = _search_category_items(state_, canonical, owners);
            print_console(state_, fmt::format("  ... {} item(s) returned for {}", found.items.size(), canonical));
            // A warning does not discard anything; the members that were found are merged right
            // after it.
            if (!found.incomplete_owners.empty()) warn_incomplete_category(canonical, join(found.incomplete_owners, ", "));
            merge_members(canonical, std::move(found.items));
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            const std::string error = _sanitize_error(e);
            log().warning(sanitize_for_log(fmt::format(
                "Per-category supplement search for {} failed: {}. Items in this category may be missing if their "
                "categories were not populated by the per-user or supplement scans.",
                pyfmt::py_repr(canonical), error)));
            print_console(state_, fmt::format("  ... search for {} FAILED: {}", canonical, error));
            // The gap must reach the report, not only the log.
            warn_incomplete_category(canonical, "all owners");
        }
    }
    info_and_print(state_, fmt::format("Category resolution complete: {} item(s) had categories backfilled, {} new "
                                       "item(s) added across {} target category/ies.",
                                       category_backfilled_, category_added_, config_.categories.size()));
    const auto c = count_categories(records_);
    log().info(fmt::format("[DEEP_SCAN DIAG] post-per-category: total={}, with_categories={}, empty_categories={}", c.total,
                           c.with, c.total - c.with));
    // Logs at most three records that have categories, as a quick check that filling them in
    // worked.
    int samples = 0;
    for (const auto& r : records_) {
        if (samples == 3) break;
        if (!r.is_object() || categories_empty(r)) continue;
        ++samples;
        log().info(sanitize_for_log(fmt::format("[DEEP_SCAN DIAG] sample categorized item: id={}, categories={}",
                                                printed(value_or_none(r, "id")), printed(r["categories"]))));
    }
}

// A member already in the records gains the category if it lacks it; an unknown one is added as a
// new record. Members without an id are passed over.
void Supplements::merge_members(const std::string& canonical, Items members) {
    for (auto& member : members) {
        const nlohmann::json& source = member.raw;
        if (!source.is_object()) continue;
        const std::string id = id_text(source);
        if (id.empty()) continue;
        if (const auto hit = index_.find(id); hit != index_.end()) {
            ItemJson& record = records_[hit->second];
            // Starts from an empty list when the record's categories are absent or not a list. For
            // category X, null becomes ["X"] and ["A"] becomes ["A", "X"]. A list that already
            // holds exactly that text stays as it is and is not counted.
            RawRecord categories = RawRecord::array();
            if (const auto it = record.find("categories"); it != record.end() && it->is_array()) categories = RawRecord(*it);
            if (std::find(categories.begin(), categories.end(), RawRecord(canonical)) == categories.end()) {
                categories.push_back(canonical);
                record.edit()["categories"] = nlohmann::json(categories);
                ++category_backfilled_;
            }
            continue;
        }
        // The search result may come without its categories, so the new record is given the one
        // that was searched for.
        records_.push_back(supplement_record(source, RawRecord::array({canonical})));
        // Indexed at once, so that when a later category returns the same item, that category is
        // appended to this record and no second record is made.
        index_[id] = records_.size() - 1;
        ++category_added_;
    }
}

// Called only when the sweep reached its limit. The branches are tried in this order: the
// per-owner scan gave nothing, the sweep added nothing and no owner failed, some owners failed,
// and last the sweep added items although no owner failed. The second leaves only a debug line;
// the others add a warning.
void Supplements::cap_report(std::size_t per_owner_count) {
    std::vector<std::string> failed;
    {
        auto lock = state_->lock();
        // Copied under the lock, which the inner block releases before any warning is added.
        failed = state_->deep_scan_failed_owners;
    }
    // Has to come first: with no records from the owners, the whole backup rests on the truncated
    // sweep, whatever the other numbers say.
    if (per_owner_count == 0) {
        add_discovery_warning(
            state_,
            "Discovery incomplete: the per-user scan returned no items and the fallback search hit Esri's 10,000-result "
            "limit; items beyond it were not backed up. Likely a portal/auth problem with /portals/self/users. Resolve it "
            "and re-run, or contact us for support.");
    } else if (sweep_added_ == 0 && failed.empty()) {
        // The sweep showed no item that the scan by owner had missed, so its limit is not reported
        // as a loss.
        log().debug(
            "Supplement search hit the 10K cap, but added no items beyond the per-user scan and no per-user scans failed.  "
            "Cap is a no-op; no warning emitted.");
    } else if (!failed.empty()) {
        // Names at most five owners. With seven failed, the text gives the number 7, five names
        // and "..."; with five or fewer it gives every name and no dots.
        std::vector<std::string> first(failed.begin(), failed.begin() + static_cast<long>(std::min<std::size_t>(5, failed.size())));
        add_discovery_warning(
            state_, fmt::format("Discovery incomplete: the per-user scan failed for {} user(s) ({}{}) and the fallback "
                                "search hit Esri's 10,000-result limit, so some of their items may not have been backed "
                                "up. Re-run; if the same users keep failing, check those accounts or contact us for "
                                "support.",
                                failed.size(), join(first, ", "), failed.size() > 5 ? "..." : ""));
    } else {
        // Reached when no owner failed and the sweep still added items, which points to accounts
        // outside the scan by owner.
        add_discovery_warning(state_, "Discovery incomplete: items shared org-wide by external or deactivated accounts "
                                      "exceeded Esri's 10,000-result query limit; some were not captured. Your org's own "
                                      "items are unaffected.");
    }
}

}  // namespace

// Cuts a portal record down to the fields that are read later, to save memory while a whole
// organization is held. A value that is not an object passes through unchanged, and _safe_wrap
// later logs and drops it.
ItemJson scanned_record(const RawRecord& result) {
    if (!result.is_object()) return ItemJson(nlohmann::json(result));
    const auto read = [](const std::string& key) {
        const auto is = [&](const char* k) { return key == k; };
        return std::any_of(kCommonKeys.begin(), kCommonKeys.end(), is) || std::any_of(kStatusKeys.begin(), kStatusKeys.end(), is);
    };
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : result.items())
        if (read(key)) kept[key] = nlohmann::json(value);
    return ItemJson(kept);
}

// Changes `records` in place. `per_owner_count` must be the number of records before this call,
// because cap_report uses it to tell whether the scan by owner found anything.
void supplement_deep_scan(const StatePtr& state, const BackupConfig& config, std::vector<ItemJson>& records,
                          std::size_t per_owner_count) {
    Supplements(state, config, records).run(per_owner_count);
}

// Makes an item from one record, or answers nullopt for a record that is not an object or cannot
// be wrapped. One bad record therefore costs one item and not the whole scan.
std::optional<PortalItem> _safe_wrap(const StatePtr& /*state: the item carries no reference to it*/,
                                     const ItemJson& record) {
    if (!record.is_object()) {
        // Indexed by the JSON library's type number, so the order must follow its enumeration:
        // null, object, array, string, boolean, the two integer kinds, float. Binary and whatever
        // follows lie past the end and are shown as "bytes".
        static constexpr const char* kTypeNames[] = {"NoneType", "dict", "list", "str", "bool", "int", "int", "float"};
        const auto t = static_cast<std::size_t>(record.type());
        module_logger().warning(
            fmt::format("_safe_wrap: expected dict, got {}; skipping.", t < std::size(kTypeNames) ? kTypeNames[t] : "bytes"));
        return std::nullopt;
    }
    const nlohmann::json raw = record.get();  // decoded once: the wrapping reads nearly all of it
    // Worked out before the try block, because the handler below needs it for its message.
    const std::string shown_id = raw.contains("id") ? id_text(raw) : "?";
    try {
        nlohmann::json wrapped = nlohmann::json::object();
        // Every common key is set, with null where the record lacks it, so item_from_portal
        // receives the same set of keys for each item.
        for (const char* key : kCommonKeys) {
            const auto it = raw.find(key);
            wrapped[key] = it == raw.end() ? nlohmann::json() : nlohmann::json(*it);
        }
        // The status is gathered under content_status here, while the supplements store it as
        // contentStatus. Both names are read, so records from the scan and from the supplements
        // end up alike.
        if (has_truthy(raw, "content_status"))
            wrapped["content_status"] = nlohmann::json(raw["content_status"]);
        else if (has_truthy(raw, "contentStatus"))
            wrapped["content_status"] = nlohmann::json(raw["contentStatus"]);
        else
            wrapped["content_status"] = "";
        // Null or otherwise empty categories become an empty list, so that later code can go
        // through them without a test.
        if (!is_truthy(wrapped["categories"])) wrapped["categories"] = nlohmann::json::array();
        return item_from_portal(std::move(wrapped));
    } catch (const std::exception&) {
        module_logger().log_exception(logging::DEBUG,
                                      sanitize_for_log(fmt::format("Skipping inaccessible item {} during wrapping", shown_id)));
        return std::nullopt;
    }
}

// Scans the owners in turn, gives the failed ones further passes, lets the supplements fill the
// gaps, and turns the records into items. The standard filters come last, so they apply to the
// items the supplements added as well. Owners that keep failing do not stop the scan; a
// cancellation does, by exception.
Items _deep_scan(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    const auto owners = _owners_for_filter_or_full_scan(state, config);
    _maybe_supplement_users_json(state, config);

    std::vector<ItemJson> records;
    std::vector<Owner> failed;
    for (const auto& owner : owners) {
        if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled during item discovery");
        info_and_print(state, "Retrieving items for owner " + owner.username);
        // A failed owner is only noted here. The retries wait until the other owners are done,
        // which gives the portal time to recover.
        if (!_scan_owner_items(state, owner, records)) failed.push_back(owner);
    }

    if (!failed.empty()) {
        const auto names = join(names_of(failed), ", ");
        print_console(state, fmt::format("\nRetrying {} user(s) that failed during discovery: {}", failed.size(), names));
        log.info(sanitize_for_log(fmt::format("Retrying {} failed users: {}", failed.size(), names)));
        std::vector<Owner> retry = std::move(failed);
        // Each pass takes only the owners that failed the one before. If A, B and C failed and the
        // first pass gets A, the second asks for B and C. The loop ends early once none is left.
        for (int pass = 1; pass <= kLoopBackPasses; ++pass) {
            std::vector<Owner> again;
            for (const auto& owner : retry) {
                print_console(state, fmt::format("Retrying {} (pass {}/{})...", owner.username, pass, kLoopBackPasses));
                if (!_scan_owner_items(state, owner, records)) again.push_back(owner);
            }
            retry = std::move(again);
            if (retry.empty()) break;
            // No budget check and no wait after the last pass, since nothing would follow them.
            if (pass < kLoopBackPasses) {
                _check_discovery_budget(state, "owner loop-back retry");
                if (_cancellable_sleep(kLoopBackWait, state, 5)) throw CancelledInterrupt("Cancelled during owner loop-back");
            }
        }
        if (!retry.empty()) {
            const auto still = names_of(retry);
            const auto names_text = join(still, ", ");
            const std::string rule(70, '=');
            print_console(state, join({"", rule, fmt::format("PARTIAL COVERAGE - per-user scan failed for {} user(s)", still.size()),
                                       rule, "The portal would not respond for these users after the full retry budget was "
                                             "exhausted:",
                                       "  " + names_text,
                                       "Their coverage may be incomplete. A fallback search will still try to capture "
                                       "their items; see the final report (Results.txt) for the confirmed per-user status.",
                                       rule, ""},
                                      "\n"));
            log.warning(sanitize_for_log("Users still failed after retry: " + names_text));
            add_discovery_warning(
                state, fmt::format("Discovery incomplete: the per-user scan failed for {} user(s), so their items may be "
                                   "incomplete (a fallback search may still catch some). Affected users: {}. Re-run; "
                                   "usually transient. If it persists, contact us for support.",
                                   still.size(), names_text));
            // The owners must be stored before supplement_deep_scan runs, because its cap report
            // reads this list. The lock is taken only now, after the warning has been added, and
            // is held for the insertion alone.
            auto lock = state->lock();
            state->deep_scan_failed_owners.insert(state->deep_scan_failed_owners.end(), still.begin(), still.end());
        }
    }

    // The count is passed by value and so stays that of the scan by owner, while the supplements
    // append to the same list.
    supplement_deep_scan(state, config, records, records.size());

    // The records all go together once every item is made: freed one by one as their items were
    // made, each item would take the hole of its record and keep the memory of all of them
    // resident; this way the items lie together and the records' memory comes free whole.
    Items items;
    // Room for one item per record. Records that cannot be wrapped leave some of it empty, but the
    // list never has to move while it fills.
    items.reserve(records.size());
    for (const auto& record : records)
        if (auto item = _safe_wrap(state, record)) items.push_back(std::move(*item));
    // Swapping with an empty vector gives up the storage itself, which clear() would keep. It has
    // to come before release_free_memory, which can return only memory that is already free.
    std::vector<ItemJson>().swap(records);
    release_free_memory();  // the records' and the search pages' memory
    return _apply_standard_filters(state, config, std::move(items));
}

}  // namespace vellumir::discovery::detail
