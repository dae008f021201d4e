// Searches by content category and by tag: the members of one category, recovered owner by
// owner when the single search reaches the portal's result limit; and the category-primary and
// tag-primary strategies, one server-side search per category or tag.

#include "discovery/scan_detail.hpp"

#include "companions/run/categories.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace vellumir::discovery::detail {

namespace {

constexpr const char* kDeepScanHint = "Re-run with the Deep scan option to capture all items.";

// One content search, reading the portal connection when it runs.
auto content_search(const StatePtr& state, std::string q, std::vector<std::string> categories, int max_items) {
    // Returns the search as a callable that owns copies of its arguments, so it does not depend on
    // the caller's strings. Because the connection is looked up inside the callable, a repeated
    // call uses whatever connection the state holds at that moment.
    return [state, q = std::move(q), categories = std::move(categories), max_items]() -> Items {
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("the run has no portal connection");
        return gis->content_search(q, categories, max_items);
    };
}

// A field that is not an array gives an empty list, and entries that are not strings are dropped.
// _search_by_categories_primary reads an empty list as a result that came without its categories.
std::vector<std::string> categories_of(const PortalItem& item) {
    std::vector<std::string> out;
    const auto& value = raw_field(item, "categories");
    if (value.is_array())
        for (const auto& c : value)
            if (c.is_string()) out.push_back(c.get<std::string>());
    return out;
}

// Used to leave out the per-category and per-tag count lines in incremental runs; the searches
// themselves do not depend on it.
bool incremental(const BackupConfig& config) { return config.incremental_days != 0; }

}  // namespace

// Returns the members found together with the owners whose share may be incomplete; "all owners"
// stands in when the single search cannot be split or gave no answer. An exception from that first
// search goes to the caller, while later ones cost only the owner concerned.
CategoryItems _search_category_items(const StatePtr& state, const std::string& cat_canonical,
                                     const std::vector<std::string>& owners, int cap) {
    auto& log = module_logger();
    const std::string quoted = pyfmt::py_repr(cat_canonical);
    auto single = _call_with_timeout(content_search(state, "", {cat_canonical}, cap),
                                     "per-category search for " + quoted, _API_TIMEOUT, state);
    if (!single) return {{}, {"all owners"}};
    // A result shorter than the cap is taken as complete. With a cap of 10,000, 9,999 items end
    // the work here, while 10,000 may hide more and lead to the search by owner.
    if (static_cast<long long>(single->size()) < cap) return {std::move(*single), {}};
    // With no owners to split by, the capped items are still worth returning, marked as
    // incomplete.
    if (owners.empty()) return {std::move(*single), {"all owners"}};

    log.info(sanitize_for_log(fmt::format("Category {} returned the {}-result search cap; subdividing by {} owner(s) to "
                                          "recover all its items.",
                                          quoted, pyfmt::py_thousands(static_cast<std::int64_t>(cap)), owners.size())));
    print_console(state, fmt::format("  ... {} exceeds the {}-item search limit; searching per owner to capture all of them...",
                                     cat_canonical, pyfmt::py_thousands(static_cast<std::int64_t>(cap))));

    // Maps an item id to its index in `table`. The table only grows, so a stored index stays
    // valid.
    std::unordered_map<std::string, std::size_t> position;
    Items table;
    // Items without an id are dropped, since they could not be told apart. A known id keeps its
    // first place in the table; `replace` decides whether the newer copy takes over that place.
    auto add = [&](PortalItem&& item, bool replace) {
        const auto id = _item_id_from_result(item);
        if (!id || id->empty()) return;
        auto [it, fresh] = position.emplace(*id, table.size());
        if (fresh)
            table.push_back(std::move(item));
        else if (replace)
            table[it->second] = std::move(item);
    };
    // Within the single search the last copy of an id wins, while the owner searches below only
    // add ids not yet known. If the single search gave A and B and an owner's search gives B and
    // C, the table holds A, the first B, and C.
    for (auto& item : *single) add(std::move(item), true);
    // Gives back the emptied list before the owner searches load more.
    single.reset();

    std::vector<std::string> incomplete;
    for (const auto& owner : owners) {
        const std::string slice_label = fmt::format("per-category search {} (owner {})", quoted, pyfmt::py_repr(owner));
        std::optional<Items> slice;
        try {
            slice = _call_with_timeout(content_search(state, owner_term(owner), {cat_canonical}, cap), slice_label,
                                       _API_TIMEOUT, state);
        } catch (const ConfigurationError&) {
            // A configuration error would meet each further owner as well, so it ends the whole
            // search instead of being noted against one owner.
            throw;
        } catch (const std::exception& e) {
            log.warning(sanitize_for_log(fmt::format("Owner-subdivided category search failed for {}/{}: {}; that owner's "
                                                     "items in this category may be incomplete.",
                                                     quoted, pyfmt::py_repr(owner), _sanitize_error(e))));
            incomplete.push_back(owner);
            continue;
        }
        if (!slice) {
            log.warning(sanitize_for_log(fmt::format("Owner-subdivided category search timed out for {}/{}; that owner's "
                                                     "items in this category may be incomplete.",
                                                     quoted, pyfmt::py_repr(owner))));
            incomplete.push_back(owner);
            continue;
        }
        // An owner's search can reach the cap too. Its items are kept, but the owner is reported
        // as incomplete.
        const bool capped = static_cast<long long>(slice->size()) >= cap;
        for (auto& item : *slice) add(std::move(item), false);
        if (capped) incomplete.push_back(owner);
    }
    return {std::move(table), std::move(incomplete)};
}

// Runs one search per category path found in the schema and joins the batches. Duplicates and
// stale results are removed within a batch before the standard filters see it. Entries the schema
// does not know get a message and no search of their own.
Items _search_by_categories_primary(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    Items result;
    print_console(state, "Searching for categorized items...");
    const auto schema = fetch_category_schema(*state);
    const auto resolved = resolve_categories(config.categories, schema);
    for (const auto& entry : resolved.unmatched) {
        const std::string msg = "[CATEGORY] '" + entry + "' not found in org schema; will be applied as a client-side filter only";
        print_console(state, msg);
        log.warning(sanitize_for_log(msg));
    }
    for (const auto& path : resolved.resolved) {
        Items found;
        try {
            found = _retry_query(state->gis.get(), content_search(state, "", {path}, kMaxItems), 6, state).value_or(Items{});
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            // A category that cannot be searched is handed to _fail_and_exit, not noted and passed
            // over as a failing owner is in _search_category_items.
            _fail_and_exit(state, "Category query failed after multiple attempts: " + _sanitize_error(e));
        }
        // Uses the count as the portal returned it. After the checks below the number could be
        // smaller and hide that the limit was reached.
        _warn_if_capped(state, "the search for category '" + path + "'", static_cast<std::int64_t>(found.size()), 10000,
                        std::string(kDeepScanHint));

        // The searched path and the categories on each result go through the same normalizing and
        // lowercasing, so differences in case do not cause a drop.
        const std::string key = lower(normalize_category_input(path));
        std::size_t blank = 0;
        Items kept;
        kept.reserve(found.size());
        for (auto& item : found) {
            const auto categories = categories_of(item);
            if (categories.empty()) {
                // The server-side category filter is trusted; the result just lacks the field.
                ++blank;
                // Writes the searched path into the record, so that code reading the item's
                // categories later finds the one it was returned for.
                item.raw.edit()["categories"] = nlohmann::json::array({path});
                kept.push_back(std::move(item));
                continue;
            }
            // One equal category is enough. The whole normalized text must match, so a longer path
            // that merely begins with the searched one does not count.
            const bool carries = std::any_of(categories.begin(), categories.end(), [&](const std::string& c) {
                return lower(normalize_category_input(c)) == key;
            });
            if (carries) {
                kept.push_back(std::move(item));
                continue;
            }
            log.info(sanitize_for_log(fmt::format(
                "[CATEGORY] Dropping search result {}: its categories {} do not include '{}' (likely a stale index entry).",
                pyfmt::py_repr(item.title.empty() ? "?" : item.title), pyfmt::py_list(categories), path)));
        }
        if (blank > 0)
            log.info(sanitize_for_log(fmt::format("[CATEGORY] {} result(s) for '{}' came back with no categories on the "
                                                  "result (absent or empty field); kept on the strength of the server-side "
                                                  "category filter.",
                                                  blank, path)));
        kept = unique_by_id(std::move(kept));
        if (kept.empty()) {
            print_console(state, "No items found in category '" + path + "'");
            continue;
        }
        auto passed = _apply_standard_filters(state, config, std::move(kept));
        // Counts what passed the filters, so no count line appears when the filters removed the
        // whole batch.
        const std::size_t count = passed.size();
        for (auto& item : passed) result.push_back(std::move(item));
        if (count > 0 && !incremental(config))
            print_console(state, fmt::format("{} item(s) found in category '{}'", count, path));
    }
    return result;
}

// The tag counterpart of the category search: one search per tag, the same handling of failures
// and of the result limit, then an exact check of the tag on the results.
Items _search_by_tags_primary(const StatePtr& state, const BackupConfig& config) {
    Items result;
    print_console(state, "Searching for tagged items...");
    // Fetched once, before the loop, and used for each tag.
    const FilterServices filters = filter_services();
    for (const auto& tag : config.tags) {
        Items found;
        try {
            found = _retry_query(state->gis.get(), content_search(state, search_term("tags", tag), {}, kMaxItems), 6, state)
                        .value_or(Items{});
        } catch (const ConfigurationError&) {
            throw;
        } catch (const std::exception& e) {
            _fail_and_exit(state, "Tag query failed after multiple attempts: " + _sanitize_error(e));
        }
        _warn_if_capped(state, "the search for tag '" + tag + "'", static_cast<std::int64_t>(found.size()), 10000,
                        std::string(kDeepScanHint));
        // The exact check runs before duplicates are removed, so only copies that carry the tag
        // compete for an id.
        auto kept = unique_by_id(filters._filter_exact_tag(std::move(found), tag));
        if (kept.empty()) {
            print_console(state, "No items found with tag '" + tag + "'");
            continue;
        }
        auto passed = _apply_standard_filters(state, config, std::move(kept));
        const std::size_t count = passed.size();
        for (auto& item : passed) result.push_back(std::move(item));
        if (count > 0 && !incremental(config))
            print_console(state, fmt::format("{} item(s) found with tag '{}'", count, tag));
    }
    return result;
}

}  // namespace vellumir::discovery::detail
