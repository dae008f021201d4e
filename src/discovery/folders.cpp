// The folder filter's validation with its comma-split rescue, and the folder search: filter mode
// (the items of the named folders) and sort-only mode (a regular scan, each item mapped to the
// folder that holds it).

#include "discovery/groups_detail.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace vellumir::discovery::detail {

namespace {

// Turns portal folders into an item list plus an id-to-folder map kept in the shared run state.
// The search gathers the users in scope, lets the validation rewrite config.folders, and then
// takes its mode from whether that list still holds an entry. With a filter the folder reads
// supply the items; without one base_scan supplies them and the folder reads add just the folder
// names. Validation therefore has to run before the mode is chosen and before the wanted names are
// built. Users and folders that fail are collected along the way and reported after the loop.
constexpr const char* kUserEnumerationCancelled = "Cancelled during user enumeration";
// Used both as the limit passed to folder_items and as the limit given to _warn_if_capped; the two
// must stay equal, or the warning would be judged against a different size than the one requested.
constexpr int kFolderCap = 10000;



// What could not be read, when anything: the count and a sample of the names in the wording of
// the mode (`incomplete`: items are missing; otherwise they are only not sorted), logged and
// recorded as a discovery warning, with no console line.
void report_names(const StatePtr& state, const std::vector<std::string>& names, bool incomplete,
                  fmt::format_string<std::size_t, std::string> incomplete_text,
                  fmt::format_string<std::size_t, std::string> note_text) {
    // Callers pass their lists without checking them, so an empty list is the normal case and must
    // not leave a warning behind.
    if (names.empty()) return;
    const std::string message = incomplete ? fmt::format(incomplete_text, names.size(), first_five(names))
                                           : fmt::format(note_text, names.size(), first_five(names));
    // The log gets the sanitized text, while the recorded discovery warning keeps the message as
    // it was built.
    module_logger().warning(sanitize_for_log(message));
    add_discovery_warning(state, message);
}

// The account level as ArcGIS Online reports it ("1": a viewer without content of its own).
std::string account_level(const PortalUser& user) {
    // A missing or null level counts as "0", which the caller does not skip, so an account is left
    // out for its level only when the portal really reported "1".
    const auto it = user.raw.find("level");
    if (it == user.raw.end() || it->is_null()) return "0";
    // Strings are taken directly because dump() would wrap them in quotes: the number 1 and the
    // string "1" both come back as 1 and compare equal to the caller's "1".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Platform system accounts, by the rule of the user listing.
bool is_system_account(const std::string& username) { return lower(username).rfind("esri_", 0) == 0; }

}  // namespace

// ---- Folder filter validation ----

void _validate_folder_filter(const StatePtr& state, BackupConfig& config, const std::vector<PortalUser>& user_list) {
    // Without a filter there is nothing to check, and this return spares a folder request for
    // every user.
    if (config.folders.empty()) return;
    // Titles of all users go into one lower-cased set, so an entry counts as valid when at least
    // one user in scope has a folder of that name.
    std::set<std::string> all_folder_names;
    for (const auto& user : user_list) {
        try {
            for (const auto& folder : current_portal(state)->user_folders(user.username))
                all_folder_names.insert(lower(folder.title));
        } catch (const std::exception& e) {
            // One unreadable user must not stop the validation. That user's titles are simply
            // absent from the set, so an entry naming one of them may be reported as unknown
            // below.
            module_logger().warning(
                sanitize_for_log(fmt::format("Could not enumerate folders for user {}: {}", user.username, _sanitize_error(e))));
        }
    }
    // The entry is trimmed and lower-cased before the look-up, so " Roads " finds a folder titled
    // "roads".
    auto resolves = [&](const std::string& name) { return all_folder_names.count(lower(strip(name))) > 0; };
    auto emit = [&](const std::string& message) {
        warn_and_print(state, message);
        add_discovery_warning(state, message);
    };

    std::vector<std::string> validated;
    for (const auto& entry : config.folders) {
        if (entry.empty()) continue;
        // The whole entry is tried before any split, because a folder title may itself contain a
        // comma: an existing "Parks, North" stays one entry.
        if (resolves(entry)) {
            validated.push_back(entry);
            continue;
        }
        if (entry.find(',') == std::string::npos) {
            // An unknown name is kept as well as reported. Dropping it could leave config.folders
            // empty, which the caller reads as "no filter", and a typo would then turn a narrow
            // backup into a scan of everything.
            validated.push_back(entry);
            emit(fmt::format("[FOLDER] '{}' is not a folder name in this org. Check that the folder name matches exactly "
                             "as it appears in your portal.",
                             entry));
            continue;
        }
        std::vector<std::string> good, bad;
        // Each part goes through the same look-up as a whole entry. With only "Roads" known, the
        // entry "Roads, Bridges" puts "Roads" in good and "Bridges" in bad, and the backup goes on
        // with "Roads" alone.
        for (const auto& part : comma_parts(entry)) (resolves(part) ? good : bad).push_back(part);
        if (good.empty()) {
            emit(fmt::format("[FOLDER] '{}' is not a folder name in this org. Comma-split parts also do not resolve. "
                             "Check that the folder names match exactly as they appear in your portal, and use "
                             "semicolons if you meant to list multiple.",
                             entry));
            // Kept whole for the same reason as an unknown name without a comma: the filter has to
            // stay non-empty.
            validated.push_back(entry);
            continue;
        }
        if (bad.empty()) {
            emit(fmt::format("[FOLDER] '{}' is not a folder name in this org, but its comma-split parts all resolve. "
                             "Treating as {} folders: {}. Use semicolons to separate next time (folder names can "
                             "contain commas, so commas are ambiguous).",
                             entry, good.size(), join_texts(good, "; ")));
        } else {
            emit(fmt::format("[FOLDER] '{}' is not a folder name in this org. Splitting on commas: {} part(s) resolved "
                             "({}), {} dropped (not found: {}). Backup will look in the resolved folder(s) only. Use "
                             "semicolons to separate, and double-check the dropped part(s) - they may be typos.",
                             entry, good.size(), join_texts(good, "; "), bad.size(), quoted_list(bad)));
        }
        // The parts are moved out here, after the messages above have read them; moving them
        // earlier would print empty names.
        for (auto& g : good) validated.push_back(std::move(g));
    }
    // The caller's configuration is replaced, not a copy, so whatever reads config.folders
    // afterwards sees the split names and no empty entries.
    config.folders = validated;
}

// ---- Folder search ----

Items _search_by_folders(const StatePtr& state, BackupConfig& config) {
    auto& log = module_logger();
    // 1. A group filter decides a group backup; the two cannot be combined.
    if (!config.groups.empty()) {
        // Reaching this point without folder names means the folder search was entered through the
        // sort option, which is why the second wording speaks of that option.
        const std::string message =
            !config.folders.empty()
                ? "You entered both a group name and folder name(s). These settings are not compatible."
                : "You entered a group name and selected sort option Owner-Folder-Item Type. These settings are not "
                  "compatible.";
        print_console(state, message);
        // A failed removal is logged at debug level and does not replace the configuration error,
        // which is thrown either way.
        if (auto error = remove_empty_backup_folder(state))
            log.debug(sanitize_for_log(fmt::format(
                "Could not rmdir {} before raising ConfigurationError; directory may be non-empty.\n{}", state->dirName,
                *error)));
        throw ConfigurationError(message);
    }

    // 2. The users in scope.
    const bool filter_configured = !config.folders.empty();
    std::vector<PortalUser> users;
    std::vector<std::string> unresolved;
    if (config.nonadmin_version) {
        auto me = _call_with_timeout([state] { return current_portal(state)->me(); }, "users.me (folder mode, non-admin)",
                                     _API_TIMEOUT, state);
        // The dereference after this check relies on _fail_and_exit not returning.
        if (!me)
            _fail_and_exit(state, "Could not retrieve current user. Folder filter requires the signed-in user to be "
                                  "reachable via users.me; check portal connectivity and try again.");
        users.push_back(std::move(*me));
    } else {
        print_console(state, "Querying user folders. This may take a while for large portals.");
        const auto owners = _owners_for_filter_or_full_scan(state, config);
        _maybe_supplement_users_json(state, config);
        for (const auto& owner : owners) {
            // Cancelling throws instead of leaving the loop, so a half-built user list is not
            // taken for the complete one.
            if (_is_cancelled(state)) throw CancelledInterrupt(kUserEnumerationCancelled);
            if (auto user = _resolve_owner_for_folder_mode(state, config, owner))
                users.push_back(std::move(*user));
            else
                unresolved.push_back(owner.username);
        }
    }

    // 3. Owners without a user object.
    report_names(state, unresolved, filter_configured,
                 "Discovery incomplete: could not resolve {} user account(s) ({}). Because a folder filter is set, "
                 "their items were not backed up. Re-run, or remove the folder filter to discover them via org-wide "
                 "search.",
                 "Note: could not resolve {} user account(s) ({}). Their items were backed up via org-wide search but "
                 "won't be sorted into per-user-folder subdirectories.");

    // 4-6. The validated filter decides the mode.
    _validate_folder_filter(state, config, users);
    // Read after validation, which may have rewritten the list. In filter mode the general scan is
    // skipped, since the folder reads collect the items themselves.
    const bool filter_mode = !config.folders.empty();
    Items scanned = filter_mode ? Items{} : base_scan(state, config);
    // Entries are matched as validation matched them: trimmed and lower-cased.
    std::set<std::string> wanted;
    for (const auto& f : config.folders) wanted.insert(lower(strip(f)));

    const FilterServices filters = filter_services();
    // Kept in the order the folders are read, which matters when an id turns up twice: the map
    // built at the end keeps the later name.
    std::vector<std::pair<std::string, std::string>> pairs;  // item id, safe folder name
    Items filtered_items;
    std::vector<std::string> failed_users, failed_folders;

    // 7. Every user's folders.
    for (const auto& user : users) {
        if (_is_cancelled(state)) throw CancelledInterrupt(kUserEnumerationCancelled);
        // The level is looked at for ArcGIS Online alone; elsewhere it is fixed at "0", so the
        // test below can exclude nothing but system accounts.
        const std::string level = state->is_agol ? account_level(user) : "0";
        if (is_system_account(user.username) || level == "1") continue;
        print_console(state, "Assigning folders to items for user " + user.username);
        try {
            for (const auto& folder : current_portal(state)->user_folders(user.username)) {
                if (_is_cancelled(state)) throw CancelledInterrupt(kUserEnumerationCancelled);
                const std::string& title = folder.title;
                // The sanitized name is what goes into the map, while the filter compares the
                // title as the portal gives it; sanitizing may change characters and would break
                // the match with the validated names.
                const std::string safe = sanitize_title(title, state->replace_list);
                if (filter_mode) {
                    if (!wanted.count(lower(title))) continue;
                    print_console(state, "Getting item list for folder '" + title + "'...");
                }
                Items items;
                // This inner guard confines a failed read to one folder, and the user's next
                // folder is still tried. If the second read fails in filter mode, the items of the
                // first are given up too and the folder is reported as failed.
                try {
                    const auto portal = current_portal(state);
                    items = portal->folder_items(user.username, folder.id, kFolderCap);
                    // Filter mode reads a folder twice and merges by id: its items are the whole
                    // backup, and one read can miss items the portal is still indexing.
                    if (filter_mode)
                        for (auto& again : portal->folder_items(user.username, folder.id, kFolderCap))
                            items.push_back(std::move(again));
                    // Merging comes before the cap check. A folder of 6,000 items read twice holds
                    // 12,000 entries, which would look like more than the cap of 10,000 although
                    // nothing was cut off.
                    items = unique_by_id(std::move(items));
                } catch (const std::exception& e) {
                    log.warning(sanitize_for_log(fmt::format(
                        "Could not enumerate folder '{}' for user {}: {}. Items in this folder may be missing.", title,
                        user.username, _sanitize_error(e))));
                    failed_folders.push_back(user.username + "/" + title);
                    continue;
                }
                _warn_if_capped(state, fmt::format("folder '{}' (user {})", title, user.username),
                                static_cast<std::int64_t>(items.size()), kFolderCap);
                // In sort-only mode this and the following filters affect just the folder
                // assignment: an item dropped here gets no pair, but stays in the backup if the
                // scan found it.
                if (!config.tags.empty()) items = filters._include_by_tags(std::move(items), config.tags);
                if (!config.owner_filter.empty()) {
                    const auto lists = _owner_filter_lists(config);
                    std::set<std::string> included, excluded;
                    for (const auto& o : lists.includes) included.insert(lower(o));
                    for (const auto& o : lists.excludes) excluded.insert(lower(o));
                    // An exclusion wins over an inclusion, and an empty include list admits every
                    // owner not excluded. With includes {ann}, an item of bob is erased; with only
                    // excludes {bob}, items of ann and carl both stay.
                    std::erase_if(items, [&](const PortalItem& item) {
                        const std::string owner = lower(item.owner);
                        return excluded.count(owner) || (!included.empty() && !included.count(owner));
                    });
                }
                for (auto& item : _apply_standard_filters(state, config, std::move(items))) {
                    // The id has to be copied before the item is moved into filtered_items on the
                    // next line.
                    pairs.emplace_back(item.id, safe);
                    if (filter_mode) filtered_items.push_back(std::move(item));
                }
            }
        } catch (const std::exception& e) {
            // Reached when the user's folder list cannot be read or a later step throws. The
            // remaining folders of this user are skipped, but pairs and items gathered so far are
            // kept.
            print_console(state, "Could not assign folder for user " + user.username);
            log.error(sanitize_for_log(
                fmt::format("Could not assign folder for user {}: {}", user.username, _sanitize_error(e))));
            failed_users.push_back(user.username);
        }
    }

    // 8. What could not be listed, worded for the mode.
    report_names(state, failed_users, filter_mode,
                 "Discovery incomplete: could not list folders for {} user(s) ({}), so their folder-filtered items "
                 "were not backed up. Re-run; if it persists, contact us for support.",
                 "Note: could not list folders for {} user(s) ({}). Their items were backed up but won't be sorted "
                 "into per-user-folder subdirectories.");
    report_names(state, failed_folders, filter_mode,
                 "Discovery incomplete: could not list items in {} folder(s) ({}), so those items were not backed up. "
                 "Re-run; if it persists, contact us for support.",
                 "Note: could not list items in {} folder(s) ({}). The items were still backed up but won't be sorted "
                 "into their folder subdirectories.");

    // 9-10. The folder map, replaced as a whole; scan items outside every folder are "Root".
    std::map<std::string, std::string> folder_map;
    // Assignment overwrites, so the last folder read wins for a repeated id, while the emplace
    // below leaves existing entries alone. If the scan finds A and B and only A was seen in
    // "Roads", the map becomes A to "Roads" and B to "Root".
    for (auto& [id, name] : pairs) folder_map[id] = name;
    if (!filter_mode)
        for (const auto& item : scanned) folder_map.emplace(item.id, "Root");
    {
        // The map is built without the lock and moved in under it, so other holders of the lock
        // see either the old map or the finished one.
        auto lock = state->lock();
        state->item_folder_dict = std::move(folder_map);
    }

    // 11.
    return unique_by_id(filter_mode ? std::move(filtered_items) : std::move(scanned));
}

}  // namespace vellumir::discovery::detail
