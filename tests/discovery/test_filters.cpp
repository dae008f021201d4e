// The filters after the search: owner filter against the portal's user records, the final
// pass, the summary and the auto-exclusion note, tags, categories and authoritative-only.

#include "scan_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "discovery/filters_detail.hpp"

#include <optional>

namespace vellumir::testing {
namespace {

// `extra` is written over the base fields, so it can add a field such as "categories" or replace
// one, the title for example. The item is then built through from_json, the path JSON input takes.
PortalItem make_item(const std::string& id, const std::string& type, const std::string& owner = "alice",
                     nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {{"id", id}, {"title", "Item " + id}, {"type", type}, {"owner", owner}};
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return PortalItem::from_json(j);
}

PortalItem tagged(const std::string& id, std::vector<std::string> tags) {
    return make_item(id, "Web Map", "alice", {{"tags", tags}});
}

// Drops the last character of each captured line, the line break, so a printed blank line becomes
// an empty string in the expected lists. For an entry with no characters the length wraps to the
// largest value and substr still gives an empty string.
std::vector<std::string> stripped(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.substr(0, l.size() - 1));
    return out;
}

// Alice is a user of this organization and bob is not added, which is what separates "exists but
// owns no items" from "does not exist" in the cases below.
FakeOrg org_with_alice() {
    auto org = admin_org();
    org.users.push_back(member("alice"));
    return org;
}

class FilterTest : public ScanTest {
protected:
    FilterTest() : ScanTest(org_with_alice()) {}
};

// Each case runs the filter on items made from a list of owners and checks the result or the
// exception, then the recorded warnings and the first console line. When `no_items` is set the
// filter must throw and `kept` is not looked at.
TEST_F(FilterTest, OwnerFilterKeepsNamedOwnersAndExplainsEmptyOnes) {
    struct Case {
        std::string filter;
        bool group_shared;
        std::vector<std::string> owners;  // one item per owner, ids "i0", "i1", ...
        std::vector<std::string> kept;
        std::optional<std::string> no_items;
        std::vector<std::string> warnings;
        std::string line;
    };
    const std::string both_lists = "Every owner in the owner filter is also named by an exclude: entry, so no items can "
                                   "match. Remove each owner from one of the two lists.";
    // Names compare without regard to letter case: "Alice" keeps the items of alice and ALICE. An
    // item with no owner fails an include list but passes an exclude list, so exclude:bob keeps ""
    // and drops BOB. A filter of blanks and commas names nobody and keeps everything. When nothing
    // is left the filter throws, except with group-shared discovery, where the same finding
    // becomes a warning and the result is empty.
    const Case cases[] = {
        {"alice, exclude:alice", false, {"alice"}, {}, both_lists, {}, "Searching for items belonging to alice, excluding alice..."},
        {"alice, exclude:alice", true, {"alice"}, {}, std::nullopt,
         {"Owner filter: no owned items matched alice. If this is unexpected, check the username(s). The backup "
          "continued with group-shared discovery."},
         "Searching for items belonging to alice, excluding alice..."},
        {"Alice", false, {"alice", "ALICE", "bob", ""}, {"i0", "i1"}, std::nullopt, {}, "Searching for items belonging to Alice..."},
        {"exclude:bob", false, {"alice", "", "BOB"}, {"i0", "i1"}, std::nullopt, {},
         "Searching for items belonging to all users, excluding bob..."},
        {"exclude:bob", false, {"bob"}, {},
         std::string("No items were found after excluding bob. The organization's other users may own no items matching "
                     "the requested parameters."),
         {}, "Searching for items belonging to all users, excluding bob..."},
        {"alice, bob", false, {"alice"}, {"i0"}, std::nullopt,
         {"Owner filter: User 'bob' does not exist in this organization. Check the username and try again."},
         "Searching for items belonging to alice, bob..."},
        {"alice", false, {"alice"}, {"i0"}, std::nullopt, {}, "Searching for items belonging to alice..."},
        {"alice, admin", false, {"carol"}, {},
         std::string("User 'alice' exists but owns no items matching the requested parameters. User 'admin' exists but "
                     "owns no items matching the requested parameters."),
         {}, "Searching for items belonging to alice, admin..."},
        {" , ,", false, {"carol", ""}, {"i0", "i1"}, std::nullopt, {}, "Searching for items belonging to all users..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter + (c.group_shared ? " (group-shared)" : ""));
        // The fixture's state and portal outlive one pass of this loop, so warnings and requests
        // are cleared to make each comparison about the current case.
        state->discovery_warnings.clear();
        portal.clear_requests();
        // A new console for each case makes front() the first line that this case printed.
        Console lines(*state);
        BackupConfig config;
        config.owner_filter = c.filter;
        config.include_group_shared = c.group_shared;
        dd::Items items;
        for (std::size_t i = 0; i < c.owners.size(); ++i) items.push_back(make_item("i" + std::to_string(i), "Web Map", c.owners[i]));
        if (c.no_items) {
            try {
                dd::_apply_owner_filter(state, config, items);
                // Without this, a filter that returned normally would let the case pass.
                ADD_FAILURE() << "no NoItemsWarning";
            } catch (const NoItemsWarning& e) {
                EXPECT_EQ(std::string(e.what()), *c.no_items);
            }
        } else {
            EXPECT_EQ(item_ids(dd::_apply_owner_filter(state, config, items)), c.kept);
        }
        EXPECT_EQ(state->discovery_warnings, c.warnings);
        // Only the opening line is compared here; further lines may follow it.
        EXPECT_EQ(stripped(lines.lines()).front(), c.line);
    }
    // One portal look-up per owner to diagnose, none for a single kept owner with items.
    EXPECT_TRUE(logs->has("No items warning: Every owner in the owner filter", logging::WARNING));
}

// Five entries go in and three come out. "t" goes because its title holds the upper-case marker,
// the second "a" because its id was already seen, while "c" stays although its title has the same
// words in lower case: the marker is compared with letter case.
TEST(FinalPass, DropsTemporaryItemsAndLaterCopiesAndCountsFeatureServices) {
    auto state = std::make_shared<BackupState>();
    BackupConfig config;
    dd::Items items{make_item("a", "Feature Service"), make_item("b", "Web Map"),
                    make_item("t", "Feature Service", "alice", {{"title", "roads_TEMP_FOR_BACKUP_123"}}),
                    make_item("a", "Web Map"), make_item("c", "Feature Service", "alice", {{"title", "x_temp_for_backup_"}})};
    items[2].title = "roads_TEMP_FOR_BACKUP_123";
    items[4].title = "x_temp_for_backup_";
    const auto kept = dd::_filter_items(state, items, config);
    ASSERT_EQ(item_ids(kept), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(kept[0].type, "Feature Service");  // the first entry of an id wins

    // Feature services are collected only when incremental_days is zero: 7 leaves fs_items empty,
    // 0 puts in "a" and "c". "b" is a web map and never appears.
    for (const double days : {7.0, 0.0}) {
        // Emptied first, so the second pass shows only what it added itself.
        state->fs_items.clear();
        config.incremental_days = days;
        dd::_categorize_items(state, kept, config);
        EXPECT_EQ(std::vector<std::string>(state->fs_items.begin(), state->fs_items.end()),
                  (days ? std::vector<std::string>{} : std::vector<std::string>{"a", "c"}));
    }
}

// ---- Summary and auto-exclusion note ----

dd::Items generated(std::size_t n) {
    // Each type falls under a different line of the summary: feature services, web maps, web apps,
    // tile layers and other items. Taking them in turn splits a multiple of five evenly, 9000 into
    // five times 1800, and 9001 gives one more feature service.
    const char* types[] = {"Feature Service", "Web Map", "Dashboard", "Map Service", "PDF"};
    dd::Items items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(make_item(std::to_string(i), types[i % 5]));
    return items;
}

// Checks which parts of the summary appear for a given size, tag list, type choice and incremental
// setting, both on the console and in the log.
TEST(Summary, TotalsHintAndBreakdown) {
    const std::string hint = "Your query returned more than 9,000 items. If you have more than 10,000 total items, use "
                             "the 'Deep' query option.";
    struct Case {
        std::size_t n;
        std::vector<std::string> tags;
        std::string item_types;
        double incremental_days;
        std::vector<std::string> lines;
        std::string log;
    };
    // The hint starts above 9000, so 9000 items do not bring it and 9001 do. Asking for feature
    // services only leaves out the breakdown. Three tags add the remark about multiple tags to the
    // console line but not to the log, and that case has no hint in spite of its 12000 items; one
    // tag adds no remark. An incremental run prints and logs nothing.
    const Case cases[] = {
        {9000, {}, "All Items", 0,
         {"Total items: 9000", "--", "1800 feature services", "1800 web maps", "1800 web apps", "1800 tile layers",
          "1800 other items", "--"},
         "Total items: 9000"},
        {9001, {"one"}, "feature services only", 0, {"Total items: 9001", hint}, "Total items: 9001"},
        {12000, {"a", "b", "c"}, "all items except cached tile layers", 0,
         {"Total items: 12000 (some items may have multiple tags)", "--", "2400 feature services", "2400 web maps",
          "2400 web apps", "2400 tile layers", "2400 other items", "--"},
         "Total items: 12000"},
        {10, {}, "All Items", 7, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ScopedLogCapture logs;
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        BackupConfig config;
        config.tags = c.tags;
        config.item_types = c.item_types;
        config.incremental_days = c.incremental_days;
        dd::_print_summary(state, generated(c.n), config);
        EXPECT_EQ(stripped(console.lines()), c.lines);
        // An empty expected log means no INFO record at all, not a record with empty text.
        EXPECT_EQ(logs->at(logging::INFO), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    }
}

TEST(Summary, WebScenesCountAsMapsAndDashboardsAsApps) {
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    BackupConfig config;
    // A portal may write a type in another letter case: it counts as that type all the same.
    dd::_print_summary(state,
                       {make_item("1", "Web Scene"), make_item("2", "Dashboard"), make_item("3", "Map Service"),
                        make_item("4", "Service Definition"), make_item("5", "web mapping application"),
                        make_item("6", "STORYMAP")},
                       config);
    // Three of the six count as apps: the dashboard, the mapping application and the story map.
    // The web scene is the one map, the map service the one tile layer, and the service definition
    // falls to the other items. A group with no items is still printed, as 0.
    EXPECT_EQ(stripped(console.lines()),
              (std::vector<std::string>{"Total items: 6", "--", "0 feature services", "1 web maps", "3 web apps",
                                        "1 tile layers", "1 other items", "--"}));
}

TEST(AutoExcluded, NoteListsServiceDefinitionsAndOperationViews) {
    struct Case {
        std::string get_sd;
        std::vector<std::string> lines;
        std::string log;
    };
    // Only the exact text "yes" keeps service definitions in the backup; "Yes" acts like "no".
    // Operation views are skipped in each case. The counts go by id: o1 is listed twice and counts
    // once, so o1 and o2 make 2, and with the four service definitions that gives 6.
    const Case cases[] = {
        {"no",
         {"\nNOTE: 6 items will be skipped:", "  - 4 Service Definitions", "  - 2 Operation Views", ""},
         "Auto-excluded items: {'Service Definitions': 4, 'Operation Views': 2}"},
        {"Yes",
         {"\nNOTE: 6 items will be skipped:", "  - 4 Service Definitions", "  - 2 Operation Views", ""},
         "Auto-excluded items: {'Service Definitions': 4, 'Operation Views': 2}"},
        {"yes", {"\nNOTE: 2 items will be skipped:", "  - 2 Operation Views", ""}, "Auto-excluded items: {'Operation Views': 2}"},
    };
    // The last two spell their types as some portals do: the same types, skipped alike.
    dd::Items items{make_item("s1", "Service Definition"), make_item("s2", "Service Definition"),
                    make_item("s3", "Service Definition"), make_item("o1", "Operation View"),
                    make_item("o1", "Operation View"), make_item("m", "Web Map"),
                    make_item("s4", "service definition"), make_item("o2", "OPERATION VIEW")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.get_sd);
        ScopedLogCapture logs;
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        BackupConfig config;
        config.get_sd = c.get_sd;
        dd::_report_auto_excluded(items, config, state);
        // The first entry starts with a line break of its own because the blank line and the note
        // are printed in one write. The last entry is the blank line that closes the note.
        EXPECT_EQ(stripped(console.lines()), c.lines);
        EXPECT_EQ(logs->at(logging::INFO), std::vector<std::string>{c.log});
    }
    // Nothing to skip: not even the blank line.
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    BackupConfig config;
    dd::_report_auto_excluded({make_item("m", "Web Map")}, config, state);
    EXPECT_TRUE(console.lines().empty());
}

// ---- Tags ----

TEST(Tags, IncludeAndExcludeCompareWholeTagsInLowerCase) {
    // One item for each way a comparison can go: a tag in another letter case, a tag that merely
    // contains the word, no tags, two tags of which one matches, and a tag with a leading blank.
    const dd::Items items{tagged("parks", {"PARKS"}), tagged("supply", {"water supply"}), tagged("none", {}),
                          tagged("both", {"Water", "roads"}), tagged("blank", {" parks"})};
    struct Case {
        std::vector<std::string> list;
        std::vector<std::string> included;
        std::vector<std::string> excluded;
    };
    // In each case the two results together hold all five items, none twice. "Water" finds "both"
    // but not "water supply", as a tag must match whole. Outer blanks count: " parks" finds
    // "blank" alone, and "parks" does not find it. An untagged item is never included and never
    // excluded.
    const Case cases[] = {
        {{"Water", "parks"}, {"parks", "both"}, {"supply", "none", "blank"}},
        {{" parks"}, {"blank"}, {"parks", "supply", "none", "both"}},
        {{"Straße"}, {}, {"parks", "supply", "none", "both", "blank"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(item_ids(dd::_include_by_tags(items, c.list)), c.included);
        EXPECT_EQ(item_ids(dd::_exclude_by_tags(items, c.list)), c.excluded);
    }
    // The letter case of the wanted tag is ignored, but it must equal a whole tag: "Roads" finds
    // "roads" and not "Roads and Streets".
    EXPECT_EQ(item_ids(dd::exact_tag_items({tagged("a", {"roads", "bridges"}), tagged("b", {"Roads and Streets"}),
                                            tagged("c", {})},
                                           "Roads")),
              std::vector<std::string>{"a"});
}

TEST(Tags, UnmatchedTagsWarnOnTheirChannels) {
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    const dd::Items items{tagged("a", {"Water", ""}), tagged("b", {"parks"})};
    // Of the six entries two give a warning. "water" and " parks" match, the second because blanks
    // around the entry are ignored here; empty and blank entries are skipped; and "waterr", listed
    // twice, is reported twice.
    dd::_warn_about_unmatched_tags(state, items, {"water", " parks", "waterr", "", "  ", "waterr"}, "TAG");
    // The last argument sends the message to the advisories instead of the warnings. On the
    // console and in the log, where it is still a WARNING, it follows the other lines in order of
    // the calls.
    dd::_warn_about_unmatched_tags(state, items, {"Roads"}, "EXCLUDE TAG", true);
    const std::string include_line = "[TAG] 'waterr' did not match any item in this backup. Check the spelling against "
                                     "the tags shown on items in your portal. Tags are case-insensitive but otherwise "
                                     "must match exactly.";
    const std::string exclude_line = "[EXCLUDE TAG] 'Roads' was specified for exclusion but did not appear on any "
                                     "backed-up item, so it excluded nothing. Check the spelling - if this was a typo, "
                                     "no items were filtered out by it. Tags are case-insensitive but otherwise must "
                                     "match exactly.";
    EXPECT_EQ(state->discovery_warnings, (std::vector<std::string>{include_line, include_line}));
    EXPECT_EQ(state->discovery_advisories, std::vector<std::string>{exclude_line});
    EXPECT_EQ(stripped(console.lines()), (std::vector<std::string>{include_line, include_line, exclude_line}));
    EXPECT_EQ(logs->at(logging::WARNING), (std::vector<std::string>{include_line, include_line, exclude_line}));

    // Nothing to validate against: no output on any surface.
    dd::_warn_about_unmatched_tags(state, {}, {"waterr"}, "TAG");
    dd::_warn_about_unmatched_tags(state, items, {}, "TAG");
    // Still the three lines from above: no items and no tags each leave nothing to compare.
    EXPECT_EQ(console.lines().size(), 3u);
}

// ---- Categories ----


FakeOrg category_filter_org() {
    auto org = admin_org();
    // The schema gives the full paths that short names are resolved to: "Utilities/Water" stands
    // for "/Categories/Utilities/Water".
    org.category_schema = nlohmann::json::parse(R"([{"title": "Categories", "categories": [
        {"title": "Utilities", "categories": [{"title": "Water"}, {"title": "Power"}]},
        {"title": "Planning"}]}])");
    org.users.push_back(member("alice"));
    // Alice's two items become alice-000 and alice-001 in Water; bob-000 is in Planning and
    // carol-000 in Power. The tests below ask for them by these ids.
    add_owned_items(org, "alice", 2, {}, {"/Categories/Utilities/Water"});
    add_owned_items(org, "bob", 1, {}, {"/Categories/Planning"});
    add_owned_items(org, "carol", 1, {}, {"/Categories/Utilities/Power"});
    return org;
}

class CategoryFilterTest : public ScanTest {
protected:
    CategoryFilterTest() : ScanTest(category_filter_org()) {}
};

// Membership comes from two sources: one portal search per category and the categories the scanned
// items carry. The searches find alice-000, alice-001 and bob-000, the metadata adds x, and that
// makes the 4 in the log line.
TEST_F(CategoryFilterTest, MembersFromOneSearchPerCategoryDecideTheFilter) {
    BackupConfig config;
    // One entry is a short path in lower case, the other a full path. Both must be resolved to the
    // schema's spelling before the search, as the first recorded request shows.
    config.categories = {"utilities/water", "/Categories/Planning"};
    // The scanned items carry no categories (as search results often do), one carries its own.
    dd::Items items{make_item("alice-000", "Web Map"), make_item("bob-000", "Web Map"), make_item("carol-000", "Web Map"),
                    make_item("x", "Web Map", "alice", {{"categories", {"/Categories/Planning"}}})};
    const auto members = dd::_resolve_category_member_ids(state, config, items);
    ASSERT_TRUE(members.has_value());
    // alice-001 is a member although it was not among the scanned items; the filter below can keep
    // only items it is given, so it does not come back there.
    EXPECT_EQ(*members, (std::set<std::string>{"alice-000", "alice-001", "bob-000", "x"}));
    const auto searches = portal.requests(kSearch);
    // Fatal, because the next line reads the first request.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].param_or("categories", ""), "/Categories/Utilities/Water");
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[CATEGORY FILTER] server-resolved 4 member id(s) across 2 category "
                                               "target(s) (1 added from enumerated item metadata)"));
    EXPECT_EQ(item_ids(dd::_include_by_categories(items, config.categories, members)),
              (std::vector<std::string>{"alice-000", "bob-000", "x"}));
}

TEST_F(CategoryFilterTest, AFailedSearchLeavesTheRestUnrequestedAndTheItemsJudgedByTheirOwnCategories) {
    BackupConfig config;
    config.categories = {"Utilities/Power", "Planning", "Utilities/Water"};
    // The first search is answered normally and the second fails with status 500. The order of the
    // categories above therefore decides that Planning is the one that fails.
    portal.script(kSearch, {Fault::ok(), Fault::status(500)});
    const auto members = dd::_resolve_category_member_ids(state, config, {});
    // No value means "membership unknown", which differs from an empty set: the filter then falls
    // back on the categories of each item.
    EXPECT_FALSE(members.has_value());
    EXPECT_EQ(portal.requests(kSearch).size(), 2u);  // the third category is never searched
    EXPECT_EQ(logs->find("Category member resolution failed for '/Categories/Planning': ", logging::WARNING).size(), 1u);

    // One item per outcome: a match in another letter case, a parent category, which does not
    // count as its child Power, and no categories at all.
    dd::Items items{make_item("p", "Web Map", "a", {{"categories", {"/categories/utilities/POWER"}}}),
                    make_item("parent", "Web Map", "a", {{"categories", {"/Categories/Utilities"}}}),
                    make_item("empty", "Web Map")};
    EXPECT_EQ(item_ids(dd::_include_by_categories(items, config.categories, members)), std::vector<std::string>{"p"});
    // The three counts add up to the input: one matched, one without categories, one whose
    // categories fit no target. The targets in the lines below are written in lower case, the form
    // in which they were compared.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[CATEGORY FILTER] in=3 matched=1 empty_categories=1 non_matching_categories=1"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[CATEGORY FILTER] target '/categories/planning': matched 0 item(s)"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[CATEGORY FILTER] target '/categories/utilities/power': matched 1 item(s)"));
}

TEST_F(CategoryFilterTest, ACappedSearchIsAnAdvisoryWithDeepScanAndAWarningWithout) {
    // A search with a category is answered with 10000 generated records, just the size of the
    // limit. For any other search the function returns no source of its own.
    search.set_hits([](const std::string&, const std::string& categories) -> std::optional<RecordSource> {
        if (categories.empty()) return std::nullopt;
        return RecordSource::generated(10000, [](std::int64_t i) { return small_record(fmt::format("m{}", i), "alice"); });
    });
    for (const bool deep : {true, false}) {
        SCOPED_TRACE(deep);
        // Both passes share one state, so the first pass's messages are cleared before the second
        // is checked.
        state->discovery_warnings.clear();
        state->discovery_advisories.clear();
        BackupConfig config;
        config.full_scan = deep;
        config.categories = {"Planning"};
        const auto members = dd::_resolve_category_member_ids(
            state, config, {make_item("z", "Web Map", "a", {{"categories", {"/Categories/Planning"}}})});
        // A capped search still gives a member set, unlike a failed one.
        ASSERT_TRUE(members.has_value());
        // The 10000 searched members plus "z", which was found only by its own categories. The
        // count is the same with and without deep scan; the setting decides just where the message
        // goes and what it says.
        EXPECT_EQ(members->size(), 10001u);
        if (deep) {
            EXPECT_TRUE(state->discovery_warnings.empty());
            EXPECT_EQ(state->discovery_advisories,
                      std::vector<std::string>{
                          "Category membership search hit Esri's 10,000-result limit for '/Categories/Planning'. Deep "
                          "scan supplemented the capped search from enumerated item metadata (1 additional member(s)); "
                          "category coverage beyond the cap therefore depends on the portal returning category metadata."});
        } else {
            EXPECT_TRUE(state->discovery_advisories.empty());
            EXPECT_EQ(state->discovery_warnings,
                      std::vector<std::string>{
                          "Discovery incomplete: the final membership search for category '/Categories/Planning' hit "
                          "Esri's 10,000-result query limit. Items beyond it were not backed up. Re-run with Deep scan "
                          "to capture all members."});
        }
    }
}

TEST(Categories, EmptyEntriesMeanNoFilterAndExclusionMatchesWholePaths) {
    auto state = std::make_shared<BackupState>();
    BackupConfig config;
    config.categories = {"", ""};
    // Blank entries give an engaged, empty set, not the missing value that stands for a failed
    // search.
    EXPECT_EQ(dd::_resolve_category_member_ids(state, config, {}), std::set<std::string>{});
    const dd::Items items{make_item("w", "Web Map", "a", {{"categories", {"/Categories/Utilities/Water"}}}),
                          make_item("u", "Web Map", "a", {{"categories", {"/Categories/Utilities"}}}),
                          make_item("n", "Web Map")};
    // With blank entries and no member set the filter lets everything through, the item without
    // categories included.
    EXPECT_EQ(item_ids(dd::_include_by_categories(items, {"", ""})), (std::vector<std::string>{"w", "u", "n"}));
    // Excluding a category does not reach its children: "u" in Utilities goes, while "w" in
    // Utilities/Water stays.
    EXPECT_EQ(item_ids(dd::_exclude_by_categories(items, {"utilities"})), (std::vector<std::string>{"w", "n"}));
    // Once a member set is given it alone decides. "u" carries the wanted category itself, but the
    // set is empty, so nothing is kept.
    EXPECT_EQ(item_ids(dd::_include_by_categories(items, {"Utilities"}, std::set<std::string>{})), std::vector<std::string>{});
}

// ---- Authoritative-only ----

class FilterProgressWriter : public ProgressOnlyWriter {
public:
    // Notes the text before refusing it, so `seen` also holds what was sent to a writer that
    // throws.
    void set_scan_progress(const std::string& text) override {
        seen.push_back(text);
        if (refuse) throw std::runtime_error("the host is gone");
    }
    std::vector<std::string> seen;
    bool refuse = false;
};

TEST(Authoritative, KeepsAuthoritativeItemsRecordsTheRestAndPublishesProgress) {
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    state->item_registry = std::make_shared<ItemRegistry>();
    auto writer = std::make_shared<FilterProgressWriter>();
    state->status_writer = writer;
    Console console(*state);
    // The items cover both spellings of the field. In "pub" content_status wins over contentStatus
    // and is compared in lower case, so the item is kept although the other field says deprecated.
    // An empty status counts as none.
    const dd::Items items{make_item("org", "Web Map", "a", {{"contentStatus", "org_authoritative"}}),
                          make_item("pub", "Web Map", "a", {{"content_status", "Public_Authoritative"}, {"contentStatus", "deprecated"}}),
                          make_item("dep", "Web Map", "a", {{"contentStatus", "deprecated"}}),
                          make_item("empty", "Web Map", "a", {{"content_status", ""}, {"contentStatus", ""}}),
                          make_item("none", "Web Map")};
    const auto kept = dd::_filter_only_authoritative(items, state);
    EXPECT_EQ(item_ids(kept), (std::vector<std::string>{"org", "pub"}));
    // One text per item, counted from 1, and an empty one at the end that clears the display.
    EXPECT_EQ(writer->seen, (std::vector<std::string>{"Scanning items 1/5", "Scanning items 2/5", "Scanning items 3/5",
                                                      "Scanning items 4/5", "Scanning items 5/5", ""}));
    EXPECT_EQ(state->scan_progress.get(), "");
    EXPECT_EQ(stripped(console.lines()),
              (std::vector<std::string>{"Scanning 5 item(s) for authoritative content status...",
                                        "  [AUTH] Item org (Web Map) - org_authoritative",
                                        "  [AUTH] Item pub (Web Map) - public_authoritative",
                                        "Authoritative scan complete: 2 of 5 item(s) qualified."}));
    // A dropped item is not just left out: each gets a registry record with the reason, whether
    // its status was wrong, empty or absent.
    for (const char* id : {"dep", "empty", "none"}) {
        const auto record = state->item_registry->get(id);
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->status(), ItemStatus::SKIPPED);
        EXPECT_EQ(record->skip_category(), SkipCategory::NOT_AUTHORITATIVE);
        EXPECT_EQ(record->error_message(), "Filtered by 'Only authoritative items'");
    }
    // A kept item gets no record from this pass.
    EXPECT_FALSE(state->item_registry->get("org"));

    // A writer that refuses the text is written around; the pass goes on.
    writer->refuse = true;
    // The exception of the writer must not end the pass or change its result: the same two items
    // qualify.
    EXPECT_EQ(dd::_filter_only_authoritative(items, state).size(), 2u);
    EXPECT_EQ(writer->status.scan_progress.get(), "");
    EXPECT_FALSE(logs->has("GUI scan-progress will lag"));
}

TEST(Authoritative, CancellationStopsBeforeTheNextItemAndNoStateMeansNoRecords) {
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    int checks = 0;
    // The first two checks let the pass go on and the third cancels it, so with three items two
    // are looked at and the last is not.
    state->cancel_check = [&checks] { return ++checks > 2; };
    const dd::Items items{make_item("a", "Web Map"), make_item("b", "Web Map"), make_item("c", "Web Map")};
    try {
        dd::_filter_only_authoritative(items, state);
        ADD_FAILURE() << "not cancelled";
    } catch (const CancelledInterrupt& c) {
        EXPECT_EQ(c.message(), "Cancelled during authoritative-only filter");
    }
    // Cancelling leaves the last progress text in place, unlike a finished pass, which clears it.
    EXPECT_EQ(state->scan_progress.get(), "Scanning items 2/3");

    ::testing::internal::CaptureStdout();
    // With no state there is no console to write to and no registry, so the two lines go to
    // standard output, where the capture picks them up. They are printed for zero items too.
    EXPECT_TRUE(dd::_filter_only_authoritative({}, nullptr).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Scanning 0 item(s) for authoritative content status...\nAuthoritative scan complete: 0 of 0 item(s) "
              "qualified.\n");
}

TEST(PerItemExclusions, TypesIgnoreCaseAndOuterBlanksIdsCompareExactly) {
    const dd::Items items{make_item("a", "Feature Service"), make_item("b", "Web Map"), make_item("C", "Web  Map")};
    // "FEATURE SERVICE " matches once its outer blank is dropped and letter case ignored. Blanks
    // inside a type do count: "Web  Map" with two of them is not "web map", so C stays.
    EXPECT_EQ(item_ids(dd::_exclude_by_types(items, {"FEATURE SERVICE ", "web map"})), std::vector<std::string>{"C"});
    // Ids are compared with letter case, so "c" does not remove "C" and only "a" goes.
    EXPECT_EQ(item_ids(dd::_exclude_by_ids(items, {"c", "a"})), (std::vector<std::string>{"b", "C"}));
}

}  // namespace
}  // namespace vellumir::testing
