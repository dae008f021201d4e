// The items of the groups the configuration excludes. Discovery keeps them in its list; the
// item pipeline skips every item whose id is among these.

#include "discovery/filters_detail.hpp"
#include "discovery/groups_detail.hpp"

#include "companions/text/redact.hpp"

#include <fmt/format.h>

namespace vellumir::discovery::detail {

namespace {

// The portal's cap on one query's results, also the cap of a group's listing here.
constexpr int kGroupListingCap = 10000;
constexpr int kTitleSearchCap = 50;

// The group an entry names: the exact (trimmed, case-blind) title among the title search's
// results, else the group whose id is the entry as written. Errors of these look-ups are the
// caller's to report.
std::optional<PortalGroup> find_group(const StatePtr& state, const std::string& entry) {
    std::string cleaned = entry;
    std::erase(cleaned, '"');
    const std::string query = "title:\"" + cleaned + "\"";
    auto results =
        _call_with_timeout([state, query] { return current_portal(state)->search_groups(query, kTitleSearchCap); },
                           "groups.search(title:" + entry + ")", _API_TIMEOUT, state)
            .value_or(std::vector<PortalGroup>{});
    if (auto group = _exact_title_group(results, entry, state, "exclude-group")) return group;
    return _call_with_timeout([state, entry] { return current_portal(state)->get_group(entry); },
                              "groups.get(" + entry + ")", _API_TIMEOUT, state);
}

}  // namespace

Items _exclude_group_items(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    Items excluded;
    if (config.exclude_groups.empty()) return excluded;
    print_console(state, "Excluding items from specified groups...");

    for (const auto& entry : config.exclude_groups) {
        std::optional<PortalGroup> group;
        try {
            group = find_group(state, entry);
        } catch (const std::exception& e) {
            log.warning(sanitize_for_log(fmt::format("Could not search for group '{}': {}", entry, _sanitize_error(e))));
        }
        if (!group) {
            print_console(state, fmt::format("Group '{}' could not be accessed. Check your entry.", entry));
            continue;
        }
        const std::string title = group->title;
        print_console(state, fmt::format("Group '{}' found. Excluding items...", title));
        log.info(sanitize_for_log(fmt::format("Excluding items from group '{}'", title)));

        // Not guarded: a listing that fails after its own retries ends discovery, since the
        // backup would otherwise hold items the user asked to leave out.
        const std::string group_id = group->id;
        const auto listed = _call_with_timeout(
                                [state, group_id] { return current_portal(state)->group_content(group_id, kGroupListingCap); },
                                "group.content(" + title + ")", _API_TIMEOUT, state)
                                .value_or(Items{});
        if (listed.size() >= static_cast<std::size_t>(kGroupListingCap)) {
            const std::string message = fmt::format(
                "Exclusion incomplete: group '{}' has more than 10,000 items (Esri's per-query limit), so items beyond "
                "that could not be excluded and are in the backup.",
                title);
            log.warning(sanitize_for_log(message));
            add_discovery_warning(state, message);
        }

        for (const auto& item : listed) {
            try {
                auto fetched = fetch_item(state, item.id, "content.get(" + item.id + ") for exclusion");
                excluded.push_back(fetched ? std::move(*fetched) : item);
            } catch (const std::exception&) {
                excluded.push_back(item);
            }
        }
    }
    return excluded;
}

}  // namespace vellumir::discovery::detail
