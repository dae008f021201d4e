// The discovery pipeline with its search strategies and later filters replaced by recorders:
// which strategy the settings choose, de-duplication, the no-items stop, publication and
// pre-registration, the relic note, the group-shared decision, cancellation, and the searches
// this version does not make yet.

#include "scan_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "discovery/discover.hpp"
#include "discovery/scan_detail.hpp"
#include "support/test_env.hpp"

#include <algorithm>
#include <filesystem>

namespace vellumir::testing {
namespace {

using Items = dd::Items;

// Builds an item through from_json. A blank title becomes "Item " plus the id, so item("1") is
// titled "Item 1", and the type falls back to Web Map; tests that look only at ids can leave both
// out.
PortalItem item(const std::string& id, const std::string& title = "", const std::string& type = "Web Map") {
    return PortalItem::from_json({{"id", id}, {"title", title.empty() ? "Item " + id : title}, {"type", type}});
}

// The filters after the search let every item through: for the tests that look at the search.
dd::FilterServices passing_filters() {
    dd::FilterServices f;
    // Each filter takes the list by value and hands it back as it came, so neither the order nor
    // the number of items can change after the search.
    f._apply_owner_filter = [](const dd::StatePtr&, const BackupConfig&, Items items) { return items; };
    f._include_by_tags = [](Items items, const std::vector<std::string>&) { return items; };
    // No set of member ids is given back; the category filter below ignores that argument, so
    // nothing in these tests depends on it.
    f._resolve_category_member_ids = [](const dd::StatePtr&, const BackupConfig&,
                                        const Items&) -> std::optional<std::set<std::string>> { return std::nullopt; };
    f._include_by_categories = [](Items items, const std::vector<std::string>&,
                                  const std::optional<std::set<std::string>>&) { return items; };
    return f;
}

// A run state without a portal: the organization records export fails quietly, as it may.
class PipelineTest : public ::testing::Test {
protected:
    // Each test starts from a fresh state with an empty registry and a real backup folder inside
    // the temporary directory. The console comes last because it is built from the finished state.
    void SetUp() override {
        state = std::make_shared<BackupState>();
        state->item_registry = std::make_shared<ItemRegistry>();
        state->dirName = (dir.path() / "backup").string();
        std::filesystem::create_directories(state->dirName);
        console = std::make_unique<Console>(*state);
    }

    // Every strategy records its name and answers `answer`; the filters record their calls.
    dd::SearchStrategies recording_strategies(Items answer) {
        dd::SearchStrategies s;
        // Each recorder keeps its own copy of the answer and the name but reaches `ran` through
        // the fixture, so the returned table must not be used after the fixture is gone. Because
        // the answer is copied, every call gives the full list again.
        auto make = [this, answer](const std::string& name) {
            return [this, answer, name](const dd::StatePtr&, BackupConfig&) {
                ran.push_back(name);
                return answer;
            };
        };
        s._search_by_group = make("group");
        s._search_by_tags_primary = make("tags");
        s._search_by_categories_primary = make("categories");
        s._search_by_folders = make("folders");
        s._search_for_group_sort = make("group sort");
        s._search_default = make("default");
        // This recorder does not compete with the others: it runs in addition to the chosen
        // search. It ignores the items found so far and returns one with a fixed id, so a test can
        // see both that it ran and that its result was merged.
        s._discover_group_shared_items = [this](const dd::StatePtr&, BackupConfig&, const Items&) {
            ran.push_back("group shared");
            return Items{item("shared1")};
        };
        return s;
    }

    ScopedLogCapture logs;
    TempDir dir;
    // Declared before the console, which is built from *state: members are destroyed in reverse
    // order, so the console goes first and the fixture's hold on the state is released after it.
    std::shared_ptr<BackupState> state;
    std::unique_ptr<Console> console;
    // Names of the recorders in the order they were called. It grows across calls of
    // discover_items, so tests that loop over cases clear it on each pass.
    std::vector<std::string> ran;
};

// Each case changes a default configuration, runs the whole pipeline and compares the one recorded
// name with the expected strategy.
TEST_F(PipelineTest, SettingsChooseOneStrategy) {
    struct Case {
        const char* name;
        std::function<void(BackupConfig&)> set;
        const char* strategy;
    };
    // The cases that set two options pin the precedence. Groups win over folders but give way to
    // the owner-folder sort; folders win over categories and over the group sort; tags win over
    // categories but give way to the group sort. A deep scan or an owner filter sends a tag search
    // to the default strategy, and a deep scan does the same to a category search.
    const Case cases[] = {
        {"nothing set", [](BackupConfig&) {}, "default"},
        {"groups", [](BackupConfig& c) { c.groups = {"Roads"}; }, "group"},
        {"groups with the owner-folder sort go to the folder search",
         [](BackupConfig& c) { c.groups = {"Roads"}; c.sort_option = "Owner-Folder-Item Type"; }, "folders"},
        {"groups with folders go to the group search",
         [](BackupConfig& c) { c.groups = {"Roads"}; c.folders = {"Field"}; }, "group"},
        {"tags", [](BackupConfig& c) { c.tags = {"water"}; }, "tags"},
        {"tags with a deep scan", [](BackupConfig& c) { c.tags = {"water"}; c.full_scan = true; }, "default"},
        {"tags with an owner filter", [](BackupConfig& c) { c.tags = {"water"}; c.owner_filter = "alice"; }, "default"},
        {"tags with the group sort", [](BackupConfig& c) { c.tags = {"water"}; c.sort_option = "group-item type"; }, "group sort"},
        {"categories", [](BackupConfig& c) { c.categories = {"/Categories/Water"}; }, "categories"},
        {"categories and tags", [](BackupConfig& c) { c.categories = {"/Categories/Water"}; c.tags = {"x"}; }, "tags"},
        {"categories with a deep scan", [](BackupConfig& c) { c.categories = {"/Categories/Water"}; c.full_scan = true; },
         "default"},
        {"categories with folders", [](BackupConfig& c) { c.categories = {"/Categories/Water"}; c.folders = {"F"}; },
         "folders"},
        {"folders", [](BackupConfig& c) { c.folders = {"Field"}; }, "folders"},
        {"folders win over the group sort", [](BackupConfig& c) { c.folders = {"F"}; c.sort_option = "group-item type"; },
         "folders"},
        {"group sort in any letter case", [](BackupConfig& c) { c.sort_option = "Group-Item Type"; }, "group sort"},
        {"owner-folder sort", [](BackupConfig& c) { c.sort_option = "owner-folder-item type"; }, "folders"},
        {"owner filter alone", [](BackupConfig& c) { c.owner_filter = "alice"; }, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        // The item "a" has no tags or categories, so the passing filters are needed for cases such
        // as tags with a deep scan: the default search runs there, and the item has to survive the
        // filters that follow.
        dd::ScopedDiscoveryTables tables(recording_strategies({item("a")}), passing_filters());
        // A new configuration for each case: the strategies receive it by non-const reference, and
        // a setting left from the case before would change the choice.
        BackupConfig config;
        c.set(config);
        discovery::discover_items(state, config);
        // An assertion that ends the test, because front() on an empty vector is undefined.
        ASSERT_FALSE(ran.empty());
        EXPECT_EQ(ran.front(), c.strategy);
        EXPECT_EQ(ran.size(), 1u) << "exactly one strategy runs";
    }
}

TEST_F(PipelineTest, DuplicatesKeepTheFirstPositionAndTheLastObject) {
    // Nine entries with eight different ids: "dup" stands at index 2 and again at index 7. The two
    // titles differ, so the test can tell which position survived from which object survived.
    Items found = {item("1"), item("2"), item("dup", "first copy"), item("3"), item("4"), item("5"), item("6"),
                   item("dup", "second copy"), item("7")};
    dd::ScopedDiscoveryTables tables(recording_strategies(found), {});
    BackupConfig config;
    discovery::discover_items(state, config);
    EXPECT_EQ(item_ids(state->items), (std::vector<std::string>{"1", "2", "dup", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(state->items[2].title, "second copy");
    // Both counts are 8 because nothing narrows the list after de-duplication; they part only when
    // the incremental filter removes items, as in the test of the later stages.
    EXPECT_EQ(state->item_count.load(), 8);
    EXPECT_EQ(state->total_item_count.load(), 8);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Registered 8 of 8 discovered items for tracking."));
    EXPECT_EQ(state->item_registry->all_ids().size(), 8u);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Starting item exports"));
    EXPECT_EQ(console->lines().back(), "Starting item exports...\n");
}

// A large run holds each discovered item once: the published list, the registry and the export
// lists share one record, and the registry keeps no copy of the item's texts of its own yet gives
// back every field, for discovered items and for items built by hand alike.
TEST_F(PipelineTest, TheListTheRegistryAndTheExportListsShareOneRecord) {
    PortalItem by_hand;  // fields set one by one: no portal record describes them
    by_hand.id = "hand1";
    by_hand.title = "Built by hand";
    by_hand.type = "PDF";
    by_hand.tags = {"kept"};
    by_hand.size = 7;
    // A portal record exists here, but it still says "Portal title". Rebuilding the item from the
    // record alone would lose the new title, so the registry has to keep a copy.
    PortalItem renamed = PortalItem::from_json({{"id", "ren1"}, {"title", "Portal title"}, {"type", "CSV"}});
    renamed.title = "Changed after the record";
    Items found = {PortalItem::from_json({{"id", "fs1"},
                                          {"title", "Parcels"},
                                          {"type", "Feature Service"},
                                          {"owner", "alice"},
                                          {"url", "https://services.example.com/Parcels/FeatureServer"},
                                          {"tags", {"water", "roads"}},
                                          {"typeKeywords", {"Data", "Service"}},
                                          {"size", 4096},
                                          {"description", "<p>kept</p>"}}),
                   by_hand, renamed};
    dd::ScopedDiscoveryTables tables(recording_strategies(found), {});
    BackupConfig config;
    discovery::discover_items(state, config);
    ASSERT_EQ(state->items.size(), 3u);

    struct Case {
        const char* id;
        // Whether the registry entry is expected to hold the item itself beside the shared record.
        // False is right only where the record alone gives back every field, as for "fs1".
        bool own_copy;
    };
    const Case cases[] = {{"fs1", false}, {"hand1", true}, {"ren1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The iterator is dereferenced without a check against end(), which relies on every case
        // id being in the published list; the size assertion above guards the count.
        const PortalItem& listed = *std::find_if(state->items.begin(), state->items.end(),
                                                 [&](const PortalItem& i) { return i.id == c.id; });
        // The three ids differ, so each pass appends a new entry and back() below is the item of
        // this pass.
        append_if_absent(state->send_to_item_export, listed);
        const auto record = state->item_registry->get(c.id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->holds_item_copy(), c.own_copy);
        const PortalItem given_back = record->item();
        // Sharing is checked apart from the equal dumps at the end of the loop, since two separate
        // copies of a record would dump alike too.
        EXPECT_TRUE(given_back.raw.shares_with(listed.raw));
        EXPECT_TRUE(state->send_to_item_export.back().raw.shares_with(listed.raw));
        EXPECT_EQ(given_back.id, listed.id);
        EXPECT_EQ(given_back.title, listed.title);
        EXPECT_EQ(given_back.type, listed.type);
        EXPECT_EQ(given_back.owner, listed.owner);
        EXPECT_EQ(given_back.url, listed.url);
        EXPECT_EQ(given_back.tags, listed.tags);
        EXPECT_EQ(given_back.typeKeywords, listed.typeKeywords);
        EXPECT_EQ(given_back.size, listed.size);
        EXPECT_EQ(given_back.raw.dump(), listed.raw.dump());
    }
    // The loop only compares the registry with the list. The literal title also catches the case
    // where both had fallen back to "Portal title".
    EXPECT_EQ(state->item_registry->get("ren1")->item().title, "Changed after the record");
}

TEST_F(PipelineTest, NothingLeftStopsBeforeAnythingIsPublished) {
    // A marker in the published list: if it is still there after the exception, the empty result
    // never replaced it.
    state->items = {item("from before")};
    dd::ScopedDiscoveryTables tables(recording_strategies({}), {});
    BackupConfig config;
    try {
        discovery::discover_items(state, config);
        FAIL() << "expected NoItemsWarning";
    } catch (const NoItemsWarning& e) {
        EXPECT_EQ(e.message(), "No items match your filter parameters. Check your entries and try again.");
    }
    EXPECT_TRUE(console->has("\nNo items match your filter parameters. Check your entries and try again.\n"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "No items match your filter parameters. Check your entries and try again."));
    EXPECT_EQ(state->item_count.load(), 0);
    EXPECT_EQ(item_ids(state->items), std::vector<std::string>{"from before"});
    // The marker was put straight into the list, so an empty registry shows that nothing was
    // registered in this run, neither found items nor the old one.
    EXPECT_TRUE(state->item_registry->all_ids().empty());
    EXPECT_FALSE(logs->has("Registered"));
}

TEST_F(PipelineTest, OptionCopiesAndTheStagesThatFollowTheSearch) {
    // The recorders below capture this by reference, so it is declared before the table that holds
    // them and outlives it.
    std::vector<std::string> calls;
    dd::FilterServices f;
    // The filters cut opposite ends so that each stage can be recognised by its list: the search
    // finds a, b, c; this one drops the last and leaves a, b; the incremental filter drops the
    // first and leaves b.
    f._apply_owner_filter = [&](const dd::StatePtr&, const BackupConfig&, Items items) {
        calls.push_back("owner");
        items.pop_back();
        return items;
    };
    f._include_by_tags = [&](Items items, const std::vector<std::string>&) { calls.push_back("tags"); return items; };
    f._include_by_categories = [&](Items items, const std::vector<std::string>&, const std::optional<std::set<std::string>>&) {
        calls.push_back("categories");
        return items;
    };
    f._filter_only_authoritative = [&](Items items, const dd::StatePtr&) { calls.push_back("authoritative"); return items; };
    f._apply_incremental_filter = [&](const dd::StatePtr&, const BackupConfig&, Items items) {
        calls.push_back("incremental");
        items.erase(items.begin());
        return items;
    };
    // Overwritten on each tag check. Two checks run, so the list compared at the end is the one
    // given to the second, for the excluded tags.
    Items seen_by_tag_check;
    f._warn_about_unmatched_tags = [&](const dd::StatePtr&, const Items& items, const std::vector<std::string>&,
                                       const std::string& label, bool advisory) {
        calls.push_back(label + (advisory ? " advisory" : ""));
        seen_by_tag_check = items;
    };
    f._print_summary = [&](const dd::StatePtr&, const Items&, const BackupConfig&) { calls.push_back("summary"); };
    f._report_auto_excluded = [&](const Items&, const BackupConfig&, const dd::StatePtr&) { calls.push_back("auto-excluded"); };
    f._create_directory_structure = [&](const dd::StatePtr&, const BackupConfig&, const Items&) {
        calls.push_back("folders");
    };
    // This stage gets no item list as an argument and reads state->items instead, so the list must
    // be published before it is called. The check inside the recorder proves that order at the
    // moment of the call.
    f._build_webmap_dependencies = [&](const dd::StatePtr& s, const BackupConfig&) {
        calls.push_back("dependencies");
        EXPECT_EQ(item_ids(s->items), std::vector<std::string>{"b"}) << "the dependency data read the published list";
    };
    f._exclude_group_items = [&](const dd::StatePtr&, const BackupConfig&) {
        calls.push_back("group exclusions");
        // The same id twice on purpose: the result must reach group_items_to_exclude as returned,
        // since de-duplication applies to the discovered items and not to this list.
        return Items{item("x"), item("x")};
    };
    dd::ScopedDiscoveryTables tables(recording_strategies({item("a"), item("b"), item("c")}), f);
    BackupConfig config;
    // Enough options are set for every recorder in `f` to be called, so the expected order below
    // covers them all.
    config.get_dependencies = true;
    config.full_scan = true;  // keeps the tag and category searches out: the default search runs
    config.owner_filter = "alice";
    config.tags = {"water"};
    config.categories = {"/Categories/Water"};
    config.only_authoritative = true;
    config.exclude_tags = std::vector<std::string>{"old"};
    config.incremental_days = 7;
    // The fraction tells apart the ways to convert: whole minutes give 90 * 60 = 5400 seconds,
    // while 90.7 * 60 would give 5442 and rounding up first would give 5460.
    config.timeout_minutes = 90.7;
    // The spaces and capitals check the normalised copy in the state: "  Web Map " must arrive
    // there as "web map" and "CSV" as "csv".
    config.exclude_types = {"  Web Map ", "CSV"};
    state->incremental_capable = true;
    discovery::discover_items(state, config);

    // The order matters as much as the set of calls. The summary comes before the incremental
    // filter and so describes a and b, while the steps after it run once the window has been
    // applied. The two tag checks differ by label, and only the one for excluded tags is advisory.
    EXPECT_EQ(calls, (std::vector<std::string>{"owner", "tags", "categories", "authoritative", "summary", "incremental",
                                               "auto-excluded", "folders", "TAG", "EXCLUDE TAG advisory",
                                               "dependencies", "group exclusions"}));
    EXPECT_EQ(item_ids(state->group_items_to_exclude), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(item_ids(state->items), std::vector<std::string>{"b"});
    EXPECT_EQ(item_ids(seen_by_tag_check), (std::vector<std::string>{"a", "b"})) << "the tag checks read the pre-window list";
    // The two counts stand for different moments: 1 is what remains after the incremental filter,
    // 2 is what there was before it.
    EXPECT_EQ(state->item_count.load(), 1);
    EXPECT_EQ(state->total_item_count.load(), 2);
    EXPECT_EQ(state->timeout_limit, 5400);
    EXPECT_EQ(state->exclude_types, (std::vector<std::string>{"web map", "csv"}));
    EXPECT_TRUE(state->full_scan);
    EXPECT_GT(state->discovery_start_time, 0.0);
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Registered 1 of 1 discovered items for tracking."));
}

TEST_F(PipelineTest, GroupSharedItemsFollowTheAccountsReach) {
    struct Case {
        const char* name;
        bool include;
        // Three states: true, false and not known. An unknown reach must act like false, because
        // skipping the scan is justified only when the account is known to see everything.
        std::optional<bool> can_view_all;
        bool nonadmin;
        bool scans;
    };
    // With the option on, just one combination skips the scan: a reach known to be full in a run
    // that is not limited to own content. The last case has the same full reach but scans because
    // of the own-content setting.
    const Case cases[] = {
        {"off", false, std::nullopt, false, false},
        {"an account that sees everything", true, true, false, false},
        {"an account of unknown reach", true, std::nullopt, false, true},
        {"an account that sees its groups only", true, false, false, true},
        {"an own-content run always scans", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        // Each case has its own state, console and log capture, so a skip line from an earlier
        // case cannot satisfy or spoil a later one. Unlike the fixture, this sets no registry and
        // no backup folder on the state.
        auto local = std::make_shared<BackupState>();
        Console out(*local);
        local->can_view_all_org_items = c.can_view_all;
        dd::ScopedDiscoveryTables tables(recording_strategies({item("a")}), {});
        BackupConfig config;
        config.include_group_shared = c.include;
        config.nonadmin_version = c.nonadmin;
        ScopedLogCapture local_logs;
        discovery::discover_items(local, config);
        const bool scanned = std::find(ran.begin(), ran.end(), "group shared") != ran.end();
        EXPECT_EQ(scanned, c.scans);
        // The shared item is expected after the items of the main search, not mixed in or in their
        // place.
        EXPECT_EQ(item_ids(local->items), c.scans ? (std::vector<std::string>{"a", "shared1"}) : std::vector<std::string>{"a"});
        // The note is due only when the scan was asked for and then left out. With the option off
        // the run must stay silent, which is why this is not simply the opposite of `scans`.
        const bool skip_line = c.include && !c.scans;
        EXPECT_EQ(out.has("[i] Group-shared items: skipped. This account can view all content in the organization, so "
                          "items shared through its groups are already included by the organization-wide scan.\n"),
                  skip_line);
        EXPECT_EQ(local_logs->has_exact(logging::INFO,
                                        "Group-shared items: skipped. This account can view all content in the "
                                        "organization, so items shared through its groups are already included by the "
                                        "organization-wide scan."),
                  skip_line);
    }
}

TEST_F(PipelineTest, RelicsTheStandardFiltersRecordedAreListed) {
    dd::SearchStrategies s;
    // Unlike the recorders, this search passes its finds through the real standard filters. They
    // get the state as well as the list, so the relic they take out is recorded there for the
    // later note. Three items go in and two come back.
    s._search_default = [](const dd::StatePtr& st, BackupConfig& config) {
        Items found = {item("map1"), PortalItem::from_json({{"id", "relic1"},
                                                            {"title", "Offline area"},
                                                            {"type", "Tile Package"},
                                                            {"name", "tile_" + std::string(32, 'a') + ".tpk"}}),
                       item("map2")};
        return dd::_apply_standard_filters(st, config, std::move(found));
    };
    dd::ScopedDiscoveryTables tables(s, {});
    BackupConfig config;
    discovery::discover_items(state, config);
    EXPECT_EQ(item_ids(state->items), (std::vector<std::string>{"map1", "map2"}));
    // Fetched once and kept, because the iterators below are compared with end() and must come
    // from the same container.
    const auto lines = console->lines();
    const auto note = std::find(lines.begin(), lines.end(), "\nNOTE: 1 items excluded (offline field collection relics):\n");
    // Both checks have to end the test: `note + 1` is valid only if the heading was found, and it
    // can be read only if another line follows.
    ASSERT_NE(note, lines.end());
    ASSERT_NE(note + 1, lines.end());
    EXPECT_EQ(*(note + 1), "  - Offline area [Tile Package] (ID: relic1)\n");
    // The relic is still known to the registry, but as skipped, so it is left out of the "2 of 2"
    // in the log line below.
    EXPECT_TRUE(state->item_registry->is_skipped("relic1"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Registered 2 of 2 discovered items for tracking."));
}

TEST_F(PipelineTest, CancellationAfterTheSearchStopsBeforeTheCounts) {
    dd::SearchStrategies s;
    s._search_default = [](const dd::StatePtr& st, BackupConfig&) {
        st->_cancelled = true;  // the user cancels while the scan runs
        return Items{};
    };
    dd::FilterServices f;
    // The empty search result and this exception both point to the no-items ending. The test
    // passes only if the cancellation is reported in its place, so a user who cancelled is not
    // told that the filters matched nothing.
    f._apply_owner_filter = [](const dd::StatePtr&, const BackupConfig&, Items) -> Items {
        throw NoItemsWarning("the owner filter matched nothing");
    };
    dd::ScopedDiscoveryTables tables(s, f);
    BackupConfig config;
    config.owner_filter = "alice";
    // The search returns no items, so no count from this run could be 17; finding it unchanged
    // shows that the counter was not written.
    state->item_count = 17;
    try {
        discovery::discover_items(state, config);
        FAIL() << "expected the cancellation interrupt";
    } catch (const CancelledInterrupt& c) {
        EXPECT_EQ(c.message(), "Cancelled by user");
    }
    EXPECT_EQ(state->item_count.load(), 17);
    EXPECT_FALSE(console->has("No items match"));
}

}  // namespace
}  // namespace vellumir::testing
