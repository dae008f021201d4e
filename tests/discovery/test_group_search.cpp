// Group resolution, the group filter's validation with its comma-split rescue, and the group
// search, over HTTP against an organization whose group titles a title search must tell apart.

#include "group_fixture.hpp"

#include "companions/runtime/errors.hpp"

#include <filesystem>

namespace vellumir::testing {
namespace {

// These tests follow a configured group entry on its way to items. An exact title is chosen from
// search results, resolution adds the look-up by id and the retries around that choice, validation
// rewrites the configured list to entries that resolve, and the group search then resolves them
// again and lists their items. Results land in the return value, the config and the run state, and
// warnings also reach the console and the log. Pauses are added up on a fake clock, so the cost of
// a miss can be checked exactly; the test of the result limit runs on the real clock instead.
// Faults meant for retrieval must first let validation's own requests pass.
PortalGroup pgroup(const std::string& id, const std::string& title) {
    PortalGroup g;
    g.id = id;
    g.title = title;
    return g;
}

TEST(ExactTitleGroup, ChoosesTheExactTitleAndDisclosesDuplicates) {
    struct Case {
        const char* name;
        std::vector<PortalGroup> results;
        std::string entry;
        // nullopt means that no group matched. An empty string means that a group was chosen but
        // has no id.
        std::optional<std::string> chosen;
        bool warned;
    };
    // The first exact match in result order wins, and a second one only adds a warning. "Water"
    // and "water " are equal once trimmed and folded, so w1 is taken; the longer "Roads
    // Maintenance" is passed over even when ranked first.
    const Case cases[] = {
        {"a longer title ranked first", {pgroup("m", "Roads Maintenance"), pgroup("r", "Roads")}, "Roads", "r", false},
        {"only a longer title", {pgroup("m", "Roads Maintenance")}, "Roads", std::nullopt, false},
        {"case and blanks ignored", {pgroup("r", "ROADS")}, "  roads ", "r", false},
        {"two titles differing in case and blanks", {pgroup("w1", "Water"), pgroup("w2", "water ")}, "Water", "w1", true},
        {"a duplicate without an id", {pgroup("", "Water"), pgroup("w2", "WATER")}, "Water", "", true},
        {"quotes compared as typed", {pgroup("q", "The Roads")}, "\"The\" Roads", std::nullopt, false},
        {"nothing found", {}, "Roads", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        const auto g = dd::_exact_title_group(c.results, c.entry, state, "exclude-group");
        // Presence is asserted before the id is compared, since reading through an empty optional
        // is undefined.
        ASSERT_EQ(g.has_value(), c.chosen.has_value());
        if (g) {
            EXPECT_EQ(g->id, *c.chosen);
        }
        EXPECT_EQ(state->discovery_warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            // The warning repeats the entry as configured, not the title found, and prints "?"
            // where the chosen group has no id.
            const std::string expected = "exclude-group: 2 groups share the title '" + c.entry + "'; using the first (id " +
                                         (c.chosen->empty() ? "?" : *c.chosen) +
                                         "). Specify the group ID to target a specific one.";
            EXPECT_EQ(state->discovery_warnings[0], expected);
            EXPECT_TRUE(console.has("  WARNING: " + expected + "\n"));
        }
        // Without a run state the choice is the same and nothing is reported.
        EXPECT_EQ(dd::_exact_title_group(c.results, c.entry).has_value(), c.chosen.has_value());
    }
}

using GroupResolution = GroupTest;

TEST_F(GroupResolution, IdsTitlesAndTheRunsOwnOrganization) {
    // An id is looked up by id; the title search is never needed.
    auto g = dd::_resolve_group(state, kParks);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->title, "Parks");
    EXPECT_EQ(portal.requests("/community/groups/" + kParks).size(), 1u);
    // For an entry in the form of an id, resolution asks by id first, the reverse of the order
    // used when excluding groups.
    EXPECT_TRUE(group_queries().empty());

    // A 32-character title is tried as an id first, then found by its title in the same attempt.
    g = dd::_resolve_group(state, kLongTitleText);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, kLongTitle);
    // The 32-character title was tried once as an id. That miss did not cost a further attempt,
    // because the title search followed at once.
    EXPECT_EQ(portal.requests("/community/groups/" + kLongTitleText).size(), 1u);

    // Roads among Roads Maintenance and another organization's public Roads.
    portal.clear_requests();
    g = dd::_resolve_group(state, "Roads");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, kRoads);
    // The organization id in the query keeps the other organization's Roads out of the results, so
    // no duplicate is reported.
    EXPECT_EQ(group_queries(), (std::vector<std::string>{"title:\"Roads\" AND orgid:Org0123456789abc"}));
    EXPECT_TRUE(warnings().empty());

    // A title ending in a backslash stays one quoted phrase.
    portal.clear_requests();
    // Without an organization id the query carries no "AND orgid:" part, which the exact
    // comparisons below depend on.
    state->org_id.clear();
    EXPECT_FALSE(dd::_resolve_group(state, "Roads\\"));
    // The backslash is doubled in the query, since a single one would escape the closing quote.
    // Only the first query is compared because a miss repeats the search.
    EXPECT_EQ(group_queries().front(), "title:\"Roads\\\\\"");

    // Without the organization scope the other organization's Roads would be a duplicate.
    portal.clear_requests();
    EXPECT_TRUE(dd::_resolve_group(state, "Roads"));
    EXPECT_EQ(warnings().size(), 1u) << "unscoped, two groups share the title";
}

TEST_F(GroupResolution, DuplicateTitleWarnsAndUsesTheFirst) {
    // The organization has both "Water" and "water ", which count as the same title. The first one
    // listed is used.
    const auto g = dd::_resolve_group(state, "Water");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, kWater);
    const std::string expected = "group filter: 2 groups share the title 'Water'; using the first (id " + kWater +
                                 "). Specify the group ID to target a specific one.";
    // The same text goes to three places: the run's warnings and the log take it unchanged, the
    // console adds an indent and "WARNING: ".
    EXPECT_EQ(warnings(), std::vector<std::string>{expected});
    EXPECT_TRUE(console->has("  WARNING: " + expected + "\n"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, expected));
}

// The 18 seconds are six times the 3-second pause, one for each failed attempt, the last included.
TEST_F(GroupResolution, AMissCostsSixSearchesAndEighteenSecondsOfPauses) {
    EXPECT_FALSE(dd::_resolve_group(state, "Nowhere"));
    EXPECT_EQ(group_queries().size(), 6u);
    EXPECT_DOUBLE_EQ(waited(), 18.0);
}

TEST_F(GroupResolution, RateLimitedSearchWaitsAMinuteThenRetries) {
    // The timed call's own ten rate-limit retries are spent first; then resolution waits 60 s.
    std::vector<Fault> faults(11, Fault::status(429));
    portal.script("/sharing/rest/community/groups$", faults);
    const auto g = dd::_resolve_group(state, "Parks");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, kParks);
    EXPECT_EQ(group_queries().size(), 12u);
    const std::string line = "_resolve_group: rate-limited resolving 'Parks'; waiting 60s before retry.";
    EXPECT_EQ(lines_starting("_resolve_group:"), std::vector<std::string>{line});
    EXPECT_TRUE(logs->has_exact(logging::WARNING, line));
    // The timed call's back-off (10, 30, 60, 120, then 300 s), then 60 s and the 3 s pause.
    EXPECT_DOUBLE_EQ(waited(), 10 + 30 + 60 + 120 + 6 * 300 + 60 + 3);
}

// The run is cancelled while the first title search is being served. That one search is counted,
// but neither a pause nor a second attempt follows it.
TEST_F(GroupResolution, CancellationRaisesWithinOneSlice) {
    const CancelOnRequest cancel(*state, portal, "/sharing/rest/community/groups$");
    try {
        dd::_resolve_group(state, "Nowhere");
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during group resolution");
    }
    EXPECT_EQ(group_queries().size(), 1u);
    EXPECT_DOUBLE_EQ(waited(), 0.0);
}

using GroupFilterValidation = GroupTest;

TEST_F(GroupFilterValidation, RewritesTheFilterWithItsWarnings) {
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        std::vector<std::string> validated;
        std::vector<std::string> warned;
    };
    // The whole entry is tried before any split, which is why "North, South Team" survives.
    // Entries that resolve stay as typed, blanks included, while parts gained from a split are
    // trimmed. Validation drops blank entries silently but does not merge "Parks" with its own id,
    // so one group can remain listed twice.
    const Case cases[] = {
        {"good entries unchanged", {" Roads", "Parks"}, {" Roads", "Parks"}, {}},
        {"a title with a comma is never split", {"North, South Team"}, {"North, South Team"}, {}},
        {"two titles joined by a comma",
         {"Roads, Parks"},
         {"Roads", "Parks"},
         {"[GROUP] 'Roads, Parks' could not be resolved as a single group, but its comma-split parts all resolve. "
          "Treating as 2 groups: Roads; Parks. Use semicolons to separate next time (group names can contain commas, "
          "so commas are ambiguous)."}},
        {"one good and one bad part",
         {"Parks", "Roads, Rodes"},
         {"Parks", "Roads"},
         {"[GROUP] 'Roads, Rodes' could not be resolved. Splitting on commas: 1 part(s) resolved (Roads), 1 dropped "
          "(not found: 'Rodes'). Backup will read from the resolved group(s) only. Use semicolons to separate, and "
          "double-check the dropped part(s) - they may be typos."}},
        {"blank and duplicate entries",
         {"  ", "Parks", kParks},
         {"Parks", kParks},
         {}},
        {"an unresolved entry among good ones",
         {"Parks", "Parcs"},
         {"Parks"},
         {"[GROUP] 'Parcs' could not be resolved. Check that the group name or ID matches exactly as it appears in your "
          "portal. Dropping this entry."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->discovery_warnings.clear();
        BackupConfig config;
        config.groups = c.groups;
        dd::_validate_group_filter(state, config);
        // The config passed in is rewritten in place; validation hands its result back through it.
        EXPECT_EQ(config.groups, c.validated);
        EXPECT_EQ(warnings(), c.warned);
        for (const auto& w : c.warned) {
            EXPECT_TRUE(console->has(w + "\n"));
            EXPECT_TRUE(logs->has_exact(logging::WARNING, w));
        }
    }
}

TEST_F(GroupFilterValidation, NothingResolvedStopsTheRun) {
    // The folder is created first so that its removal can be observed.
    std::filesystem::create_directories(state->dirName);
    BackupConfig config;
    // The last entry is blank and is dropped without a search or a warning. ", ," is not blank, so
    // it is searched as a whole and reported, but its parts are empty and cost no further
    // searches.
    config.groups = {"Rodes, Parcs", ", ,", "   "};
    try {
        dd::_validate_group_filter(state, config);
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(),
                  "None of the groups you specified could be resolved. Backup aborted because the group filter would "
                  "match zero items. See the warnings above for the specific entries that failed.");
    }
    // The list is already emptied when the exception leaves, so code that catches it finds no
    // entries in the config.
    EXPECT_TRUE(config.groups.empty());
    EXPECT_FALSE(std::filesystem::exists(state->dirName)) << "the empty backup folder is removed";
    const std::string no_part = "could not be resolved. Comma-split parts also do not resolve. Check that the group name "
                                "or ID matches exactly as it appears in your portal, and use semicolons if you meant to "
                                "list multiple. Dropping this entry.";
    EXPECT_EQ(warnings(), (std::vector<std::string>{"[GROUP] 'Rodes, Parcs' " + no_part, "[GROUP] ', ,' " + no_part}));
    // Each miss costs six searches and 18 s: "Rodes, Parcs" and its two parts, and ", ," as a whole.
    EXPECT_EQ(group_queries().size(), 24u);
    EXPECT_DOUBLE_EQ(waited(), 72.0);
}

TEST_F(GroupFilterValidation, ACancelledRunEndsAsACancellation) {
    // With the flag set before the call, no entry gets resolved. The cancellation must win over
    // the "none resolved" outcome, which would otherwise report a configuration error for valid
    // groups.
    state->_cancelled = true;
    BackupConfig config;
    config.groups = {"Parks", "Roads"};
    EXPECT_THROW(dd::_validate_group_filter(state, config), CancelledInterrupt);
    EXPECT_TRUE(warnings().empty()) << "no skip warnings for a cancelled run";
    EXPECT_TRUE(portal.requests("/community/groups").empty());
}

using GroupSearch = GroupTest;

TEST_F(GroupSearch, ItemsOfTheGroupsEachUnderItsFirstGroup) {
    BackupConfig config;
    // Three entries name two groups, because the last is the id of Parks.
    config.groups = {"Parks", "Roads", kParks};
    const auto items = dd::_search_by_group(state, config);
    // The temporary item, the relic and (as admin sees it) every shared item: road-a is in both groups.
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"road-a", "park-a", "road-b", "foreign-1"}));
    // Configured order decides here, not the portal's listing order: Parks is named first, so
    // road-a is filed under Parks although Roads is listed earlier. The second reading of Parks
    // adds nothing.
    EXPECT_EQ(state->item_group_dict,
              (std::map<std::string, std::string>{
                  {"road-a", "Parks"}, {"park-a", "Parks"}, {"road-b", "Roads"}, {"foreign-1", "Roads"}}));
    EXPECT_TRUE(console->has("\nSearching for group Parks...\n"));
    EXPECT_TRUE(console->has("\nGroup 'Roads' found. Getting item list...\n"));
    // Each listed group's content read once per entry: Parks twice (by title and by id).
    EXPECT_EQ(portal.requests("/sharing/rest/search").size(), 3u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(GroupSearch, GroupAndFolderFiltersConflict) {
    std::filesystem::create_directories(state->dirName);
    BackupConfig config;
    config.groups = {"Roads"};
    config.folders = {"Roads"};
    const std::string message =
        "You entered both a group name and folder name(s). You can only use one of these parameters at a time.";
    // The conflict is refused before any group is looked up or announced. The message is both
    // printed and thrown, and the empty backup folder is removed.
    try {
        dd::_search_by_group(state, config);
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), message);
    }
    EXPECT_TRUE(console->has(message + "\n"));
    EXPECT_FALSE(console->has("Searching for group"));
    EXPECT_TRUE(portal.requests("/community/groups").empty());
    EXPECT_FALSE(std::filesystem::exists(state->dirName));
}

// On the real clock: a listing of 100 pages takes longer in real time than a fake clock lets a
// timed call live.
TEST(GroupSearchCap, AGroupAtTheResultLimitIsReportedAndStillUsed) {
    ScopedLogCapture logs;
    FakePortal portal(groups_org());
    SearchFakes search(portal);
    serve_groups_and_folders(portal);
    auto state = signed_in_state(portal);
    state->org_id = kOrgId;
    Console console(*state);
    // Only the exact query for this group's content gets the generated records; every other query
    // gets nullopt.
    search.set_hits([](const std::string& q, const std::string&) -> std::optional<RecordSource> {
        if (q != "group:" + kWater) return std::nullopt;
        // The records are made by index, from big-0 to big-9999. Exactly 10,000 results already
        // count as hitting the limit, so a full listing is reported even though nothing shows
        // whether more items exist.
        return RecordSource::generated(10000, [](std::int64_t i) { return small_record(fmt::format("big-{}", i), "alice"); });
    });
    BackupConfig config;
    config.groups = {kWater};
    const auto items = dd::_search_by_group(state, config);
    EXPECT_EQ(items.size(), 10000u);
    // The entry was an id, but the warning names the group by its title.
    EXPECT_EQ(state->discovery_warnings,
              (std::vector<std::string>{"Discovery incomplete: the group 'Water' hit Esri's 10,000-result query limit. "
                                        "Items beyond it were not backed up. Contact us for support."}));
}

TEST_F(GroupSearch, AGroupLostAfterValidationIsSkippedWithAWarning) {
    // Validation finds Parks by id; then the group is gone.
    BackupConfig config;
    config.groups = {kParks, "Roads"};
    // Seven answers are scripted: the first lets validation find the group, and the other six fail
    // all six attempts made at retrieval. With fewer faults a later attempt would find Parks again
    // and no skip would be reported.
    std::vector<Fault> faults(7, Fault::envelope(400, "Group does not exist or is inaccessible."));
    faults.front() = Fault::ok();
    portal.script("/sharing/rest/community/groups/" + kParks, faults);
    const auto items = dd::_search_by_group(state, config);
    // The search goes on with the next group. road-a is still returned because Roads holds it too,
    // while park-a is lost along with Parks.
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"road-a", "road-b", "foreign-1"}));
    const std::string skip = "[GROUP] '" + kParks +
                             "' resolved during validation but failed during item retrieval (likely transient AGOL "
                             "error). Skipping this group; items shared to it will not be in this backup.";
    EXPECT_EQ(warnings(), std::vector<std::string>{skip});
    EXPECT_TRUE(console->has("\n" + skip + "\n"));
}

}  // namespace
}  // namespace vellumir::testing
