// The category-primary and tag-primary searches over HTTP: schema resolution, stale index
// results, results without categories, exact tags against the portal's word matching, tags that
// need quoting, and searches that keep failing.

#include "scan_fixture.hpp"

#include "companions/run/categories.hpp"
#include "companions/runtime/errors.hpp"

#include <algorithm>
#include <chrono>

namespace vellumir::testing {
namespace {


// Alice's three items sit exactly at Water, bob's at Planning, and carol's one level below Water
// at Mains, a path the schema does not list. The outer "Categories" node supplies the first part
// of each path, so Water becomes /Categories/Utilities/Water.
FakeOrg categorized_org() {
    auto org = admin_org();
    org.category_schema = nlohmann::json::parse(R"([{"title": "Categories", "categories": [
        {"title": "Utilities", "categories": [{"title": "Water", "categories": []}]},
        {"title": "Planning", "categories": []}, {"title": "Parks", "categories": []}]}])");
    org.users.push_back(member("alice"));
    add_owned_items(org, "alice", 3, {}, {"/Categories/Utilities/Water"});
    add_owned_items(org, "bob", 1, {}, {"/Categories/Planning"});
    add_owned_items(org, "carol", 1, {}, {"/Categories/Utilities/Water/Mains"});
    return org;
}

class CategoryPrimaryTest : public ScanTest {
protected:
    CategoryPrimaryTest() : ScanTest(categorized_org()) {}
};

// The Water search draws five hits: alice's three, bob's scripted stale one and carol's deeper
// one. The last two carry categories without the searched path and are dropped. alice-002 carries
// none, so nothing contradicts the server's filter and it stays, which gives the printed count of
// 3.
TEST_F(CategoryPrimaryTest, ResolvesDropsStaleResultsAndKeepsBlankOnes) {
    search.add_stale_hit("/Categories/Utilities/Water", "bob-000");  // moved to Planning; the index lags
    search.blank_categories("alice-002");
    BackupConfig config;
    // The first entry matches only if case and the blanks around the slash are ignored, the second
    // matches nothing, and the third differs from the schema in case alone.
    config.categories = {"utilities / water", "Nowhere/Else", "/categories/parks"};
    const auto items = dd::_search_by_categories_primary(state, config);
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"alice-000", "alice-001", "alice-002"}));
    EXPECT_EQ(items[2].raw["categories"], nlohmann::json({"/Categories/Utilities/Water"}))
        << "a result without categories gets the searched path";

    // The fallback "x" tells a missing `q` from an empty one: the search must send `q` and leave
    // it empty. Three entries make two requests, because the unmatched one is not searched.
    std::vector<std::string> searched;
    for (const auto& r : portal.requests(kSearch)) {
        searched.push_back(r.param_or("categories", ""));
        EXPECT_EQ(r.param_or("q", "x"), "");
    }
    EXPECT_EQ(searched, (std::vector<std::string>{"/Categories/Utilities/Water", "/Categories/Parks"}));

    EXPECT_TRUE(console->has("Searching for categorized items...\n"));
    const std::string unmatched = "[CATEGORY] 'Nowhere/Else' not found in org schema; will be applied as a client-side "
                                  "filter only";
    EXPECT_TRUE(console->has(unmatched + "\n"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, unmatched));
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "[CATEGORY] Dropping search result 'bob item 0': its categories ['/Categories/Planning'] "
                                "do not include '/Categories/Utilities/Water' (likely a stale index entry)."));
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "[CATEGORY] Dropping search result 'carol item 0': its categories "
                                "['/Categories/Utilities/Water/Mains'] do not include '/Categories/Utilities/Water' "
                                "(likely a stale index entry)."))
        << "a deeper path is not the searched one";
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[CATEGORY] 1 result(s) for '/Categories/Utilities/Water' came back with "
                                               "no categories on the result (absent or empty field); kept on the strength "
                                               "of the server-side category filter."));
    EXPECT_TRUE(console->has("3 item(s) found in category '/Categories/Utilities/Water'\n"));
    EXPECT_TRUE(console->has("No items found in category '/Categories/Parks'\n"));
}

// A schema that cannot be read differs from one that lacks the entry: the path is searched as
// typed and nothing is reported as unmatched. Carol's deeper item still does not count, which
// leaves alice's three.
TEST_F(CategoryPrimaryTest, UnreadableSchemaSearchesTheEntriesAsTyped) {
    portal.script("/sharing/rest/portals/self/categorySchema", {Fault::status(500)});
    BackupConfig config;
    config.categories = {"/Categories/Utilities/Water"};
    config.incremental_days = 7;
    EXPECT_EQ(dd::_search_by_categories_primary(state, config).size(), 3u);
    EXPECT_FALSE(console->has("item(s) found in category")) << "an incremental run prints no count";
    EXPECT_FALSE(console->has("not found in org schema"));
}

TEST(Categories, ResolvedAgainstTheSchemaOrTakenAsTyped) {
    const std::vector<std::string> schema = {"/Categories/Utilities", "/Categories/Utilities/Water", "/Categories/Parks"};
    // Empty entries vanish, while duplicates stay: "Parks" and "parks" both resolve to
    // /Categories/Parks, so it is listed twice. A path below a known one, such as Parks/Trails, is
    // unmatched and does not fall back to its parent.
    const auto r = resolve_categories({"utilities\\water", "", "/Categories/Parks/Trails", "Parks", "parks"}, schema);
    EXPECT_EQ(r.resolved, (std::vector<std::string>{"/Categories/Utilities/Water", "/Categories/Parks", "/Categories/Parks"}));
    EXPECT_EQ(r.unmatched, std::vector<std::string>{"/Categories/Parks/Trails"});
    // With no schema at all, the typed text is kept as it is, backslash included, and only the
    // blank entry is dropped. Nothing can be unmatched, since there was nothing to match against.
    const auto typed = resolve_categories({"utilities\\water", " "}, std::nullopt);
    EXPECT_EQ(typed.resolved, std::vector<std::string>{"utilities\\water"});
    EXPECT_TRUE(typed.unmatched.empty());
}

// ---- tags, against the sample organization ----

class TagPrimaryTest : public ScanTest {
protected:
    TagPrimaryTest() : ScanTest(FakeOrg::load(source_dir() / "examples" / "sample-org.json")) {}
    void SetUp() override {
        ScanTest::SetUp();
        // The sample organization's administrator, so that every item is visible.
        const auto token = portal.issue_token("demo_admin");
        // Runs after ScanTest::SetUp because it replaces the token and client made there; the
        // session is reused.
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(portal.base_url(), token, options));
    }
    // Counts items straight from the organization, as the expected value for the searches. Case is
    // ignored in both modes: "Water Quality" counts for "water" as a substring but not as an exact
    // tag. An item with several matching tags counts once.
    std::size_t tagged(const std::string& tag, bool exactly) {
        return static_cast<std::size_t>(portal.with_org([&](FakeOrg& org) {
            return std::count_if(org.items.begin(), org.items.end(), [&](const FakeItem& i) {
                return std::any_of(i.tags.begin(), i.tags.end(), [&](std::string_view t) {
                    return exactly ? dd::lower(t) == dd::lower(tag) : dd::lower(t).find(dd::lower(tag)) != std::string::npos;
                });
            });
        }));
    }
};

TEST_F(TagPrimaryTest, ExactTagsOnlyAndQuotedQueries) {
    // Without items that match only as a substring, the exact-tag check below would pass even if
    // no filtering took place.
    ASSERT_GT(tagged("water", false), tagged("water", true)) << "the sample organization has 'Water Quality' items";
    BackupConfig config;
    config.tags = {"water", "Children's Services", "no such tag"};
    const auto items = dd::_search_by_tags_primary(state, config);
    const std::size_t water = tagged("water", true);
    const std::size_t children = tagged("Children's Services", true);
    ASSERT_GT(children, 0u);
    EXPECT_EQ(items.size(), water + children);
    // Results follow the order of config.tags, so the first `water` entries come from the first
    // tag's search.
    for (std::size_t k = 0; k < water; ++k)
        EXPECT_TRUE(std::any_of(items[k].tags.begin(), items[k].tags.end(), [](std::string_view t) { return dd::lower(t) == "water"; }))
            << items[k].title;
    std::vector<std::string> queries;
    for (const auto& r : portal.requests(kSearch)) queries.push_back(r.param_or("q", ""));
    // The tag stands in double quotes, which leaves the apostrophe in "Children's Services" as it
    // is.
    EXPECT_EQ(std::count(queries.begin(), queries.end(), R"(tags:"water")"), 1);
    EXPECT_EQ(std::count(queries.begin(), queries.end(), R"(tags:"Children's Services")"), 1);
    EXPECT_TRUE(console->has("Searching for tagged items...\n"));
    EXPECT_TRUE(console->has(fmt::format("{} item(s) found with tag 'water'\n", water)));
    EXPECT_TRUE(console->has(fmt::format("{} item(s) found with tag 'Children's Services'\n", children)));
    EXPECT_TRUE(console->has("No items found with tag 'no such tag'\n"));
}

TEST_F(TagPrimaryTest, SearchTimingOutEveryTimeStopsTheRun) {
    // Six faults use up the whole retry budget. Once a script is spent the portal answers
    // normally, so a seventh attempt would succeed and the test would reach FAIL().
    portal.script(kSearch, std::vector<Fault>(6, Fault::delay(std::chrono::seconds(5))));
    BackupConfig config;
    config.tags = {"water"};
    try {
        dd::_search_by_tags_primary(state, config);
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), "Tag query failed after multiple attempts: Query timed out");
    }
    EXPECT_EQ(state->discovery_warnings.size(), 6u) << "one time-out warning per attempt";
}

TEST_F(CategoryPrimaryTest, SearchFailingEveryTimeStopsTheRun) {
    // The same budget of six applies to HTTP errors. The message ends with the error of the failed
    // search, here the status 500, where the tag test has the time-out.
    portal.script(kSearch, std::vector<Fault>(6, Fault::status(500)));
    BackupConfig config;
    config.categories = {"/Categories/Planning"};
    try {
        dd::_search_by_categories_primary(state, config);
        FAIL() << "expected ConfigurationError";
    } catch (const ConfigurationError& e) {
        EXPECT_EQ(e.message(), "Category query failed after multiple attempts: The portal at 127.0.0.1 answered HTTP 500 "
                               "for search");
    }
}

}  // namespace
}  // namespace vellumir::testing
