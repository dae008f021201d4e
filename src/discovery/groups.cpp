// Group resolution, the group filter's validation with its comma-split rescue, and the group
// search that drives a group backup.

#include "discovery/groups_detail.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace vellumir::discovery::detail {

namespace {

// A name that no search finds, without any errors, costs 6 x 3 = 18 seconds of pauses on top of
// the calls. When every attempt is rate limited the waits grow to 6 x (60 + 3) = 378 seconds,
// since the pause follows the error wait as well.
constexpr int kResolveAttempts = 6;
constexpr double kResolvePause = 3;
constexpr double kResolveRateLimitWait = 60;
constexpr double kResolveErrorWait = 15;
constexpr const char* kResolveCancelled = "Cancelled during group resolution";

constexpr const char* kNoGroupResolved =
    "None of the groups you specified could be resolved. Backup aborted because the group filter would match zero "
    "items. See the warnings above for the specific entries that failed.";
constexpr const char* kGroupAndFolders =
    "You entered both a group name and folder name(s). You can only use one of these parameters at a time.";

// A group id is 32 characters without "-" or " "; nothing else is tested.
bool id_shaped(const std::string& entry) {
    // A 36-character hyphenated id fails this test and is handled as a title. A 32-character title
    // without spaces passes it; _resolve_group then searches by title once the id lookup answers
    // with no group.
    return entry.size() == 32 && entry.find('-') == std::string::npos && entry.find(' ') == std::string::npos;
}

std::string without_double_quotes(std::string text) {
    // Double quotes delimit a phrase in the portal's search syntax. Only the query loses them:
    // _exact_title_group still compares against the text as it was entered.
    std::erase(text, '"');
    return text;
}

// Logs at warning level, prints unchanged and records a discovery warning.
void emit(const StatePtr& state, const std::string& message) {
    warn_and_print(state, message);
    add_discovery_warning(state, message);
}



void remove_folder_or_log(const StatePtr& state) {
    // A failed removal is logged at debug level and goes no further, because both callers throw a
    // ConfigurationError right afterwards and that is the error the user has to see.
    if (auto error = remove_empty_backup_folder(state))
        module_logger().debug(sanitize_for_log(fmt::format("Could not remove directory {}: {}", state->dirName, *error)));
}

}  // namespace

Items base_scan(const StatePtr& state, const BackupConfig& config) {
    // The order is a precedence: a full scan ignores the primary searches, and a configuration
    // with both tags and categories starts from the tag search.
    if (config.full_scan) return _deep_scan(state, config);
    if (!config.tags.empty()) return _search_by_tags_primary(state, config);
    if (!config.categories.empty()) return _search_by_categories_primary(state, config);
    return _quick_scan(state, config);
}

std::shared_ptr<PortalClient> current_portal(const StatePtr& state) {
    // Called inside the task lambdas, so each portal call uses the connection held at that moment.
    // The returned shared_ptr keeps that client alive for the length of the call even if the run
    // replaces its connection meanwhile.
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return gis;
}

std::vector<std::string> comma_parts(const std::string& entry) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const auto at = entry.find(',', from);
        // "Parks, ,Roads," gives {Parks, Roads}: the blank middle part and the empty tail are
        // dropped. After a trailing comma `from` equals the size, which substr accepts and answers
        // with an empty text.
        const std::string part = strip(entry.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (!part.empty()) parts.push_back(part);
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

std::string join_texts(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    // The separator depends on `out` having text, not on the position, so empty texts at the front
    // add no separator.
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string quoted_list(const std::vector<std::string>& parts) {
    std::vector<std::string> quoted;
    for (const auto& p : parts) quoted.push_back(pyfmt::py_repr(p));
    return join_texts(quoted, ", ");
}

std::string first_five(const std::vector<std::string>& names) {
    // The min keeps the end iterator within the list when there are fewer than five names; exactly
    // five names get no "...".
    std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, names.size())));
    return join_texts(head, ", ") + (names.size() > 5 ? "..." : "");
}

std::optional<std::string> remove_empty_backup_folder(const StatePtr& state) {
    std::error_code ec;
    // The error_code overload reports failure without throwing. A path that does not exist is no
    // error either, so an empty answer does not prove that a folder was there.
    std::filesystem::remove(std::filesystem::path(state->dirName), ec);
    if (ec) return ec.message();
    return std::nullopt;
}

// ---- Group resolution ----

std::optional<PortalGroup> _exact_title_group(const std::vector<PortalGroup>& results, const std::string& group_str,
                                              const StatePtr& state, const std::string& context) {
    // The portal's search also returns near matches, so a query for "Roads" can list "Roads 2024".
    // Comparing the whole normalized title keeps such a group from being chosen.
    const std::string target = lower(strip(group_str));
    // Pointers into `results` avoid copying every match; the one chosen is copied on return, so
    // the caller does not depend on the list.
    std::vector<const PortalGroup*> matches;
    for (const auto& g : results)
        if (lower(strip(g.title)) == target) matches.push_back(&g);
    if (matches.empty()) return std::nullopt;
    // Without a state the first match is returned silently, since there is no run to warn.
    if (matches.size() > 1 && state) {
        const std::string id = matches.front()->id.empty() ? "?" : matches.front()->id;
        const std::string message = fmt::format(
            "{}: {} groups share the title '{}'; using the first (id {}). Specify the group ID to target a specific one.",
            context, matches.size(), group_str, id);
        try {
            add_discovery_warning(state, message);
        } catch (const std::exception&) {
            // The warning still reaches the log and the console.
        }
        module_logger().warning(sanitize_for_log(message));
        print_console(state, "  WARNING: " + message);
    }
    return *matches.front();
}

std::optional<PortalGroup> _resolve_group(const StatePtr& state, const std::string& group_str) {
    // Scoped to the run's organization: another organization's public group of the same title
    // must never be backed up in place of ours.
    std::string query = search_term("title", without_double_quotes(group_str));
    if (!state->org_id.empty()) query += " AND orgid:" + state->org_id;

    // A found group ends the loop early, while an answer without a match is retried just like an
    // error. A mistyped name therefore uses up all the attempts before the caller hears of it.
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        if (_is_cancelled(state)) throw CancelledInterrupt(kResolveCancelled);
        try {
            if (id_shaped(group_str)) {
                // The lambda captures copies because a call given up at its timeout may still be
                // running after this function has returned.
                auto by_id = _call_with_timeout([state, group_str] { return current_portal(state)->get_group(group_str); },
                                                "groups.get(" + group_str + ")", _API_TIMEOUT, state);
                if (by_id) return by_id;
            }
            auto found = _call_with_timeout([state, query] { return current_portal(state)->search_groups(query, 50); },
                                            "groups.search(title:" + group_str + ")", _API_TIMEOUT, state);
            // A call that yields no answer counts as an empty result list and leads to the next
            // attempt.
            if (auto g = _exact_title_group(found.value_or(std::vector<PortalGroup>{}), group_str, state, "group filter"))
                return g;
        } catch (const std::exception& e) {
            // Tested before choosing a wait, so a call that failed while the run was being
            // cancelled ends as a cancellation and is not retried.
            if (_is_cancelled(state)) throw CancelledInterrupt(kResolveCancelled);
            double wait = kResolveErrorWait;
            if (is_rate_limit_text(e.what())) {
                warn_and_print(state, fmt::format("_resolve_group: rate-limited resolving '{}'; waiting 60s before retry.",
                                                  group_str));
                wait = kResolveRateLimitWait;
            }
            // Slices of 5 seconds let a cancellation interrupt even the 60-second wait within
            // about 5 seconds.
            if (_cancellable_sleep(wait, state, 5)) throw CancelledInterrupt(kResolveCancelled);
        }
        if (_cancellable_sleep(kResolvePause, state, kResolvePause)) throw CancelledInterrupt(kResolveCancelled);
    }
    return std::nullopt;
}

// ---- Group filter validation ----

void _validate_group_filter(const StatePtr& state, BackupConfig& config) {
    // An absent filter is valid and leaves the config alone; the error at the end concerns a
    // filter that had entries and lost them all.
    if (config.groups.empty()) return;
    auto resolves = [&](const std::string& entry) { return _resolve_group(state, strip(entry)).has_value(); };

    std::vector<std::string> validated;
    for (const auto& entry : config.groups) {
        // Blank entries vanish without a warning, but a filter made only of blanks still ends in
        // the error below.
        if (strip(entry).empty()) continue;
        // The whole entry is tried before any split because a title may contain commas: "Parks,
        // Trails" can be one group. The entry is stored as written, so _search_by_group has to
        // strip it again.
        if (resolves(entry)) {
            validated.push_back(entry);
            continue;
        }
        if (entry.find(',') == std::string::npos) {
            emit(state, fmt::format("[GROUP] '{}' could not be resolved. Check that the group name or ID matches exactly "
                                    "as it appears in your portal. Dropping this entry.",
                                    entry));
            continue;
        }
        std::vector<std::string> good, bad;
        // Each part goes through the full retry loop. "Parks,Rodes" with only Parks known gives
        // good = {Parks} and bad = {Rodes}, the partial rescue below. An entry of nothing but
        // commas has no parts, leaves both lists empty and is dropped by the last branch.
        for (const auto& part : comma_parts(entry)) (resolves(part) ? good : bad).push_back(part);
        if (!good.empty() && bad.empty()) {
            emit(state, fmt::format("[GROUP] '{}' could not be resolved as a single group, but its comma-split parts all "
                                    "resolve. Treating as {} groups: {}. Use semicolons to separate next time (group "
                                    "names can contain commas, so commas are ambiguous).",
                                    entry, good.size(), join_texts(good, "; ")));
        } else if (!good.empty()) {
            emit(state, fmt::format("[GROUP] '{}' could not be resolved. Splitting on commas: {} part(s) resolved ({}), "
                                    "{} dropped (not found: {}). Backup will read from the resolved group(s) only. Use "
                                    "semicolons to separate, and double-check the dropped part(s) - they may be typos.",
                                    entry, good.size(), join_texts(good, "; "), bad.size(), quoted_list(bad)));
        } else {
            emit(state, fmt::format("[GROUP] '{}' could not be resolved. Comma-split parts also do not resolve. Check "
                                    "that the group name or ID matches exactly as it appears in your portal, and use "
                                    "semicolons if you meant to list multiple. Dropping this entry.",
                                    entry));
        }
        // Runs after the messages are formatted, since the moves empty the texts in `good`.
        // Duplicates are not removed here; a group named twice is searched twice and its items are
        // merged at the end of the search.
        for (auto& g : good) validated.push_back(std::move(g));
    }
    config.groups = validated;
    if (!validated.empty()) return;
    // The folder goes before the throw, so an aborted run leaves no empty backup folder behind.
    remove_folder_or_log(state);
    throw ConfigurationError(kNoGroupResolved);
}

// ---- Group search ----

Items _search_by_group(const StatePtr& state, BackupConfig& config) {
    Items result;
    // Tested before validation, so conflicting parameters fail at once without any portal calls or
    // retry waits.
    if (!config.folders.empty()) {
        print_console(state, kGroupAndFolders);
        remove_folder_or_log(state);
        throw ConfigurationError(kGroupAndFolders);
    }
    // Must come before the loop, which walks the config.groups that this call rewrites.
    _validate_group_filter(state, config);

    for (const auto& entry : config.groups) {
        const std::string name = strip(entry);
        print_console(state, "\nSearching for group " + name + "...");
        // Resolved a second time because validation keeps only the entries, not the groups. A
        // failure now skips this one group and leaves the others to be backed up.
        const auto group = _resolve_group(state, name);
        if (!group) {
            const std::string message = fmt::format(
                "[GROUP] '{}' resolved during validation but failed during item retrieval (likely transient AGOL error). "
                "Skipping this group; items shared to it will not be in this backup.",
                name);
            module_logger().warning(sanitize_for_log(message));
            print_console(state, "\n" + message);
            add_discovery_warning(state, message);
            continue;
        }
        // The portal's title replaces the entry from here on, since the entry may be an id or
        // differ in case; it also names the folder.
        const std::string title = group->title;
        print_console(state, "\nGroup '" + title + "' found. Getting item list...");
        const std::string id = group->id;
        auto listed = _call_with_timeout([state, id] { return current_portal(state)->group_content(id, 10000); },
                                         "group.content(" + title + ")", _API_TIMEOUT, state)
                          .value_or(Items{});
        // Counts the list before filtering, because 10000 listed items cut down to 200 would hide
        // that the limit was reached. The limit here has to stay equal to the one passed to
        // group_content.
        _warn_if_capped(state, "the group '" + title + "'", static_cast<std::int64_t>(listed.size()), 10000);
        auto kept = _apply_standard_filters(state, config, std::move(listed));
        const std::string folder = sanitize_title(title, state->replace_list);
        {
            // The lock covers only the map writes, not the portal calls above. emplace leaves an
            // existing entry alone, so an item shared with two groups keeps the folder of the
            // group searched first.
            auto lock = state->lock();
            for (const auto& item : kept) state->item_group_dict.emplace(item.id, folder);
        }
        // Moving comes after the map is filled, because a moved item no longer has a dependable
        // id.
        for (auto& item : kept) result.push_back(std::move(item));
    }
    // An item shared with several of the groups was added once per group, so the repeats are
    // removed here.
    return unique_by_id(std::move(result));
}

}  // namespace vellumir::discovery::detail
