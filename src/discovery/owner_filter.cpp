// The owner filter: its grammar, the owner clause of item searches, the owners a per-owner scan
// covers, the folder search's user look-up with its case recovery, the rewrite of "users.json"
// from a complete enumeration, and the diagnosis of a named owner that contributed no items.

#include "discovery/scan_detail.hpp"

#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>

namespace vellumir::discovery::detail {

namespace {

// "exclude", optional blanks, ":", optional blanks, any letter case: the length of the match.
std::optional<std::size_t> exclude_prefix(std::string_view piece) {
    constexpr std::string_view word = "exclude";
    // The length test comes first so a short piece ends here. Only the first seven characters are
    // lowered, so the name after the colon keeps its letter case.
    if (piece.size() < word.size() || lower(piece.substr(0, word.size())) != word) return std::nullopt;
    std::size_t i = word.size();
    auto blank = [&](std::size_t k) { return k < piece.size() && std::string_view(" \t\n\r\v\f").find(piece[k]) != std::string_view::npos; };
    while (blank(i)) ++i;
    // Without the colon the piece is no exclusion: a user called "excluded1" stays an ordinary
    // include.
    if (i >= piece.size() || piece[i] != ':') return std::nullopt;
    ++i;
    while (blank(i)) ++i;
    // An offset into the piece, not a count of name characters: "Exclude : bob" gives 10, where
    // "bob" starts. It equals the piece's size when no name follows.
    return i;
}

}  // namespace

// Splits the filter at commas and keeps order, letter case and duplicates; callers fold case
// themselves. The prefix covers only its own piece, so "exclude:ann, bob" excludes ann and
// includes bob.
OwnerLists _owner_filter_lists(const BackupConfig& config) {
    OwnerLists lists;
    const std::string& text = config.owner_filter;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string piece = strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Empty pieces, as in "ann,,bob" or after a trailing comma, are dropped; an empty include
        // would otherwise become an owner name.
        if (!piece.empty()) {
            if (auto match = exclude_prefix(piece)) {
                std::string name = strip(piece.substr(*match));
                if (!name.empty()) lists.excludes.push_back(std::move(name));
            } else {
                lists.includes.push_back(piece);
            }
        }
        // The test follows the handling of the piece because the last one has no comma after it.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return lists;
}

// Excludes add nothing to the clause, so a filter made only of them answers an empty string, as an
// empty filter does.
std::string _owner_search_clause(const BackupConfig& config) {
    const auto lists = _owner_filter_lists(config);
    if (lists.includes.empty()) return {};
    if (lists.includes.size() == 1) return owner_term(lists.includes.front());
    // The parentheses keep the OR terms together when the clause is joined to other search terms.
    std::string clause = "(";
    for (std::size_t i = 0; i < lists.includes.size(); ++i) clause += (i ? " OR " : "") + owner_term(lists.includes[i]);
    return clause + ")";
}

std::vector<Owner> _owners_for_filter_or_full_scan(const StatePtr& state, const BackupConfig& config) {
    auto& log = module_logger();
    const auto lists = _owner_filter_lists(config);
    std::set<std::string> excluded;
    for (const auto& e : lists.excludes) excluded.insert(lower(e));

    // Includes decide the scan alone and the names are not checked against the portal here. A name
    // that is also excluded, in any letter case, is dropped, so "ann, exclude:ANN" leaves no
    // owners.
    if (!lists.includes.empty()) {
        std::vector<Owner> owners;
        for (const auto& name : lists.includes)
            if (!excluded.count(lower(name))) owners.push_back(Owner{name});
        log.info(sanitize_for_log(fmt::format(
            "owner_filter is set ('{}'); skipping org-wide user enumeration and scanning only {}.", config.owner_filter,
            owners.size() == 1 ? "that owner" : "those owners")));
        return owners;
    }

    auto users = _list_org_users_via_rest(state, "", true);
    if (lists.excludes.empty()) return users;

    // Collected before the erase below; afterwards every excluded name would look unknown.
    std::set<std::string> known;
    for (const auto& u : users) known.insert(lower(u.username));
    // Walks the list rather than the lowered set, so the warning shows the name as it was typed.
    for (const auto& name : lists.excludes) {
        if (known.count(lower(name))) continue;
        const std::string sentence = fmt::format(
            "Owner filter: excluded user '{}' was not found in the organization's user list, so no items were excluded "
            "for this entry. Check the username.",
            name);
        log.warning(sanitize_for_log(sentence));
        add_discovery_warning(state, sentence);
    }
    // Taken before the erase so the difference gives the number removed: 10 users with 2 excluded
    // logs 2 of 10, scanning 8.
    const std::size_t total = users.size();
    std::erase_if(users, [&](const Owner& o) { return excluded.count(lower(o.username)) > 0; });
    log.info(fmt::format("owner_filter excludes {} of {} org users; scanning {}.", total - users.size(), total, users.size()));
    return users;
}

std::optional<PortalUser> _resolve_owner_for_folder_mode(const StatePtr& state, const BackupConfig& config,
                                                         const Owner& owner) {
    auto user = _users_get_with_retry(state, owner.username);
    // Only a miss under a set filter pays for the enumeration; with an empty filter the miss is
    // returned as it is.
    if (user || config.owner_filter.empty()) return user;
    // A name typed in another letter case than the portal's: the item search matched it anyway,
    // but an identity store that compares names exactly does not.
    module_logger().info(sanitize_for_log(fmt::format(
        "Folder-mode user resolution failed for '{}'; falling back to org enumeration to recover canonical username "
        "casing.",
        owner.username)));
    const std::string wanted = lower(owner.username);
    // The second look-up uses the listed spelling, so "ANN" is retried as "Ann". It can still
    // answer nothing, which the caller must handle.
    for (const auto& u : _list_org_users_via_rest(state, "", true))
        if (lower(u.username) == wanted) return _users_get_with_retry(state, u.username);
    return std::nullopt;
}

void _maybe_supplement_users_json(const StatePtr& state, const BackupConfig& config) {
    // Any one of these conditions leaves the existing users.json untouched; without the emptiness
    // test, a run that collected no records would replace it with an empty list.
    if (config.nonadmin_version || !config.owner_filter.empty() || state->complete_user_dicts.empty() ||
        state->dirName.empty())
        return;
    try {
        write_json_records(std::filesystem::path(state->dirName) / "users.json", state->complete_user_dicts);
        module_logger().info(fmt::format(
            "users.json: rewritten from {} dicts via deep enumeration (supersedes Phase 1 soft-fail fetch).",
            state->complete_user_dicts.size()));
    } catch (const std::exception& e) {
        module_logger().warning("Could not rewrite users.json from deep enumeration: " + _sanitize_error(e));
    }
}

std::string _diagnose_empty_owner(const StatePtr& state, const std::string& owner) {
    // The look-up always answers a value, so a missing answer is the timed call's own time-out.
    struct Lookup {
        std::optional<PortalUser> user;
    };
    std::optional<Lookup> answer;
    std::optional<std::string> failure;
    try {
        answer = _call_with_timeout(
            [state, owner] {
                auto gis = state->gis.get();
                if (!gis) throw std::runtime_error("the run has no portal connection");
                return Lookup{gis->get_user(owner)};
            },
            "users.get(" + owner + ")", _API_TIMEOUT, state);
        if (!answer) failure = "lookup timed out";
    } catch (const std::exception& e) {
        failure = _sanitize_error(e);
    }
    if (failure)
        return fmt::format("User '{}' lookup failed ({}). Could not determine whether the user exists; no items were "
                           "enumerated for this owner. Check connectivity and try again.",
                           owner, *failure);
    if (answer->user) return fmt::format("User '{}' exists but owns no items matching the requested parameters.", owner);
    return fmt::format("User '{}' does not exist in this organization. Check the username and try again.", owner);
}

}  // namespace vellumir::discovery::detail
