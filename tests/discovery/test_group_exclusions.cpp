// The items of excluded groups, over HTTP against an organization whose group titles a title
// search must tell apart: the exact title choice, the id fall-back, groups that cannot be
// reached, failed look-ups and fetches, and a listing that fails.

#include "group_fixture.hpp"

#include "discovery/filters_detail.hpp"

namespace vellumir::testing {
namespace {

// The tests run the exclusion step against a fake organization and compare the returned items, the
// console lines, the recorded warnings and the requests that reached the portal. An entry goes to
// a title search first, and to a look-up by id only if that search succeeds without an exact
// title. The group's listing is then read and its items are fetched one by one. One portal and one
// run state serve a whole test, so the table test resets what they recorded before each case.
// Faults are scripted before the call and used up by matching requests in order.
const std::string kOldTown = "aaaa0000000000000000000000000009";

// town-a is shared to this group alone, so finding it in a result proves that the title with
// quotes was resolved.
FakeOrg exclusion_org() {
    auto org = groups_org();
    org.groups.push_back(group(kOldTown, "The \"Old\" Town"));
    org.items.push_back(group_item("town-a", "alice", "", {kOldTown}));
    return org;
}

class GroupExclusionTest : public GroupTest {
protected:
    GroupExclusionTest() : GroupTest(exclusion_org()) {}

    // Each call starts from a default config, but the run state is the fixture's and keeps its
    // warnings from one call to the next.
    dd::Items exclude(std::vector<std::string> entries) {
        BackupConfig config;
        config.exclude_groups = std::move(entries);
        return dd::_exclude_group_items(state, config);
    }

    // The console lines, without their line ends.
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        // The loop variable is a copy, so cutting the line end leaves the console's record as it
        // was. The empty check comes first because back() is undefined on an empty string.
        for (auto l : console->lines()) {
            if (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
};

// Printed once, ahead of the first entry. With nothing configured even this line is absent.
const std::string kFound = "Excluding items from specified groups...";
std::string found(const std::string& title) { return "Group '" + title + "' found. Excluding items..."; }
std::string unreachable(const std::string& entry) {
    return "Group '" + entry + "' could not be accessed. Check your entry.";
}

TEST_F(GroupExclusionTest, EntriesByTitleOrIdInConfiguredOrder) {
    // The warning quotes the entry as typed, blanks included, while the "found" line shows the
    // group's own title.
    const std::string shared_roads = "exclude-group: 2 groups share the title '  roads '; using the first (id " + kRoads +
                                     "). Specify the group ID to target a specific one.";
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        // An item listed by two groups appears here twice, because the size of this list is also
        // the expected number of item fetches.
        std::vector<std::string> ids;
        std::vector<std::string> lines;
        std::vector<std::string> warnings;
    };
    // In the last case the three groups give 1 + 4 + 4 = 9 ids, with road-a and relic-a twice. The
    // step does not merge duplicates, so nine fetches are expected too.
    const Case cases[] = {
        {"nothing configured", {}, {}, {}, {}},
        {"an exact title among a longer one and another organization's; trimmed, case-blind",
         {"  roads "},
         {"road-a", "road-b", "foreign-1", "relic-a"},
         {kFound, "  WARNING: " + shared_roads, found("Roads")},
         {shared_roads}},
        {"only a longer title matches: the id look-up finds nothing either",
         {"Maintenance"},
         {},
         {kFound, unreachable("Maintenance")},
         {}},
        {"an id shows the group's own title; an empty group; an entry that names nothing",
         {kParks, "Roads Maintenance", "nosuchgroup"},
         {"road-a", "park-a", "temp-a", "relic-a"},
         {kFound, found("Parks"), found("Roads Maintenance"), unreachable("nosuchgroup")},
         {}},
        {"quotes leave the query but the comparison uses the entry as written; items of two groups listed twice",
         {"The \"Old\" Town", "Parks", "Roads"},
         {"town-a", "road-a", "park-a", "temp-a", "relic-a", "road-a", "road-b", "foreign-1", "relic-a"},
         {kFound, found("The \"Old\" Town"), found("Parks"),
          "  WARNING: exclude-group: 2 groups share the title 'Roads'; using the first (id " + kRoads +
              "). Specify the group ID to target a specific one.",
          found("Roads")},
         {"exclude-group: 2 groups share the title 'Roads'; using the first (id " + kRoads +
          "). Specify the group ID to target a specific one."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new console per case lets printed() start empty, so the lines can be compared as a
        // whole.
        console = std::make_unique<Console>(*state);
        {
            // The braces release the lock before the step under test runs.
            auto lock = state->lock();
            state->discovery_warnings.clear();
        }
        portal.clear_requests();

        const auto result = exclude(c.entries);
        auto ids = item_ids(result);
        // Within a group the listing's order holds; compare each group's share as a set.
        EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
                  std::multiset<std::string>(c.ids.begin(), c.ids.end()));
        EXPECT_EQ(printed(), c.lines);
        EXPECT_EQ(warnings(), c.warnings);
        // Every listed item was fetched afresh, and each entry's title search dropped its quotes.
        EXPECT_EQ(portal.requests("/sharing/rest/content/items/[^/]+$").size(), c.ids.size());
        std::vector<std::string> expected_queries;
        for (auto entry : c.entries) {
            // Only quotes are removed: 'The "Old" Town' is searched as title:"The Old Town", while
            // "  roads " keeps its blanks in the query.
            std::erase(entry, '"');
            expected_queries.push_back("title:\"" + entry + "\"");
        }
        // Exactly one search per entry, in entry order, even when the entry is an id. A miss is
        // not retried here.
        EXPECT_EQ(group_queries(), expected_queries);
    }
}

TEST_F(GroupExclusionTest, GroupsAreTakenInConfiguredOrder) {
    // Each of the two groups holds one item, so the plain sequence of ids shows the order in which
    // the groups were taken.
    const auto ids = item_ids(exclude({"The \"Old\" Town", kNorthSouth}));
    EXPECT_EQ(ids, (std::vector<std::string>{"town-a", "ns-a"}));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Excluding items from group 'The \"Old\" Town'"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Excluding items from group 'North, South Team'"));
    EXPECT_EQ(portal.requests("/sharing/rest/community/groups/" + kNorthSouth + "$").size(), 1u)
        << "an id is looked up once its title search found no exact title";
}

TEST_F(GroupExclusionTest, FailedLookupsAndFetches) {
    // The title search fails for the first entry: one warning, the entry is not accessible, and
    // the next entry is served.
    portal.script("/sharing/rest/community/groups$", {Fault::envelope(400, "Invalid query parameter")});
    // One fetch fails, one finds nothing: the listing's own records stand in for both.
    portal.script("/sharing/rest/content/items/park-a$", {Fault::envelope(500, "Internal error")});
    portal.script("/sharing/rest/content/items/temp-a$", {Fault::envelope(400, "Item does not exist")});

    // The same entry twice shows both outcomes: the first search uses up the scripted fault, the
    // second finds Parks and lists its four items.
    const auto result = exclude({"Parks", "Parks"});
    auto ids = item_ids(result);
    EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()),
              (std::multiset<std::string>{"road-a", "park-a", "temp-a", "relic-a"}));
    // The full console output is compared, so the two failed item fetches must print nothing.
    EXPECT_EQ(printed(), (std::vector<std::string>{kFound, unreachable("Parks"), found("Parks")}));
    const auto warned = logs->find("Could not search for group 'Parks': ", logging::WARNING);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("Invalid query parameter"), std::string::npos) << warned[0];
    EXPECT_EQ(portal.requests("/sharing/rest/community/groups/Parks$").size(), 0u)
        << "an error in the title search leaves the entry unresolved, with no id look-up";
    // Neither fetch is repeated, not even after the 500 envelope.
    EXPECT_EQ(portal.requests("/sharing/rest/content/items/park-a$").size(), 1u);
    EXPECT_EQ(portal.requests("/sharing/rest/content/items/temp-a$").size(), 1u);
}

// Unlike a failed title search or item fetch, a failed listing is not absorbed. The exception
// leaves the step, so the caller never gets a partial exclusion list that looks complete.
TEST_F(GroupExclusionTest, AFailedListingEndsTheStep) {
    portal.script("/sharing/rest/search$", {Fault::envelope(400, "Unable to list the group")});
    EXPECT_THROW(exclude({"Parks", "Water"}), std::exception);
    EXPECT_EQ(printed(), (std::vector<std::string>{kFound, found("Parks")})) << "the next group is never reached";
}

}  // namespace
}  // namespace vellumir::testing
