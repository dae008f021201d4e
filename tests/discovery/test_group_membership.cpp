// The group-sort mapping and the items shared with the signed-in account's groups, over HTTP:
// which group an item is filed under, which groups are read at all, other organizations' items,
// relics, failed groups, the Unicode group filter and the publication under the run's lock.

#include "group_fixture.hpp"

#include "companions/run/item_registry.hpp"

#include <atomic>
#include <thread>

namespace vellumir::testing {
namespace {

using GroupSort = GroupTest;

// Two discovery steps run here against a fake organization: one maps each found item to a group
// for sorting, the other collects items shared with the signed-in account's groups. In both, an
// item belongs to the first group in listing order that holds it. Their results come back partly
// as a return value and partly through the run state, so the tests check both. The group-shared
// tests sign in as bob first and pass in an item he already owns, which must not be returned.
// Portal changes and faults have to be in place before the step is called.
TEST_F(GroupSort, FirstGroupInListingOrderWinsAndOnlyOurGroupsAreListed) {
    BackupConfig config;
    const auto items = dd::_search_for_group_sort(state, config);
    // The mapping is written to the run state, not returned. at() throws for a missing id, so an
    // unmapped item ends the test at that line.
    const auto& map = state->item_group_dict;
    EXPECT_EQ(map.at("road-a"), "Roads") << "Roads is listed before Parks";
    EXPECT_EQ(map.at("park-a"), "Parks");
    EXPECT_EQ(map.at("ns-a"), "North, South Team");
    EXPECT_EQ(map.at("strasse-a"), "Straße");
    EXPECT_EQ(map.count("root-a"), 0u);
    EXPECT_EQ(map.count("relic-a"), 0u) << "only found items are mapped";
    EXPECT_TRUE(console->has("Searching for items and building group mappings...\n"));
    // The second number is found minus mapped items. This holds only while every mapped id is
    // among the found items; otherwise the unsigned subtraction would give a wrong count or wrap
    // around.
    EXPECT_TRUE(console->has(fmt::format("Found {} items in groups, {} items not in any group\n", map.size(),
                                         items.size() - map.size())));
    EXPECT_EQ(group_queries(), std::vector<std::string>{"orgid:Org0123456789abc"}) << "never '*'";
    EXPECT_TRUE(portal.requests("/community/groups/" + kForeignRoads).empty());
}

TEST_F(GroupSort, StopsReadingGroupsOnceEveryItemIsMapped) {
    BackupConfig config;
    config.owner_filter = "bob";  // the quick scan then finds only road-b, which Roads lists
    const auto items = dd::_search_for_group_sort(state, config);
    EXPECT_EQ(item_ids(items), std::vector<std::string>{"road-b"});
    EXPECT_EQ(state->item_group_dict, (std::map<std::string, std::string>{{"road-b", "Roads"}}));
    // Listing order puts Roads before Roads Maintenance and Parks. Once Roads has supplied road-b
    // nothing is left to map, so the two later groups are never requested.
    EXPECT_EQ(portal.requests("/community/groups/" + kRoads).size(), 1u);
    EXPECT_TRUE(portal.requests("/community/groups/" + kRoadsMaint).empty());
    EXPECT_TRUE(portal.requests("/community/groups/" + kParks).empty());
    EXPECT_TRUE(console->has("Found 1 items in groups, 0 items not in any group\n"));
}

TEST_F(GroupSort, WithoutAnOrganizationIdReadsItOrMapsNothing) {
    state->org_id.clear();
    BackupConfig config;
    config.owner_filter = "bob";
    dd::_search_for_group_sort(state, config);
    // With no id in the state, the step reads it from the portal and still sends the scoped query.
    EXPECT_EQ(group_queries(), std::vector<std::string>{"orgid:Org0123456789abc"});
    EXPECT_EQ(state->item_group_dict.size(), 1u);

    portal.clear_requests();
    // The second call has to read the id again, so this fault reaches it: the first call did not
    // leave the id in the run state.
    portal.script("/sharing/rest/portals/self$", {Fault::status(500)});
    dd::_search_for_group_sort(state, config);
    EXPECT_TRUE(group_queries().empty());
    // The first call had mapped road-b, so an empty map shows that each call replaces the old
    // mapping, even when grouping is skipped.
    EXPECT_TRUE(state->item_group_dict.empty());
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Group sorting skipped: the organization id could not be read, so every item goes to the "
                              "No Group folder. No items are missing from the backup."});
    EXPECT_TRUE(console->has("Found 0 items in groups, 1 items not in any group\n"));
}

// In the unchanged organization bob is a member of three groups: Roads, Parks and Straße. The
// registry is set up here because relics met during the scan are recorded in it.
class GroupShared : public GroupTest {
protected:
    void SetUp() override {
        GroupTest::SetUp();
        sign_in_as("bob");
        state->item_registry = std::make_shared<ItemRegistry>();
    }
    // Only the id is filled in, and that is enough for road-b to be left out of what Roads shares.
    dd::Items owned() {
        PortalItem own;
        own.id = "road-b";
        return {own};
    }
};

TEST_F(GroupShared, AddsEachSharedItemOnceWithItsFirstGroup) {
    BackupConfig config;
    // A reader of the published list while the scan runs: the list is replaced under the lock.
    std::atomic<bool> stop{false};
    // The reader holds the lock for every look at the list. If the step replaced the list without
    // the lock, the two threads would race, which is undefined behaviour.
    std::thread reader([&] {
        while (!stop) {
            auto lock = state->lock();
            (void)state->group_shared_items.size();
        }
    });
    const auto items = dd::_discover_group_shared_items(state, config, owned());
    // The flag must be set before join(), or the reader would loop forever and join() would not
    // return.
    stop = true;
    reader.join();

    // The order follows the groups: road-a comes from Roads, and Parks then adds only park-a
    // because road-a is already taken.
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"road-a", "park-a", "strasse-a"}))
        << "not the owned item, not another organization's, not a temporary item or a relic";
    EXPECT_EQ(state->group_shared_item_groups,
              (std::map<std::string, std::string>{{"road-a", "Roads"}, {"park-a", "Parks"}, {"strasse-a", "Straße"}}));
    EXPECT_EQ(item_ids(state->group_shared_items), item_ids(items));
    const auto relics = state->item_registry->items_in_skip_category(SkipCategory::OFFLINE_RELIC);
    ASSERT_EQ(relics.size(), 1u) << "the relic shared to two groups is registered once";
    EXPECT_EQ(relics[0].id, "relic-a");
    EXPECT_TRUE(console->has("Scanning 3 group(s) for shared items...\n"));
    EXPECT_TRUE(console->has("Found 3 group-shared item(s) across 3 group(s).\n"));
    // Roads holds road-a, road-b, foreign-1 and relic-a. The owned item, the foreign one and the
    // relic drop out, which leaves one.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Group 'Roads': 1 shared item(s) found"));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(GroupShared, AMemberGroupWithoutAnIdIsSkippedWithAWarning) {
    struct Case {
        const char* name;
        nlohmann::json record;  // what the portal says of the group "Roads" besides its title
        bool scanned;
    };
    // A missing id falls back to "groupid", and an empty string counts as missing in either field.
    // Only the last case leaves a usable id, so only there is road-a filed under Roads.
    const Case cases[] = {
        {"empty id", {{"id", ""}}, false},
        {"null id", {{"id", nullptr}}, false},
        {"null id, empty groupid", {{"id", nullptr}, {"groupid", ""}}, false},
        {"null id, groupid given", {{"id", nullptr}, {"groupid", kRoads}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra fields are replaced as a whole, so a case inherits nothing from the one before
        // it.
        portal.with_org([&](FakeOrg& org) {
            for (auto& g : org.groups)
                if (g.id == kRoads) g.extra = c.record;
        });
        portal.clear_requests();
        // Without this, a road-a entry left by an earlier case could satisfy the look-up below.
        state->group_shared_item_groups.clear();
        // A capture per case keeps the skip messages of the first three cases away from the last
        // one, which expects none.
        ScopedLogCapture case_logs;
        BackupConfig config;
        const auto items = dd::_discover_group_shared_items(state, config, owned());

        for (const auto& r : portal.requests("/sharing/rest/search$")) {
            const std::string q = r.param_or("q", "");
            // "group:" has six characters, so the query must be longer than its position plus 6. A
            // bare "group:" at position 0 has size 6 and fails.
            const auto at = q.find("group:");
            EXPECT_TRUE(at == std::string::npos || q.size() > at + 6) << "a group search without a term: " << q;
        }
        // The skip is only logged. The list of discovery warnings stays empty even when Roads is
        // left out.
        EXPECT_EQ(case_logs->has_exact(logging::WARNING, "Skipping member group 'Roads': the portal gave it no id"),
                  !c.scanned);
        const auto road = state->group_shared_item_groups.find("road-a");
        ASSERT_NE(road, state->group_shared_item_groups.end()) << "road-a is shared to Parks too";
        EXPECT_EQ(road->second, c.scanned ? "Roads" : "Parks");
        EXPECT_FALSE(items.empty()) << "the other groups are still read";
        EXPECT_TRUE(warnings().empty());
    }
}

TEST_F(GroupShared, GroupFilterFoldsCaseFully) {
    struct Case {
        std::vector<std::string> groups;
        std::vector<std::string> found;
        std::string line;
    };
    // Full folding turns "ß" into "ss", so " STRASSE " matches "Straße" once trimmed; lowering
    // letter by letter would miss it. A filter holding only blanks is still a filter: it matches
    // no group and the scan is skipped, instead of widening to all groups.
    const Case cases[] = {
        {{" STRASSE "}, {"strasse-a"}, "Scanning 1 group(s) for shared items...\n"},
        {{"AAAA0000000000000000000000000003"}, {"road-a", "park-a"},  // Parks by its id, in capitals
         "Scanning 1 group(s) for shared items...\n"},
        {{"  "}, {}, "No member groups match the configured group filter; skipping the group-shared scan.\n"},
    };
    for (const auto& c : cases) {
        BackupConfig config;
        config.groups = c.groups;
        EXPECT_EQ(item_ids(dd::_discover_group_shared_items(state, config, owned())), c.found);
        EXPECT_TRUE(console->has(c.line)) << c.line;
    }
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Group-shared discovery restricted by the group filter: 1 of 3 member "
                                               "group(s) match config.groups"));
}

TEST_F(GroupShared, FailedGroupsAreNamedFiveAtMost) {
    // Bob joins every non-public group that has no members yet, which leaves groups to read even
    // after six have failed.
    portal.with_org([](FakeOrg& org) {
        for (auto& g : org.groups)
            if (g.access != "public" && g.members.empty()) g.members.push_back("bob");
    });
    // Member groups in order: Roads, Roads Maintenance, Parks, Water, "water ", North, South Team, ...
    struct Case {
        int failures;
        std::string labels;
    };
    // Five failures are all named. With six, the fifth name is followed directly by "..."; the
    // blank before the dots belongs to the title "water " itself.
    for (const auto& c : {Case{5, "Roads, Roads Maintenance, Parks, Water, water "},
                          Case{6, "Roads, Roads Maintenance, Parks, Water, water ..."}}) {
        state->discovery_warnings.clear();
        // One fault per failing group is enough, because a failed group search is not retried. The
        // first groups in order take the faults.
        portal.script("/sharing/rest/search$", std::vector<Fault>(static_cast<std::size_t>(c.failures),
                                                                  Fault::envelope(400, "Unable to perform query.")));
        BackupConfig config;
        const auto items = dd::_discover_group_shared_items(state, config, owned());
        // However many groups fail, there is a single warning with the count and the names. The
        // reason for each failure goes to the log.
        EXPECT_EQ(warnings(), std::vector<std::string>{fmt::format(
                                  "Discovery incomplete: could not enumerate group-shared items for {} group(s) ({}), so "
                                  "items shared via them may not have been backed up. Re-run; usually transient. If it "
                                  "persists, contact us for support.",
                                  c.failures, c.labels)});
        EXPECT_TRUE(logs->has("Could not scan group 'Roads': ", logging::WARNING));
        EXPECT_FALSE(items.empty()) << "the groups after the failed ones are still read";
    }
}

TEST_F(GroupShared, UnreadableMembershipEndsTheStepQuietly) {
    // The first request is answered normally and the second fails, so the fault falls on reading
    // the memberships.
    portal.script("/sharing/rest/community/self$", {Fault::ok(), Fault::envelope(400, "Unable to read groups.")});
    BackupConfig config;
    // The failure is turned into an empty result and does not reach the caller as an exception.
    EXPECT_TRUE(dd::_discover_group_shared_items(state, config, owned()).empty());
    EXPECT_TRUE(console->has("[!] Could not retrieve user groups: "));
    EXPECT_TRUE(logs->has("Could not retrieve user groups: ", logging::ERROR));
}

}  // namespace
}  // namespace vellumir::testing
