// The filters that follow the search: owner, tags, categories, authoritative-only, the final
// de-duplicating pass, and the two console reports that close discovery.

#include "discovery/filters_detail.hpp"

#include "companions/item/item_types.hpp"
#include "companions/run/categories.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <unordered_set>
#include <utility>

namespace vellumir::discovery::detail {

namespace {

// Narrows the list of found items filter by filter and reports what was left out. The filters take
// the list by value, compact the survivors in place and return the same list, so a caller hands
// its list over and goes on with the returned one. Owners, tags, types and categories are compared
// in lower case, ids exactly. Inclusion by category takes two calls in order: the member ids are
// resolved first, then given to the include filter, which reads the items' own categories when it
// gets none. Advisories are sanitized, then appended to the run state under its lock.
void add_discovery_advisory(const StatePtr& state, const std::string& text) {
    const std::string safe = sanitize_for_log(text);
    auto lock = state->lock();
    state->discovery_advisories.push_back(safe);
}

// An empty text under the key yields the fallback. The result is a copy, so it stays valid after
// the item is moved or released.
std::string record_view(const PortalItem& item, std::string_view key, std::string_view fallback) {
    const auto text = item.raw.text(key);
    return text.empty() ? std::string(fallback) : text.str();
}

// The item's own field wins, then the same key in its raw record, then the fallback.
std::string title_or(const PortalItem& item, std::string_view fallback) {
    return item.title.empty() ? record_view(item, "title", fallback) : item.title.str();
}
std::string type_or(const PortalItem& item, std::string_view fallback) {
    return item.type.empty() ? record_view(item, "type", fallback) : item.type.str();
}

// A set of texts owned elsewhere (item ids, member ids): one open-addressed table and no
// allocation per entry, which on lists of hundreds of thousands of items is most of the cost.
// Each slot keeps its text's hash, so a probe reads a text only when the hashes agree.
// The texts must neither move nor change while the set is in use.
class TextSet {
public:
    // The slot count is a power of two because mask() relies on it, and at least twice the
    // expected entries: 100 expected give 200, rounded up to 256. The table never grows, so no
    // more than the expected number of distinct texts may be inserted; a probe stops only at a
    // free slot and would circle forever in a full table.
    explicit TextSet(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(expected * 2, 16))) {}

    // False when an equal text is already in the set.
    bool insert(std::string_view text) {
        const auto h = std::hash<std::string_view>{}(text);
        auto i = h & mask();
        // Linear probing: starts at the slot the hash's low bits name and steps on, wrapping at
        // the end. With 16 slots a hash of 31 starts at slot 15 and goes on at slot 0. The free
        // slot that ends the search is where the new text goes.
        for (; slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].text == text) return false;
        slots_[i] = {h, text, true};
        return true;
    }
    bool contains(std::string_view text) const {
        const auto h = std::hash<std::string_view>{}(text);
        for (auto i = h & mask(); slots_[i].used; i = (i + 1) & mask())
            if (slots_[i].hash == h && slots_[i].text == text) return true;
        return false;
    }

private:
    // An empty text is a valid entry, so occupancy needs its own flag and cannot be read from the
    // text. The view does not own its characters.
    struct Slot {
        std::size_t hash = 0;
        std::string_view text;
        bool used = false;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    std::vector<Slot> slots_;
};

// Drops the items `drop` names and compacts the rest in place, in their order; each dropped
// item is freed whole before the next is judged (see release_dropped).
template <class Pred>
void drop_if(Items& items, Pred drop) {
    // Counts the survivors and is also the next slot to fill. Dropping B from A, B, C, D leaves it
    // at 1, so C moves to slot 1 and D to slot 2, and the final resize to 3 cuts the vacated tail.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (drop(std::as_const(items[i]))) {
            release_dropped(items[i]);
            continue;
        }
        // Until the first drop both indexes agree, and the check avoids moving an item onto
        // itself, which could empty it.
        if (i != kept) items[kept] = std::move(items[i]);
        ++kept;
    }
    items.resize(kept);
}

// Keeps the items whose flag is set, in their order, compacted in place.
void keep_flagged(Items& items, const std::vector<char>& keep) {
    std::size_t i = 0;  // drop_if judges each item once, in order
    drop_if(items, [&](const PortalItem&) { return !keep[i++]; });
}

}  // namespace

void publish_scan_progress(const StatePtr& state, const std::string& text, const std::string& failure_debug) {
    if (!state->set_scan_progress(text)) module_logger().debug(failure_debug);
}

// ---- Owner filter ----

Items _apply_owner_filter(const StatePtr& state, const BackupConfig& config, Items items) {
    auto& log = module_logger();
    const auto lists = _owner_filter_lists(config);
    std::set<std::string> excluded;
    for (const auto& e : lists.excludes) excluded.insert(lower(e));
    // An exclude entry beats an include entry. Includes Anna and bob with the exclude ANNA leave
    // only bob here. This list keeps the spelling as entered, for messages, while the allowed set
    // holds the lower-case form used for matching.
    std::vector<std::string> kept;
    std::set<std::string> allowed;
    for (const auto& name : lists.includes)
        if (!excluded.count(lower(name))) {
            kept.push_back(name);
            allowed.insert(lower(name));
        }

    std::string line = lists.includes.empty() ? "Searching for items belonging to all users"
                                              : "Searching for items belonging to " + join(lists.includes, ", ");
    if (!lists.excludes.empty()) line += ", excluding " + join(lists.excludes, ", ");
    print_console(state, line + "...");

    // Asks whether names were given, not whether any survived the excludes. If every included name
    // is also excluded, the allowed set is empty and each item is dropped; testing the surviving
    // names instead would let all other owners through.
    const bool named = !lists.includes.empty();
    drop_if(items, [&](const PortalItem& item) {
        const std::string key = lower(item.owner);
        return excluded.count(key) > 0 || (named && !allowed.count(key));
    });

    if (items.empty()) {
        // An empty list is no failure here, since group-shared discovery may still find items. The
        // user is warned only if names were given, because then a misspelled one may be the cause.
        if (config.include_group_shared) {
            if (named) {
                const std::string sentence = "Owner filter: no owned items matched " + join(lists.includes, ", ") +
                                             ". If this is unexpected, check the username(s). The backup continued "
                                             "with group-shared discovery.";
                log.warning(sanitize_for_log(sentence));
                add_discovery_warning(state, sentence);
            }
            return items;
        }
        std::string reason;
        // Three causes get different explanations: the two lists cancel each other out, the named
        // owners yielded nothing (one diagnosis for each), or only excludes were given and they
        // left nothing.
        if (named && kept.empty()) {
            reason = "Every owner in the owner filter is also named by an exclude: entry, so no items can match. Remove "
                     "each owner from one of the two lists.";
        } else if (named) {
            std::vector<std::string> diagnoses;
            for (const auto& owner : kept) diagnoses.push_back(_diagnose_empty_owner(state, owner));
            reason = join(diagnoses, " ");
        } else {
            reason = "No items were found after excluding " + join(lists.excludes, ", ") +
                     ". The organization's other users may own no items matching the requested parameters.";
        }
        log.warning(sanitize_for_log("No items warning: " + reason));
        throw NoItemsWarning(reason);
    }

    // With a single name left, a non-empty list already proves that this owner has items. From two
    // names on, one can be missing unnoticed behind the others, so each is looked up among the
    // owners still present.
    if (kept.size() >= 2) {
        std::set<std::string> present;
        for (const auto& item : items) present.insert(lower(item.owner));
        for (const auto& owner : kept) {
            if (present.count(lower(owner))) continue;
            const std::string sentence = "Owner filter: " + _diagnose_empty_owner(state, owner);
            log.warning(sanitize_for_log(sentence));
            add_discovery_warning(state, sentence);
        }
    }
    return items;
}

// ---- Final pass and categorisation ----

Items _filter_items(const StatePtr& /*state*/, Items items, const BackupConfig& /*config*/) {
    // Judged first and compacted after: the set holds the ids where they lie, so nothing moves
    // until every item has been judged. In place: the caller handed the list over.
    std::vector<char> keep(items.size());
    TextSet seen(items.size());
    // The marker test comes first and short-circuits, so a temporary item never enters its id into
    // the set and cannot cause a later regular item with the same id to be dropped as a duplicate.
    for (std::size_t i = 0; i < items.size(); ++i)
        keep[i] = items[i].title.find(kTempMarker) == std::string::npos && seen.insert(items[i].id);
    keep_flagged(items, keep);
    return items;
}

void _categorize_items(const StatePtr& state, const Items& items, const BackupConfig& config) {
    if (config.incremental_days != 0) return;
    // Held for the whole loop, so the ids are added as one block. Nothing checks for ids already
    // in the list: a second call with the same items would enter them twice.
    auto lock = state->lock();
    for (const auto& item : items)
        if (same_item_type(item.type, "Feature Service")) state->fs_items.push_back(item.id);
}

// ---- Summary and auto-exclusion note ----

const std::vector<std::string>& webapp_types() {
    // Built on first use and deliberately never freed, so the reference stays valid until the
    // process ends, even for code that runs during static destruction.
    static const auto* types = new std::vector<std::string>{
        "Story Map",        "StoryMap",           "Web Mapping Application", "Dashboard",
        "Hub Site Application", "Hub Page",       "Workforce Project",       "Hub Initiative",
        "Insights Workbook", "Web Experience",    "QuickCapture Project",    "Insights Model",
        "Insights Page",    "Insights Theme",     "Web Experience Template", "Hub Initiative Template",
        "Mission"};
    return *types;
}

void _print_summary(const StatePtr& state, const Items& items, const BackupConfig& config) {
    auto& log = module_logger();
    const std::size_t total = items.size();
    if (config.incremental_days != 0) return;
    // The tests below form one else-if chain, so an item raises at most one of these counters.
    std::size_t fs = 0, maps = 0, apps = 0, tiles = 0;
    const auto& web_apps = webapp_types();
    for (const auto& item : items) {
        if (same_item_type(item.type, "Feature Service"))
            ++fs;
        else if (same_item_type(item.type, "Web Map") || same_item_type(item.type, "Web Scene"))
            ++maps;
        else if (std::any_of(web_apps.begin(), web_apps.end(),
                             [&](const std::string& type) { return same_item_type(item.type, type); }))
            ++apps;
        else if (same_item_type(item.type, "Vector Tile Service") || same_item_type(item.type, "Map Service"))
            ++tiles;
    }
    const std::string total_line = fmt::format("Total items: {}", total);
    if (config.tags.size() < 2) {
        print_console(state, total_line);
        log.info(total_line);
        if (total > 9000)
            print_console(state, "Your query returned more than 9,000 items. If you have more than 10,000 total items, "
                                 "use the 'Deep' query option.");
    } else {
        print_console(state, total_line + " (some items may have multiple tags)");
        log.info(total_line);
    }
    // The breakdown is printed only for these two selections, compared in lower case; for any
    // other choice of types the report ends with the total.
    const std::string selection = lower(config.item_types);
    if (selection == "all items" || selection == "all items except cached tile layers") {
        print_console(state, "--");
        print_console(state, fmt::format("{} feature services", fs));
        print_console(state, fmt::format("{} web maps", maps));
        print_console(state, fmt::format("{} web apps", apps));
        print_console(state, fmt::format("{} tile layers", tiles));
        // Cannot wrap below zero, since the four counters never add up to more than the total.
        // With 10 items, 3 services, 2 maps, 1 app and 1 tile layer, 3 are left as other.
        print_console(state, fmt::format("{} other items", total - fs - maps - apps - tiles));
        print_console(state, "--");
    }
}

void _report_auto_excluded(const Items& items, const BackupConfig& config, const StatePtr& state) {
    std::vector<std::pair<std::string, std::size_t>> entries;
    // One pass over the list gathers both types' ids; each is then counted once.
    std::vector<std::string_view> definitions, views;
    for (const auto& item : items) {
        if (same_item_type(item.type, "Service Definition"))
            definitions.push_back(item.id);
        else if (same_item_type(item.type, "Operation View"))
            views.push_back(item.id);
    }
    // insert() returns true only for the first copy of an id, so counting the true results counts
    // distinct ids: a, b, a gives 2. The views point into the items, which stay untouched during
    // the call.
    auto distinct = [](const std::vector<std::string_view>& ids) {
        TextSet set(ids.size());
        return static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [&](std::string_view id) { return set.insert(id); }));
    };
    // A get_sd of "yes" keeps service definitions out of the note; operation views are counted
    // whatever the settings say.
    if (config.get_sd != "yes")
        if (const auto n = distinct(definitions)) entries.emplace_back("Service Definitions", n);
    if (const auto n = distinct(views)) entries.emplace_back(std::string("Operation View") + "s", n);
    if (entries.empty()) return;
    std::size_t sum = 0;
    std::string mapping;
    for (const auto& [label, n] : entries) {
        sum += n;
        // Builds the log text in the form of a Python dict. Three definitions and one view give
        // 'Service Definitions': 3, 'Operation Views': 1 here, and a sum of 4 for the console.
        mapping += (mapping.empty() ? "" : ", ") + pyfmt::py_repr(label) + ": " + std::to_string(n);
    }
    print_console(state, fmt::format("\nNOTE: {} items will be skipped:", sum));
    for (const auto& [label, n] : entries) print_console(state, fmt::format("  - {} {}", n, label));
    print_console(state, "");
    module_logger().info("Auto-excluded items: {" + mapping + "}");
}

// ---- Tags ----

namespace {

// Lowers only the item's tags; the wanted list must already be in lower case, which lowered() sees
// to, or entries with capitals would never match.
bool carries_any(const PortalItem& item, const std::vector<std::string>& wanted_lower) {
    for (const auto& tag : item.tags) {
        const std::string t = lower(tag);
        if (std::find(wanted_lower.begin(), wanted_lower.end(), t) != wanted_lower.end()) return true;
    }
    return false;
}

std::vector<std::string> lowered(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& t : list) out.push_back(lower(t));
    return out;
}

}  // namespace

// One matching tag is enough to keep an item. An empty tag list matches nothing, so it empties the
// result, whereas _exclude_by_tags with an empty list drops nothing.
Items _include_by_tags(Items items, const std::vector<std::string>& tag_list) {
    const auto wanted = lowered(tag_list);
    drop_if(items, [&](const PortalItem& item) { return !carries_any(item, wanted); });
    return items;
}

Items _exclude_by_tags(Items items, const std::vector<std::string>& exclude_list) {
    const auto unwanted = lowered(exclude_list);
    drop_if(items, [&](const PortalItem& item) { return carries_any(item, unwanted); });
    return items;
}

void _warn_about_unmatched_tags(const StatePtr& state, const Items& items, const std::vector<std::string>& tag_list,
                                const std::string& label, bool advisory) {
    // With no items left every entry would be reported as unmatched, which would say nothing about
    // its spelling.
    if (tag_list.empty() || items.empty()) return;
    std::unordered_set<std::string> present;
    for (const auto& item : items)
        for (const auto& tag : item.tags)
            if (!tag.empty()) present.insert(lower(tag));
    for (const auto& entry : tag_list) {
        // The lookup uses the trimmed, lower-case form while the message quotes the entry as
        // typed: " Roads " is searched as "roads" but shown with its blanks. Entries made of
        // blanks alone are passed over.
        const std::string trimmed = strip(entry);
        if (trimmed.empty() || present.count(lower(trimmed))) continue;
        const std::string line =
            "[" + label + "] '" + entry +
            (advisory ? "' was specified for exclusion but did not appear on any backed-up item, so it excluded "
                        "nothing. Check the spelling - if this was a typo, no items were filtered out by it. Tags are "
                        "case-insensitive but otherwise must match exactly."
                      : "' did not match any item in this backup. Check the spelling against the tags shown on items "
                        "in your portal. Tags are case-insensitive but otherwise must match exactly.");
        module_logger().warning(sanitize_for_log(line));
        print_console(state, line);
        if (advisory)
            add_discovery_advisory(state, line);
        else
            add_discovery_warning(state, line);
    }
}

// ---- Categories ----

std::vector<std::string> _item_categories(const PortalItem& item) {
    // Stays empty when the record's categories field is not an array; elements that are not
    // strings are skipped, so the get below cannot throw on a wrong type.
    std::vector<std::string> out;
    const auto& v = raw_field(item, "categories");
    if (!v.is_array()) return out;
    for (const auto& c : v)
        if (c.is_string()) out.push_back(c.get<std::string>());
    return out;
}

namespace {

// Both sides of a category comparison must pass through here: normalized first, then lowered, so
// that differing spellings of one path meet in the same key.
std::string category_key(const std::string& text) { return lower(normalize_category_input(text)); }

// Keeps the first of equal keys, in the order entered. A repeated key would make the include
// filter raise the same hit counter twice for one item and log that target twice.
std::vector<std::string> category_keys(const std::vector<std::string>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries)
        if (!e.empty()) {
            auto key = category_key(e);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        }
    return keys;
}

}  // namespace

std::optional<std::set<std::string>> _resolve_category_member_ids(const StatePtr& state, const BackupConfig& config,
                                                                  const Items& items) {
    auto& log = module_logger();
    std::vector<std::string> entries;
    for (const auto& c : config.categories)
        if (!c.empty()) entries.push_back(c);
    // An empty set here differs from nullopt, which stands for a failed search. The include filter
    // skips empty entries too, so with these same categories it finds no target and returns the
    // list whole.
    if (entries.empty()) return std::set<std::string>{};

    std::vector<std::string> targets;
    try {
        const auto schema = fetch_category_schema(*state);
        // Thrown only to reach the handler below, so an unreadable schema and a failed request
        // both end in the same fallback to the entered paths.
        if (!schema) throw std::runtime_error("the organization's category schema could not be read");
        targets = resolve_categories(entries, schema).resolved;
    } catch (const std::exception& e) {
        log.warning("Category schema resolution failed: " + _sanitize_error(e) +
                    "; using the normalized category paths entered by the user.");
        targets.clear();
        for (const auto& entry : entries) targets.push_back(normalize_category_input(entry));
    }

    std::set<std::string> members;
    std::vector<std::string> capped;
    for (const auto& target : targets) {
        try {
            // Read anew for each target. Having no connection counts as a failed search and takes
            // the same way out through the handler.
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("the run has no portal connection");
            const auto results = gis->content_search("", {target}, 10000);
            // A result that reaches the requested maximum may have been cut off there, so even
            // exactly 10,000 hits are treated as incomplete.
            if (results.size() >= 10000) capped.push_back(target);
            for (const auto& r : results)
                if (!r.id.empty()) members.insert(r.id);
        } catch (const std::exception& e) {
            log.warning("Category member resolution failed for " + pyfmt::py_repr(target) + ": " + _sanitize_error(e) +
                        "; falling back to per-item category check for this run.");
            // One failed target discards the ids already gathered. A partial set would look
            // complete to the include filter, which would then drop the items belonging only to
            // the failed category.
            return std::nullopt;
        }
    }

    std::set<std::string> target_keys;
    for (const auto& t : targets)
        if (!t.empty()) target_keys.insert(category_key(t));
    // Counts only ids the searches did not deliver. An item whose own record names a target
    // category joins the members here; if its id is already in the set, the insert changes nothing
    // and the count stays.
    std::size_t added = 0;
    for (const auto& item : items) {
        bool shares = false;
        for (const auto& c : _item_categories(item))
            if (!c.empty() && target_keys.count(category_key(c))) {
                shares = true;
                break;
            }
        if (shares && !item.id.empty() && members.insert(item.id).second) ++added;
    }

    if (!capped.empty()) {
        // After a full scan the enumerated items have already filled in what they could, so the
        // cap is only an advisory; otherwise the user is told to run a Deep scan.
        if (config.full_scan) {
            std::vector<std::string> quoted;
            for (const auto& t : capped) quoted.push_back(pyfmt::py_repr(t));
            const std::string sentence =
                "Category membership search hit Esri's 10,000-result limit for " + join(quoted, ", ") +
                ". Deep scan supplemented the capped search from enumerated item metadata (" + std::to_string(added) +
                " additional member(s)); category coverage beyond the cap therefore depends on the portal returning "
                "category metadata.";
            log.warning(sanitize_for_log(sentence));
            add_discovery_advisory(state, sentence);
        } else {
            for (const auto& t : capped)
                _warn_if_capped(state, "the final membership search for category '" + t + "'", 10000, 10000,
                                std::string("Re-run with Deep scan to capture all members."));
        }
    }
    log.info(fmt::format("[CATEGORY FILTER] server-resolved {} member id(s) across {} category target(s) ({} added "
                         "from enumerated item metadata)",
                         members.size(), targets.size(), added));
    return members;
}

Items _include_by_categories(Items items, const std::vector<std::string>& category_list,
                             const std::optional<std::set<std::string>>& member_ids) {
    auto& log = module_logger();
    const auto targets = category_keys(category_list);
    if (targets.empty()) return items;
    const std::size_t in = items.size();
    // When ids are given they alone decide, and the items' own categories are not read. An empty
    // set therefore drops every item.
    if (member_ids) {
        // Holds views of the strings in member_ids, which the caller keeps alive and unchanged
        // during the call.
        TextSet members(member_ids->size());
        for (const auto& id : *member_ids) members.insert(id);
        drop_if(items, [&](const PortalItem& item) { return !members.contains(item.id); });
        log.info(fmt::format("[CATEGORY FILTER] in={} matched={} (via {} server-resolved member id(s))", in, items.size(),
                             member_ids->size()));
        return items;
    }
    std::map<std::string, std::size_t> hits;
    // Seeded with zero so that a target without any hit still has an entry to log.
    for (const auto& t : targets) hits[t] = 0;
    std::size_t empty = 0, non_matching = 0;
    drop_if(items, [&](const PortalItem& item) {
        const auto cats = _item_categories(item);
        if (cats.empty()) {
            ++empty;
            return true;
        }
        // A set, so two spellings of one category in the same item count once. The loop below does
        // not stop at the first match: an item in two targets raises both counters, and the hits
        // may add up to more than the matched items.
        std::set<std::string> own;
        for (const auto& c : cats) own.insert(category_key(c));
        bool matched = false;
        for (const auto& t : targets)
            if (own.count(t)) {
                ++hits[t];
                matched = true;
            }
        if (!matched) ++non_matching;
        return !matched;
    });
    log.info(fmt::format("[CATEGORY FILTER] in={} matched={} empty_categories={} non_matching_categories={}", in,
                         items.size(), empty, non_matching));
    for (const auto& t : targets)
        log.info(fmt::format("[CATEGORY FILTER] target {}: matched {} item(s)", pyfmt::py_repr(t), hits[t]));
    return items;
}

// Judges by the items' own category records alone, without a portal search, so an item that lists
// no categories is kept.
Items _exclude_by_categories(Items items, const std::vector<std::string>& exclude_list) {
    const auto excluded = category_keys(exclude_list);
    if (excluded.empty()) return items;
    drop_if(items, [&](const PortalItem& item) {
        for (const auto& c : _item_categories(item))
            if (std::find(excluded.begin(), excluded.end(), category_key(c)) != excluded.end()) return true;
        return false;
    });
    return items;
}

// ---- Authoritative-only and the per-item exclusions ----

Items _filter_only_authoritative(Items items, const StatePtr& state) {
    auto& log = module_logger();
    const auto registry = state ? state->item_registry : nullptr;
    const std::size_t total = items.size();
    double last_heartbeat = wall_now();
    // Kept items are compacted in place: a second list of this size would be a fresh large
    // allocation on a heap the earlier filters just fragmented, which costs more than the scan.
    std::size_t kept = 0;
    print_console(state, fmt::format("Scanning {} item(s) for authoritative content status...", total));
    std::size_t n = 0;
    std::string progress, line;  // reused for every item: the scan allocates per item only what it keeps
    for (auto& item : items) {
        ++n;
        if (state) {
            // Asked before each item, so a cancel takes effect within the scan and leaves by
            // exception without returning a partial list.
            if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled during authoritative-only filter");
            progress.clear();
            fmt::format_to(std::back_inserter(progress), "Scanning items {}/{}", n, total);
            publish_scan_progress(state, progress,
                                  "Both set_scan_progress and direct attribute fallback failed; GUI scan-progress will "
                                  "lag.");
        }
        const std::string title = title_or(item, "?");
        const std::string type = type_or(item, "?");
        if (wall_now() - last_heartbeat >= kHeartbeatSeconds) {
            log.info(sanitize_for_log(
                fmt::format("Authoritative scan progress: {}/{} (current: {} [{}])", n, total, title, type)));
            // Restarts from the present time rather than adding a fixed step, so a long stall is
            // followed by one line and not by a burst of overdue ones.
            last_heartbeat = wall_now();
        }
        // The status may stand under either key; the second is read only if the first gives an
        // empty text.
        std::string raw_status = item.raw.text("content_status").str();
        if (raw_status.empty()) raw_status = item.raw.text("contentStatus").str();
        const std::string status = lower(raw_status);
        // A substring test on the lowered status, so a value such as org_authoritative qualifies
        // as well as the bare word.
        if (status.find("authoritative") != std::string::npos) {
            try {
                line.assign("  [AUTH] ").append(title).append(" (").append(type).append(") - ").append(status);
                print_console(state, line);
            } catch (const std::exception&) {
                log.log_exception(logging::DEBUG, sanitize_for_log("Could not print [AUTH] line for " + std::string(title) +
                                                                   "; item is still kept."));
            }
            // The target slot is either this item's own or one already judged and vacated, because
            // kept never runs ahead of the loop. No unread item can be overwritten.
            if (&item != &items[kept]) items[kept] = std::move(item);
            ++kept;
            continue;
        }
        if (!registry) {
            release_dropped(item);
            continue;
        }
        // Records why the item is missing from the backup. A failure here is only logged at DEBUG,
        // and the item is dropped all the same.
        try {
            registry->register_item(item);
            StatusUpdate update;
            update.skip_category = SkipCategory::NOT_AUTHORITATIVE;
            update.error_message = "Filtered by 'Only authoritative items'";
            registry->update_status(item.id, ItemStatus::SKIPPED, update);
        } catch (const std::exception&) {
            log.log_exception(logging::DEBUG,
                              sanitize_for_log("Could not register NOT_AUTHORITATIVE skip in item_registry for " +
                                               (item.id.empty() ? std::string("?") : item.id.str())));
        }
        // Must come after the registration and its handler, since both still read the item's id
        // and releasing leaves the slot empty.
        release_dropped(item);
    }
    if (state)
        publish_scan_progress(state, "", "Could not clear scan_progress on exit");
    print_console(state, fmt::format("Authoritative scan complete: {} of {} item(s) qualified.", kept, total));
    items.resize(kept);
    return items;
}

Items _exclude_by_types(Items items, const std::vector<std::string>& exclude_types) {
    std::set<std::string> excluded;
    // Entries are trimmed and lowered, the item's type only lowered, and the whole name must
    // agree: " web map " excludes Web Map but not Web Mapping Application.
    for (const auto& t : exclude_types) excluded.insert(strip(lower(t)));
    drop_if(items, [&](const PortalItem& item) { return excluded.count(lower(item.type)) > 0; });
    return items;
}

Items _exclude_by_ids(Items items, const std::vector<std::string>& exclude_ids) {
    // Ids are taken exactly as entered, with no trimming or change of case, so an entry with a
    // stray blank excludes nothing.
    const std::set<std::string> excluded(exclude_ids.begin(), exclude_ids.end());
    drop_if(items, [&](const PortalItem& item) { return excluded.count(item.id) > 0; });
    return items;
}

}  // namespace vellumir::discovery::detail
