// The folder filter's validation with its comma-split rescue, and the folder search in filter
// and sort-only modes, over HTTP: which folders are listed, the folder map, skipped accounts,
// and what is reported when owners, users or folders cannot be read.

#include "group_fixture.hpp"

#include "companions/runtime/errors.hpp"

#include <filesystem>

namespace vellumir::testing {
namespace {

PortalUser puser(const std::string& name) {
    PortalUser u;
    u.username = name;
    return u;
}

// The trailing $ ends the pattern at the folder's own path, so a longer path below it is not
// counted. The counts are how the tests tell the modes apart: two reads per matched folder in
// filter mode, one in sort-only mode, and none for a folder or account that is passed over.
std::size_t folder_reads(const FakePortal& portal, const std::string& user, const std::string& folder) {
    return portal.requests("/sharing/rest/content/users/" + user + "/" + folder + "$").size();
}

using FolderFilterValidation = GroupTest;

// The validation rewrites config.folders in place and reports each problem both in the state's
// discovery warnings and on the console. The cases run against the same state, portal and console.
TEST_F(FolderFilterValidation, RewritesTheFilterWithItsWarnings) {
    // Both texts begin with the closing quote of the name, so a case puts "[FOLDER] 'name" in
    // front to get the full warning.
    const std::string not_found = "' is not a folder name in this org. Check that the folder name matches exactly as it "
                                  "appears in your portal.";
    const std::string none_resolve = "' is not a folder name in this org. Comma-split parts also do not resolve. Check "
                                     "that the folder names match exactly as they appear in your portal, and use "
                                     "semicolons if you meant to list multiple.";
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> validated;
        std::vector<std::string> warned;
    };
    // A whole entry is tried before it is split, so "north, south" stays one folder although it
    // holds a comma, and it keeps the user's spelling. In "Roads, Rodes" one part resolves: Roads
    // takes the entry's place, Rodes is dropped, and with the next entry the result is Roads and
    // Parks. When no part resolves, the entry stays unsplit in the filter. An empty entry goes
    // without a warning.
    const Case cases[] = {
        {"a folder name with a comma, another case", {"north, south"}, {"north, south"}, {}},
        {"blanks around an entry", {" Roads "}, {" Roads "}, {}},
        {"two folders joined by a comma",
         {"Roads, Parks"},
         {"Roads", "Parks"},
         {"[FOLDER] 'Roads, Parks' is not a folder name in this org, but its comma-split parts all resolve. Treating as "
          "2 folders: Roads; Parks. Use semicolons to separate next time (folder names can contain commas, so commas "
          "are ambiguous)."}},
        {"one good and one bad part",
         {"Roads, Rodes", "Parks"},
         {"Roads", "Parks"},
         {"[FOLDER] 'Roads, Rodes' is not a folder name in this org. Splitting on commas: 1 part(s) resolved (Roads), 1 "
          "dropped (not found: 'Rodes'). Backup will look in the resolved folder(s) only. Use semicolons to separate, "
          "and double-check the dropped part(s) - they may be typos."}},
        {"parts that all miss and commas only",
         {"Rodes, Parcs", " , "},
         {"Rodes, Parcs", " , "},
         {"[FOLDER] 'Rodes, Parcs" + none_resolve, "[FOLDER] ' , " + none_resolve}},
        {"an empty entry and a miss", {"", "Nope", "Parks"}, {"Nope", "Parks"}, {"[FOLDER] 'Nope" + not_found}},
    };
    const std::vector<PortalUser> users = {puser("alice"), puser("bob")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Warnings gather in the state that the cases share, so without this a case would also see
        // those of the case before it.
        state->discovery_warnings.clear();
        BackupConfig config;
        config.folders = c.folders;
        dd::_validate_folder_filter(state, config, users);
        EXPECT_EQ(config.folders, c.validated);
        EXPECT_EQ(warnings(), c.warned);
        for (const auto& w : c.warned) EXPECT_TRUE(console->has(w + "\n"));
    }

    // An empty filter reads nothing; a user whose folders cannot be read is logged only.
    portal.clear_requests();
    BackupConfig empty;
    dd::_validate_folder_filter(state, empty, users);
    EXPECT_TRUE(portal.requests("/content/users/").empty());
    // With the $ the fault hits only the request for alice's folder list, not a path below it.
    // Bob's folders can still be read, so the validation has names to compare with.
    portal.script("/sharing/rest/content/users/alice$", {Fault::status(500)});
    BackupConfig config;
    config.folders = {"Parks"};
    state->discovery_warnings.clear();
    dd::_validate_folder_filter(state, config, users);
    // The failed read adds no folder names, so Parks counts as unknown. This is the only discovery
    // warning: the read failure itself goes to the log and not to the user's list.
    EXPECT_EQ(warnings(), std::vector<std::string>{"[FOLDER] 'Parks" + not_found}) << "only alice has Parks";
    EXPECT_TRUE(logs->has("Could not enumerate folders for user alice: ", logging::WARNING));
}

using FolderSearch = GroupTest;

// A group filter excludes both a folder filter and the sort option that needs folders. Either
// pairing ends in a ConfigurationError whose text is also printed, and the run's folder is
// removed.
TEST_F(FolderSearch, AGroupFilterConflicts) {
    struct Case {
        std::vector<std::string> folders;
        std::string sort;
        std::string message;
    };
    const Case cases[] = {
        {{"Roads"}, "", "You entered both a group name and folder name(s). These settings are not compatible."},
        {{}, "Owner-Folder-Item Type",
         "You entered a group name and selected sort option Owner-Folder-Item Type. These settings are not compatible."},
    };
    for (const auto& c : cases) {
        // Made anew for each case because the failing search removes it. Without it the check
        // below that the folder is gone would prove nothing.
        std::filesystem::create_directories(state->dirName);
        BackupConfig config;
        config.groups = {"Roads"};
        config.folders = c.folders;
        config.sort_option = c.sort;
        try {
            dd::_search_by_folders(state, config);
            FAIL() << "expected ConfigurationError";
        } catch (const ConfigurationError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(console->has(c.message + "\n"));
        EXPECT_FALSE(std::filesystem::exists(state->dirName));
    }
    // The conflict is found from the configuration alone, before the first request for users.
    EXPECT_TRUE(portal.requests("/community/users").empty()) << "no user is read";
}

// The entry " roads " matches Roads without regard to blanks or letter case, and it does so for
// every owner of such a folder, here alice and bob.
TEST_F(FolderSearch, FilterModeListsEachMatchedFolderTwiceAndNoRootItem) {
    BackupConfig config;
    config.folders = {" roads "};
    const auto items = dd::_search_by_folders(state, config);
    // Listing each folder twice must not double its items: each id comes back once.
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"road-a", "road-b"}));
    // The map carries the folder name as the portal spells it, not the filter's " roads ". Root
    // items have no entry, since filter mode takes in only the matched folders.
    EXPECT_EQ(state->item_folder_dict, (std::map<std::string, std::string>{{"road-a", "Roads"}, {"road-b", "Roads"}}));
    EXPECT_EQ(folder_reads(portal, "alice", "fa-roads"), 2u);
    EXPECT_EQ(folder_reads(portal, "bob", "fb-roads"), 2u);
    EXPECT_EQ(folder_reads(portal, "alice", "fa-parks"), 0u);
    EXPECT_TRUE(console->has("Querying user folders. This may take a while for large portals.\n"));
    EXPECT_TRUE(console->has("Getting item list for folder 'Roads'...\n"));
    EXPECT_TRUE(warnings().empty());
}

// Sort-only mode has a folder sort and no folder filter. It returns the scanned items whether or
// not their folder was listed, and an item with no listed folder is mapped to Root.
TEST_F(FolderSearch, SortOnlyModeMapsEveryItemAndSkipsOnlySystemAndViewerAccounts) {
    struct Case {
        bool agol;
        bool viewer_listed;
    };
    // On ArcGIS Online the viewer account is passed over, on Portal for ArcGIS it is listed. The
    // system account is skipped in both cases.
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.agol ? "ArcGIS Online" : "Portal for ArcGIS");
        // The read counts below are for one case only, so requests recorded by the previous one
        // must go first.
        portal.clear_requests();
        state->is_agol = c.agol;
        BackupConfig config;
        config.sort_option = "owner-folder-item type";
        // Naming esri_ops in the owner filter does not get its folders listed. The name
        // esrianalyst also begins with "esri" but is treated as an ordinary user, so a bare prefix
        // test on those four letters would break this case.
        config.owner_filter = "esri_ops, esrianalyst, viewer1, alice";
        const auto items = dd::_search_by_folders(state, config);
        EXPECT_FALSE(console->has("Assigning folders to items for user esri_ops\n"));
        EXPECT_TRUE(console->has("Assigning folders to items for user esrianalyst\n"));
        EXPECT_EQ(folder_reads(portal, "esri_ops", "fo-ops"), 0u);
        EXPECT_EQ(folder_reads(portal, "esrianalyst", "fn-ana"), 1u);
        EXPECT_EQ(folder_reads(portal, "viewer1", "fv-views"), c.viewer_listed ? 1u : 0u);
        EXPECT_EQ(folder_reads(portal, "alice", "fa-roads"), 1u) << "sort-only mode lists a folder once";
        const auto& map = state->item_folder_dict;
        EXPECT_EQ(map.at("root-a"), "Root");
        EXPECT_EQ(map.at("strasse-a"), "Root");
        EXPECT_EQ(map.at("road-a"), "Roads");
        EXPECT_EQ(map.at("ns-a"), "North, South");
        EXPECT_EQ(map.at("ana-1"), "Analysis");
        EXPECT_EQ(map.at("ops-1"), "Root") << "a skipped account's items come from the scan";
        EXPECT_EQ(map.at("view-1"), c.viewer_listed ? "Views" : "Root");
        EXPECT_EQ(map.count("relic-a"), 0u);
        // Equal sizes tie the result to the map: one returned item without a folder entry would
        // make them differ.
        EXPECT_EQ(items.size(), map.size());
    }
}

// The same failed listing means different things. With a folder filter the items are lost to the
// backup, so discovery is called incomplete; in sort-only mode they are still found and only lose
// their subfolder.
TEST_F(FolderSearch, FailedFolderListingsAreReportedForTheMode) {
    struct Case {
        std::vector<std::string> folders;
        std::string message;
    };
    const Case cases[] = {
        {{"Parks"},
         "Discovery incomplete: could not list items in 1 folder(s) (alice/Parks), so those items were not backed up. "
         "Re-run; if it persists, contact us for support."},
        {{},
         "Note: could not list items in 1 folder(s) (alice/Parks). The items were still backed up but won't be sorted "
         "into their folder subdirectories."},
    };
    for (const auto& c : cases) {
        state->discovery_warnings.clear();
        portal.script("/sharing/rest/content/users/alice/fa-parks$", {Fault::status(500)});
        BackupConfig config;
        config.folders = c.folders;
        // Set in both cases, so the first one has a filter and a folder sort together. The filter
        // decides which message is given.
        config.sort_option = "owner-folder-item type";
        config.owner_filter = "alice";
        const auto items = dd::_search_by_folders(state, config);
        EXPECT_EQ(warnings(), std::vector<std::string>{c.message});
        EXPECT_TRUE(logs->has("Could not enumerate folder 'Parks' for user alice: ", logging::WARNING));
        if (c.folders.empty()) {
            EXPECT_EQ(state->item_folder_dict.at("park-a"), "Root");
        } else {
            EXPECT_TRUE(items.empty());
        }
    }
}

TEST_F(FolderSearch, FailedUsersAndUnresolvedOwnersAreSummarised) {
    // Sort-only mode: bob's folder list cannot be read.
    portal.script("/sharing/rest/content/users/bob$", {Fault::status(500)});
    BackupConfig config;
    config.sort_option = "owner-folder-item type";
    config.owner_filter = "alice, bob";
    dd::_search_by_folders(state, config);
    EXPECT_TRUE(console->has("Could not assign folder for user bob\n"));
    EXPECT_TRUE(logs->has("Could not assign folder for user bob: ", logging::ERROR));
    EXPECT_EQ(warnings(), std::vector<std::string>{"Note: could not list folders for 1 user(s) (bob). Their items were "
                                                   "backed up but won't be sorted into per-user-folder subdirectories."});
    // The item road-b lies in bob's Roads folder, but as his folder list failed it falls back to
    // Root instead of dropping out.
    EXPECT_EQ(state->item_folder_dict.at("road-b"), "Root");

    // Filter mode: six owners that do not exist, then five.
    struct Case {
        std::string owners;
        std::string sample;
    };
    // The message gives the full count but names at most five accounts. Six owners show u1 to u5
    // followed by dots; exactly five show no dots.
    for (const auto& c : {Case{"u1, u2, u3, u4, u5, u6", "6 user account(s) (u1, u2, u3, u4, u5...)"},
                          Case{"u1, u2, u3, u4, u5", "5 user account(s) (u1, u2, u3, u4, u5)"}}) {
        state->discovery_warnings.clear();
        BackupConfig filtered;
        filtered.folders = {"Roads"};
        filtered.owner_filter = c.owners;
        EXPECT_TRUE(dd::_search_by_folders(state, filtered).empty());
        // Asserted first because front() on an empty list is undefined. Only the first warning is
        // compared, so others may follow it.
        ASSERT_FALSE(warnings().empty());
        EXPECT_EQ(warnings().front(), "Discovery incomplete: could not resolve " + c.sample +
                                          ". Because a folder filter is set, their items were not backed up. Re-run, or "
                                          "remove the folder filter to discover them via org-wide search.");
    }
}

// With nonadmin_version set, the folder filter depends on the signed-in user. When that request
// times out the search stops with an error rather than returning an empty result.
TEST_F(FolderSearch, OwnContentRunWhoseSignedInUserTimesOutStops) {
    std::filesystem::create_directories(state->dirName);
    portal.script("/sharing/rest/community/self", {Fault::delay(std::chrono::seconds(5))});
    BackupConfig config;
    config.nonadmin_version = true;
    config.folders = {"Roads"};
    const std::string message = "Could not retrieve current user. Folder filter requires the signed-in user to be "
                                "reachable via users.me; check portal connectivity and try again.";
    try {
        dd::_search_by_folders(state, config);
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), message);
    }
    EXPECT_TRUE(logs->has_exact(logging::CRITICAL, message));
    EXPECT_FALSE(std::filesystem::exists(state->dirName));
}

TEST_F(FolderSearch, CancellationStopsTheUserLoop) {
    // The pattern ends in a slash, so the cancellation comes with the first request for one of
    // alice's folders and not with the request for her folder list.
    const CancelOnRequest cancel(*state, portal, "/content/users/alice/");
    BackupConfig config;
    config.folders = {"Roads", "Parks"};
    config.owner_filter = "alice, bob";
    try {
        dd::_search_by_folders(state, config);
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during user enumeration");
    }
    // The folder under way still gets both of its listings. The cancellation takes effect before
    // the next folder, and bob's turn is never announced.
    EXPECT_EQ(folder_reads(portal, "alice", "fa-roads"), 2u);
    EXPECT_EQ(folder_reads(portal, "alice", "fa-parks"), 0u) << "no folder listed after the cancellation";
    EXPECT_FALSE(console->has("Assigning folders to items for user bob"));
}

}  // namespace
}  // namespace vellumir::testing
