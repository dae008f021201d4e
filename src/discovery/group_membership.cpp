// The group-sort mapping (every found item filed under the first organization group that lists
// it) and the items shared with the signed-in account's groups.

#include "discovery/groups_detail.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_set>

namespace vellumir::discovery::detail {

namespace {

// Relates items to portal groups in two separate passes that share the run state. The sorting pass
// scans for items, walks the organization's groups and lets each group claim the items still
// unassigned; its result is the full scan, with the mapping left in item_group_dict. The sharing
// pass walks the account's member groups and returns items the caller does not already hold,
// noting for each the group it came from. In both, a group that fails is logged and the next one
// is tried, and state maps are written under the state lock.
constexpr int kGroupCap = 10000;

// The organization id to list groups by: the run's, else read from portals/self now.
std::string group_sort_org_id(const StatePtr& state) {
    // An id read from the portal below is returned but not stored, so state->org_id stays empty
    // for other readers.
    if (!state->org_id.empty()) return state->org_id;
    try {
        const auto self = current_portal(state)->rest_get("portals/self");
        // An id that is absent or not a string falls through to the empty result, which the caller
        // takes as the signal to skip group sorting.
        if (auto it = self.find("id"); it != self.end() && it->is_string()) return it->get<std::string>();
    } catch (const std::exception& e) {
        module_logger().warning(sanitize_for_log("Could not read the organization id for group sorting: " + _sanitize_error(e)));
    }
    return {};
}

std::string text_member(const nlohmann::json& record, const char* key) {
    // An absent or null member gives an empty text. Other non-string values are dumped, so the
    // number 42 becomes "42", while strings are taken directly to avoid the quotes dump() would
    // add.
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// How a member group is named in messages and in group_shared_item_groups.
std::string group_label(const PortalGroup& group) {
    // The title is preferred over the group id, and "?" stands in when the record has neither key.
    if (group.raw.contains("title")) return text_member(group.raw, "title");
    if (group.raw.contains("groupid")) return text_member(group.raw, "groupid");
    return "?";
}

}  // namespace

// ---- Group-sort mapping ----

Items _search_for_group_sort(const StatePtr& state, const BackupConfig& config) {
    print_console(state, "Searching for items and building group mappings...");
    // Duplicates go before anything is counted, so the totals printed at the end refer to distinct
    // ids.
    Items items = unique_by_id(base_scan(state, config));

    // Ids that no group has claimed yet. The set shrinks as groups are read and serves both as the
    // membership test and as the signal to stop early.
    std::unordered_set<std::string> unassigned;
    for (const auto& item : items) unassigned.insert(item.id);
    // Taken now because the set is about to shrink. With 10 items found and 4 mapped, the closing
    // line reports 4 in groups and 6 in none.
    const std::size_t found = unassigned.size();
    print_console(state, "Building group mappings for items...");
    std::map<std::string, std::string> mapping;
    {
        // Clears any earlier mapping at once, so stale assignments are not visible during the long
        // group walk that follows.
        auto lock = state->lock();
        state->item_group_dict.clear();
    }

    // Only the organization's own groups: "*" would list the public groups of every organization
    // and read their content while any item is still ungrouped.
    const std::string org_id = group_sort_org_id(state);
    if (org_id.empty()) {
        const std::string message =
            "Group sorting skipped: the organization id could not be read, so every item goes to the No Group folder. "
            "No items are missing from the backup.";
        module_logger().warning(message);
        add_discovery_warning(state, message);
    } else {
        try {
            for (const auto& group : _list_org_groups_via_rest(state, "orgid:" + org_id)) {
                // Once every item has a group, further groups could add nothing, and each would
                // cost another content request.
                if (unassigned.empty()) break;
                const std::string title = group.title;
                try {
                    // The mapping holds folder names, not group ids, so two groups whose titles
                    // sanitize to the same text share one folder.
                    const std::string folder = sanitize_title(title, state->replace_list);
                    auto listed = _call_with_timeout([group] { return group.content(kGroupCap); },
                                                     "group.content(" + title + ")", _API_TIMEOUT, state)
                                      .value_or(Items{});
                    _warn_if_capped(state, "group.content for '" + title + "'", static_cast<std::int64_t>(listed.size()));
                    // erase() returns 1 only for an id that was found by the scan and is still
                    // unclaimed. If the scan found A and B, "Roads" lists A and X, and "Water"
                    // lists A and B, then A goes to "Roads", B to "Water", and X is ignored.
                    for (const auto& item : listed)
                        if (unassigned.erase(item.id)) mapping[item.id] = folder;
                } catch (const std::exception& e) {
                    // The items of a failed group stay unassigned, so a later group that lists
                    // them can still claim them.
                    module_logger().warning(
                        sanitize_for_log(fmt::format("Could not get items for group {}: {}", title, _sanitize_error(e))));
                }
            }
        } catch (const std::exception& e) {
            // A failed group query does not fail the search: the items are already in hand, and
            // whatever mapping exists is still stored below.
            module_logger().error(sanitize_for_log("Could not query groups: " + _sanitize_error(e)));
        }
    }
    const std::size_t grouped = mapping.size();
    {
        auto lock = state->lock();
        state->item_group_dict = std::move(mapping);
    }
    print_console(state, fmt::format("Found {} items in groups, {} items not in any group", grouped, found - grouped));
    return items;
}

// ---- Group-shared items ----

Items _discover_group_shared_items(const StatePtr& state, const BackupConfig& config, const Items& owned_items) {
    auto& log = module_logger();
    std::vector<PortalGroup> groups;
    try {
        auto me = _call_with_timeout([state] { return current_portal(state)->me(); }, "users.me", _API_TIMEOUT, state);
        // The user object itself is not used further; this call just confirms that the account can
        // be read before its groups are requested.
        if (!me) {
            log.warning("Could not get current user for group-shared discovery");
            return {};
        }
        groups = _call_with_timeout([state] { return current_portal(state)->my_groups(); }, "user.groups", _API_TIMEOUT,
                                    state)
                     .value_or(std::vector<PortalGroup>{});
    } catch (const std::exception& e) {
        const std::string error = _sanitize_error(e);
        log.error(sanitize_for_log("Could not retrieve user groups: " + error));
        print_console(state, "[!] Could not retrieve user groups: " + error);
        return {};
    }

    // The group filter, compared with full Unicode case folding ("STRASSE" finds "Straße").
    if (!config.groups.empty()) {
        std::set<std::string> wanted;
        // Blank entries must stay out of the set. A group without a "groupid" yields an empty text
        // below, and an empty entry would match it.
        for (const auto& entry : config.groups)
            if (!strip(entry).empty()) wanted.insert(pyfmt::casefold(strip(entry)));
        std::vector<PortalGroup> matched;
        for (auto& g : groups) {
            // One hit among title, id and groupid is enough. If the configured entries are all
            // blank, the set is empty and no group matches.
            if (wanted.count(pyfmt::casefold(strip(text_member(g.raw, "title")))) ||
                wanted.count(pyfmt::casefold(text_member(g.raw, "id"))) ||
                wanted.count(pyfmt::casefold(text_member(g.raw, "groupid"))))
                matched.push_back(g);
        }
        if (matched.size() < groups.size())
            log.info(fmt::format("Group-shared discovery restricted by the group filter: {} of {} member group(s) match "
                                 "config.groups",
                                 matched.size(), groups.size()));
        groups = std::move(matched);
        // Ends here with its own message, so that a filter matching nothing is not reported as an
        // account without groups.
        if (groups.empty()) {
            print_console(state, "No member groups match the configured group filter; skipping the group-shared scan.");
            return {};
        }
    }
    if (groups.empty()) {
        print_console(state, "No groups found for this user.");
        return {};
    }
    print_console(state, fmt::format("Scanning {} group(s) for shared items...", groups.size()));
    log.info(fmt::format("Group-shared discovery: scanning {} groups", groups.size()));

    // `owned` holds what the caller already has; `seen` holds what this pass has accepted or
    // recorded as a relic, so an item shared through several groups is handled once, under the
    // first of them.
    std::unordered_set<std::string> owned, seen;
    for (const auto& item : owned_items) owned.insert(item.id);
    const std::string org_id = state->org_id;
    Items result;
    std::vector<std::string> failed;

    for (const auto& group : groups) {
        // Cancelling leaves the loop instead of throwing, so the items found so far are still
        // stored and returned.
        if (_is_cancelled(state)) break;
        const std::string label = group_label(group);
        std::size_t added = 0;
        const std::string id = group.id.empty() ? text_member(group.raw, "groupid") : group.id;
        if (id.empty()) {
            // A search for "group:" with no term would pull in items of no particular group.
            log.warning(sanitize_for_log(fmt::format("Skipping member group '{}': the portal gave it no id", label)));
            continue;
        }
        try {
            auto listed = _call_with_timeout([state, id] { return current_portal(state)->group_content(id, kGroupCap); },
                                             "group.content(" + label + ")", _API_TIMEOUT, state);
            // No value is treated as a failure and not as an empty group, so the gap shows up in
            // the closing warning.
            if (!listed) {
                failed.push_back(label);
                continue;
            }
            _warn_if_capped(state, "the shared group '" + label + "'", static_cast<std::int64_t>(listed->size()), kGroupCap);
            for (auto& item : *listed) {
                if (owned.count(item.id) || seen.count(item.id)) continue;
                const std::string item_org = item.raw.is_object() ? text_member(item.raw, "orgId") : std::string();
                // An item is rejected only when both organization ids are known and differ. For a
                // run in "abc", an item of "xyz" is skipped, but one without an orgId is kept.
                if (!org_id.empty() && !item_org.empty() && item_org != org_id) continue;
                if (item.title.find(kTempMarker) != std::string::npos) continue;
                if (_is_offline_relic(item)) {
                    // Marked as seen so that a relic listed by several groups is recorded as
                    // skipped once.
                    seen.insert(item.id);
                    record_relic_skip(state, item, "group-shared " + (item.id.empty() ? std::string("?") : item.id.str()));
                    continue;
                }
                if (!_should_include_item(item, config.item_types, {})) continue;
                seen.insert(item.id);
                {
                    auto lock = state->lock();
                    // Both the label and `seen` need the item's id, so they are written before the
                    // item is moved into the result.
                    state->group_shared_item_groups[item.id] = label;
                }
                result.push_back(std::move(item));
                ++added;
            }
            if (added > 0) log.info(sanitize_for_log(fmt::format("Group '{}': {} shared item(s) found", label, added)));
        } catch (const std::exception& e) {
            log.warning(sanitize_for_log(fmt::format("Could not scan group '{}': {}", label, _sanitize_error(e))));
            // Items added before the error stay in the result, which is why the message below says
            // the rest "may not" have been backed up.
            failed.push_back(label);
        }
    }

    if (!failed.empty()) {
        const std::string message = fmt::format(
            "Discovery incomplete: could not enumerate group-shared items for {} group(s) ({}), so items shared via them "
            "may not have been backed up. Re-run; usually transient. If it persists, contact us for support.",
            failed.size(), first_five(failed));
        log.warning(sanitize_for_log(message));
        add_discovery_warning(state, message);
    }
    if (result.empty()) {
        print_console(state, "No group-shared items found.");
        return result;
    }
    print_console(state, fmt::format("Found {} group-shared item(s) across {} group(s).", result.size(), groups.size()));
    log.info(fmt::format("Group-shared discovery: {} items found", result.size()));
    {
        auto lock = state->lock();
        // Copied rather than moved, because the same list is also the return value.
        state->group_shared_items = result;
    }
    return result;
}

}  // namespace vellumir::discovery::detail
