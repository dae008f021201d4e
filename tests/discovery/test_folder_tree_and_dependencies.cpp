// The backup folder's type folders and the path-too-long stop, and the dependency data with its
// organization queries, its mapping over the fake portal's item data and its time limit.

#include "scan_fixture.hpp"
#include "support/gate.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/runtime/timeout.hpp"
#include "discovery/filters_detail.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;

// Builds an item straight from JSON, so the folder tests need no portal. Type and owner are the
// fields that decide the folder.
PortalItem tree_item(const std::string& id, const std::string& type, const std::string& owner = "alice",
                     const std::string& url = "") {
    return PortalItem::from_json({{"id", id}, {"title", "Item " + id}, {"type", type}, {"owner", owner}, {"url", url}});
}

// Every folder below `root`, relative to it.
std::set<std::string> folders_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_directory()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// The type folders the export will fill, relative to `root`.
std::set<std::string> relative_to(const fs::path& root, const std::vector<fs::path>& folders) {
    std::set<std::string> out;
    for (const auto& folder : folders) out.insert(fs::relative(folder, root).string());
    return out;
}

// _type_folders only works out the paths; _create_directory_structure is then run on the same
// input and must leave the backup folder empty.
TEST(FolderTree, TypeFoldersByLayoutAndSelection) {
    struct Case {
        std::string name;
        // Takes the state as well as the configuration because the excluded types are kept in the
        // state.
        std::function<void(BackupConfig&, BackupState&)> set;
        std::set<std::string> folders;
    };
    // Two owners share the Feature Service type, which gives one folder by type but two by owner.
    // The Operation View and the unknown type are in no expected set, and the Service Definition
    // appears only when definitions are asked for.
    const dd::Items items{tree_item("fs", "Feature Service"), tree_item("fs2", "Feature Service", "bob"),
                          tree_item("wm", "Web Map"), tree_item("sd", "Service Definition"),
                          tree_item("ov", "Operation View"), tree_item("ms", "Map Service"),
                          tree_item("odd", "Some New Type")};
    // Bob owns just one item, so sorting by owner adds only bob/Feature Service for him. A folder
    // sort or a folder filter gives no type folders at all. The sort option, the item selection
    // and the excluded types match in any letter case, but get_sd must be exactly "yes": with
    // "Yes" no Service Definition folder is listed.
    const Case cases[] = {
        {"by type", [](BackupConfig&, BackupState&) {},
         {"Feature Service", "Web Map", "Map Service"}},
        {"by owner and type", [](BackupConfig& c, BackupState&) { c.sort_option = "Owner-Item Type"; },
         {"alice/Feature Service", "alice/Web Map", "alice/Map Service", "bob/Feature Service"}},
        {"folder mode", [](BackupConfig& c, BackupState&) { c.sort_option = "owner-folder-item type"; }, {}},
        {"folder filter", [](BackupConfig& c, BackupState&) { c.folders = {"Projects"}; }, {}},
        {"feature services only", [](BackupConfig& c, BackupState&) { c.item_types = "FEATURE SERVICES ONLY"; },
         {"Feature Service"}},
        {"definitions wanted", [](BackupConfig& c, BackupState&) { c.get_sd = "yes"; },
         {"Feature Service", "Web Map", "Map Service", "Service Definition"}},
        {"definitions capitalised", [](BackupConfig& c, BackupState&) { c.get_sd = "Yes"; },
         {"Feature Service", "Web Map", "Map Service"}},
        {"except cached tiles", [](BackupConfig& c, BackupState&) { c.item_types = "all items except cached tile layers"; },
         {"Feature Service", "Web Map"}},
        {"excluded type", [](BackupConfig&, BackupState& s) { s.exclude_types = {"feature service"}; },
         {"Web Map", "Map Service"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto state = std::make_shared<BackupState>();
        state->dirName = tmp.path().string();
        BackupConfig config;
        c.set(config, *state);
        EXPECT_EQ(relative_to(tmp.path(), dd::_type_folders(state, config, items)), c.folders);
        // The routes make each folder when they save an item there: a run stopped before an item
        // of a type leaves no folder for it.
        dd::_create_directory_structure(state, config, items);
        EXPECT_EQ(folders_under(tmp.path()), std::set<std::string>{});
    }
}

// A type the portal spells in another letter case is the same type: its items share the folder
// the export fills, named as the type lists name the type, and the type rules hold for it.
TEST(FolderTree, EverySpellingOfATypeSharesTheTypesFolder) {
    struct Case {
        std::string name;
        std::function<void(BackupConfig&)> set;
        std::set<std::string> folders;
    };
    // Three spellings of the PowerPoint type must end in one folder, and the lower-case types must
    // still meet the rules for definitions, cached tiles and feature services.
    const dd::Items items{tree_item("p1", "Microsoft PowerPoint"), tree_item("p2", "Microsoft Powerpoint"),
                          tree_item("p3", "MICROSOFT POWERPOINT"), tree_item("fs", "feature service"),
                          tree_item("sd", "service definition"), tree_item("ov", "operation VIEW"),
                          tree_item("ms", "map service"), tree_item("bp", "basemap package")};
    // The folder name comes from the type lists, not from the item: "map service" gives Map
    // Service, and "All items except cached tile layers" still removes it. The item "operation
    // VIEW" gets no folder in any case, just like the usual spelling.
    const Case cases[] = {
        {"by type", [](BackupConfig&) {}, {"Microsoft PowerPoint", "Feature Service", "Map Service", "Basemap Package"}},
        {"by owner and type", [](BackupConfig& c) { c.sort_option = "owner-item type"; },
         {"alice/Microsoft PowerPoint", "alice/Feature Service", "alice/Map Service", "alice/Basemap Package"}},
        {"feature services only", [](BackupConfig& c) { c.item_types = "Feature Services Only"; }, {"Feature Service"}},
        {"definitions wanted", [](BackupConfig& c) { c.get_sd = "yes"; },
         {"Microsoft PowerPoint", "Feature Service", "Map Service", "Basemap Package", "Service Definition"}},
        {"except cached tiles", [](BackupConfig& c) { c.item_types = "All items except cached tile layers"; },
         {"Microsoft PowerPoint", "Feature Service", "Basemap Package"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto state = std::make_shared<BackupState>();
        state->dirName = tmp.path().string();
        BackupConfig config;
        c.set(config);
        EXPECT_EQ(relative_to(tmp.path(), dd::_type_folders(state, config, items)), c.folders);
    }
}

TEST(FolderTree, OwnerNamesStayInsideTheBackupFolder) {
    ScopedLogCapture logs;
    TempDir tmp;
    // The run's folder lies one level below the temporary folder, and the results are compared
    // relative to the latter. An owner named ".." that climbed out would therefore show up as a
    // path without the leading "run/".
    const fs::path run = tmp.path() / "run";
    fs::create_directories(run);
    auto state = std::make_shared<BackupState>();
    state->dirName = run.string();
    BackupConfig config;
    config.sort_option = "owner-item type";
    // Longer than the 255 characters that common file systems allow for one name, so the owner's
    // folder name has to be cut to that length.
    const std::string long_name(300, 'o');
    // Both kinds of slash become an underscore, so "a/b" gives the single folder a_b and not two
    // levels. The owner ".." becomes "_", which cannot lead to the parent folder.
    const auto folders = dd::_type_folders(state, config,
                                           {tree_item("1", "Web Map", "CITY\\planner"), tree_item("2", "Web Map", ".."),
                                            tree_item("3", "Web Map", "a/b"), tree_item("4", "Web Map", long_name),
                                            tree_item("5", "Web Map", "")});
    EXPECT_EQ(relative_to(tmp.path(), folders),
              (std::set<std::string>{"run/CITY_planner/Web Map", "run/_/Web Map", "run/a_b/Web Map",
                                     "run/" + std::string(255, 'o') + "/Web Map"}));
    // The owner without a name gets no folder, and says why at DEBUG only.
    EXPECT_EQ(logs->find("Per-item-type directory pre-creation failed; courier will create dirs on demand.",
                         logging::DEBUG).size(), 1u);
}

// Tests both sides of the limit: 32000 characters pass, and one more removes the run's folder and
// raises the error.
TEST(FolderTree, APathLongerThan32000CharactersRemovesTheBackupFolderAndStops) {
    const std::string message =
        "Your base path is too long even for Windows extended-length paths. Please choose a shorter location.";
    for (const std::size_t length : {std::size_t{32000}, std::size_t{32001}}) {
        SCOPED_TRACE(length);
        ScopedLogCapture logs;
        TempDir tmp;
        const fs::path run = tmp.path() / "run";
        // The inner folder shows that the stop removes the run's folder with its contents, and
        // that the permitted length leaves them alone.
        fs::create_directories(run / "inside");
        auto state = std::make_shared<BackupState>();
        Console console(*state);
        // Doubled separators make the path that long while it still names the same folder.
        const std::string type = "Web Map";
        // The limit applies to the folder path plus the type name, so both lengths are subtracted.
        // If the run path has 50 characters and "Web Map" has 7, then 31943 slashes make a folder
        // path of 31993, and adding the type gives exactly 32000. The trailing slash already
        // separates the two parts.
        state->dirName = run.string() + std::string(length - run.string().size() - type.size(), '/');
        BackupConfig config;
        if (length == 32000) {
            EXPECT_NO_THROW(dd::_create_directory_structure(state, config, {tree_item("1", type)}));
            EXPECT_TRUE(fs::exists(run / "inside"));
        } else {
            try {
                dd::_create_directory_structure(state, config, {tree_item("1", type)});
                ADD_FAILURE() << "no ConfigurationError";
            } catch (const ConfigurationError& e) {
                EXPECT_EQ(std::string(e.what()), message);
            }
            // The removal was given the path with thousands of slashes, yet it must take away the
            // real folder. The message then reaches the log and the console once each.
            EXPECT_FALSE(fs::exists(run));
            EXPECT_TRUE(logs->has_exact(logging::ERROR, message));
            EXPECT_EQ(console.lines(), std::vector<std::string>{"\n" + message + "\n"});
        }
    }
}

// ---- Dependency data ----


FakeItem fake(const std::string& id, const std::string& type, std::optional<nlohmann::json> data = std::nullopt,
              const std::string& url = "") {
    FakeItem item;
    item.id = id;
    item.title = "Item " + id;
    item.type = type;
    item.owner = "alice";
    item.access = "org";
    item.url = url;
    item.data = std::move(data);
    return item;
}

// The ids have the 32 hexadecimal characters of ArcGIS item ids. That matters for the notebook,
// where an id stands in the middle of source text and not in a field of its own.
const std::string kRoadsService = "0123456789abcdef0123456789abcdef";
const std::string kView = "fedcba9876543210fedcba9876543210";
const std::string kMap = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kApp = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kNotebook = "cccccccccccccccccccccccccccccccc";
const std::string kBroken = "dddddddddddddddddddddddddddddddd";

// The run's map of services to the web maps using them, as texts.
std::map<std::string, std::vector<std::string>> fs_map_dict_texts(const BackupState& st) {
    // The run's map holds views into strings owned elsewhere. Copying them into strings of their
    // own lets the tests compare by value.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [service, maps] : st.fs_map_dict)
        out[std::string(std::string_view(service))].assign(maps.begin(), maps.end());
    return out;
}

// Each item refers to others in its own way: the web map by a layer URL ending in a layer number,
// the dashboard by itemId, the notebook by an id and a service URL within its code. The widget
// with "not-known" names no item of the organization and must leave no edge.
FakeOrg dependency_org() {
    auto org = admin_org();
    org.users.push_back(member("alice"));
    org.items = {
        fake(kRoadsService, "Feature Service", std::nullopt, "{portal}/rest/services/Roads/FeatureServer"),
        fake(kView, "Feature Service", std::nullopt, "{portal}/rest/services/Roads_view/FeatureServer"),
        fake(kMap, "Web Map",
             nlohmann::json{{"operationalLayers", {{{"url", "{portal}/rest/services/Roads/FeatureServer/0"}}}},
                            {"baseMap", {{"baseMapLayers", nlohmann::json::array()}}}}),
        fake(kApp, "Dashboard", nlohmann::json{{"widgets", {{{"itemId", kMap}}, {{"itemId", "not-known"}}}}}),
        fake(kNotebook, "Notebook",
             nlohmann::json{{"cells", {{{"source", {"roads = gis.content.get('" + kView + "')\n",
                                                   "url = '{portal}/rest/services/Roads/FeatureServer'"}}}}}}),
        fake(kBroken, "Dashboard"),
    };
    // The two lines here go by position in the list above: 1 is the view and 5 the broken
    // dashboard. Inserting or reordering items would silently mark the wrong ones.
    org.items[1].typeKeywords = {"Hosted Service", "View Service"};
    // The data request succeeds but its body is not JSON, so this item stands for data that
    // arrives and cannot be read.
    org.items[5].file = "<html>not the dashboard's JSON</html>";
    return org;
}

// Sets up the organization, a route for related items and a time limit too long to be reached.
// Tests choose what discovery found with discovered(), run the mapping, and read the result from
// the state.
class DependencyTest : public ScanTest {
protected:
    DependencyTest() : ScanTest(dependency_org()) {}
    void SetUp() override {
        ScanTest::SetUp();
        // The fake clock runs far ahead of the loop-back calls: only the time-out test keeps the limit.
        saved_limit = dd::dependency_time_limit();
        // The function returns a reference to a value shared by all tests in the process, so the
        // old limit is saved first and put back in TearDown.
        dd::dependency_time_limit() = 1e12;
        // The view's source, as the portal's relations answer it.
        portal.add_route("GET", R"(/sharing/rest/content/items/([^/]+)/relatedItems)", [](const FakeRequest& req) {
            // Only the right question about the view gets the source service: type
            // Service2Service, direction reverse. Any other item, type or direction gets an empty
            // list, so a mapping that asked the wrong way round would lose the edge from the view
            // to Roads.
            const bool asked = req.param_or("relationshipType", "") == "Service2Service" &&
                               req.param_or("direction", "") == "reverse" && req.matches.at(0) == kView;
            nlohmann::json related = nlohmann::json::array();
            if (asked) related.push_back({{"id", kRoadsService}, {"type", "Feature Service"}});
            return FakeResponse::json({{"total", related.size()}, {"relatedItems", related}});
        });
    }
    void TearDown() override {
        dd::dependency_time_limit() = saved_limit;
        ScanTest::TearDown();
    }
    // Replaces the discovered items with those fetched from the fake portal. Each id must exist
    // there, because the lookup's result is dereferenced unchecked. These fetches are recorded as
    // requests, so a test that counts requests clears them afterwards.
    void discovered(const std::vector<std::string>& ids) {
        state->items.clear();
        for (const auto& id : ids) state->items.push_back(*state->gis.get()->get_item(id));
    }
    std::set<std::pair<std::string, std::string>> edges() {
        std::set<std::pair<std::string, std::string>> out;
        // A set makes the comparison independent of the order in which the mapping adds edges, but
        // it also hides an edge added twice.
        for (const auto [source, target] : state->dependency_edges) out.emplace(source, target);
        return out;
    }
    double saved_limit = 0;
};

TEST_F(DependencyTest, MapsServicesViewsDataItemsAndNotebooks) {
    discovered({kRoadsService, kView, kMap, kApp, kNotebook, kBroken});
    // Drops the item fetches made by discovered(), so that the search check below sees only what
    // the mapping itself asks for.
    portal.clear_requests();
    dd::_build_webmap_dependencies(state, BackupConfig{});
    EXPECT_TRUE(portal.requests(kSearch).empty());  // the discovered items hold a web map
    // The layer URL ends in /FeatureServer/0, and it must be matched to the service without the
    // layer number. The view has no entry because no web map uses it.
    EXPECT_EQ(fs_map_dict_texts(*state), (std::map<std::string, std::vector<std::string>>{{kRoadsService, {kMap}}}));
    // The entry views the discovered items' own ids, which the run keeps to its end.
    const auto& discovered_items = state->items;
    const auto map_item = std::find_if(discovered_items.begin(), discovered_items.end(),
                                       [](const PortalItem& item) { return item.id == kMap; });
    ASSERT_NE(map_item, discovered_items.end());
    ASSERT_EQ(state->fs_map_dict.size(), 1u);
    // Compares addresses, not text: an equal copy of the id would fail. The items must therefore
    // stay in place for as long as the map is read.
    EXPECT_EQ(state->fs_map_dict.begin()->second.front().data(), map_item->id.data());
    // The first edge comes from the portal's relations, the second from the dashboard's itemId,
    // and the last two from the notebook's code. The web map's use of Roads is kept in fs_map_dict
    // and not repeated as an edge.
    EXPECT_EQ(edges(), (std::set<std::pair<std::string, std::string>>{
                           {kView, kRoadsService}, {kApp, kMap}, {kNotebook, kView}, {kNotebook, kRoadsService}}));
    // All six discovered items are known by id, including the unreadable one, while only the two
    // feature services have a URL to index.
    EXPECT_EQ(state->all_item_ids.size(), 6u);
    EXPECT_EQ(state->service_url_index.size(), 2u);
    // One unreadable item does not stop the mapping: the others keep their edges, the step reports
    // itself complete, and the gap becomes an advisory.
    EXPECT_EQ(state->dep_scrape_failures, std::set<std::string>{kBroken});
    EXPECT_EQ(state->discovery_advisories,
              std::vector<std::string>{"Dependency mapping incomplete: could not read /data for 1 item(s); their "
                                       "dependencies may be missing or partial in the dependency report."});
    EXPECT_TRUE(console->has("  Found 1 web maps and 0 web scenes. Mapping layers..."));
    EXPECT_TRUE(console->has("  Dependency mapping complete."));
    EXPECT_FALSE(console->has("Dependencies function failed or timed out."));
    EXPECT_EQ(state->scan_progress.get(), "");
}

TEST_F(DependencyTest, TheOrganizationIsQueriedOnlyWithoutDiscoveredMapsOrScenes) {
    struct Case {
        std::string owner_filter;
        std::string query;
    };
    // The owner filter turns into a bracketed OR: "alice, bob" gives (owner:"alice" OR
    // owner:"bob") AND type:"Web Map". The brackets keep the type condition applied to both
    // owners. An empty filter searches with *.
    for (const auto& c : {Case{"", "*"}, Case{"alice, bob", R"((owner:"alice" OR owner:"bob"))"}}) {
        SCOPED_TRACE(c.owner_filter);
        discovered({kRoadsService});
        // Entries may still view ids of the items that discovered() has just replaced, so they are
        // dropped before the next mapping fills the map.
        state->fs_map_dict.clear();
        portal.clear_requests();
        BackupConfig config;
        config.owner_filter = c.owner_filter;
        dd::_build_webmap_dependencies(state, config);
        const auto searches = portal.requests(kSearch);
        ASSERT_FALSE(searches.empty());
        // Only the first and last searches are checked, which fixes the order of maps before
        // scenes without fixing how many requests each query takes.
        EXPECT_EQ(searches.front().param_or("q", ""), c.query + R"( AND type:"Web Map")");
        EXPECT_EQ(searches.back().param_or("q", ""), c.query + R"( AND type:"Web Scene")");
        EXPECT_TRUE(console->has("  Web maps not in main discovery set"));
        // The web map was not among the discovered items, so its use of Roads can only have come
        // from the search.
        EXPECT_EQ(fs_map_dict_texts(*state), (std::map<std::string, std::vector<std::string>>{{kRoadsService, {kMap}}}));
    }
}

TEST_F(DependencyTest, SpentQueriesEndTheStepWithANotice) {
    discovered({kRoadsService});
    // Six failures in a row leave the search without an answer once its attempts are spent. The
    // step catches the error, so the call returns normally with a log warning and a console
    // notice, and the run can go on.
    portal.script(kSearch, std::vector<Fault>(6, Fault::status(500)));
    dd::_build_webmap_dependencies(state, BackupConfig{});
    EXPECT_EQ(logs->find("Dependency mapping failed: ", logging::WARNING).size(), 1u);
    EXPECT_TRUE(console->has("\nDependencies function failed or timed out.\n"));
    EXPECT_TRUE(state->all_item_ids.empty());
}

// Holds the mapping at its first progress update until released.
class GateWriter : public ProgressOnlyWriter {
public:
    // Called by the mapping as it reports progress, so waiting here blocks the mapping itself. The
    // test is for a prefix, and the slash matters: "Mapping dependencies 1/6" is held, while
    // "Mapping dependencies 10/12" would pass.
    void set_scan_progress(const std::string& text) override {
        if (text.rfind("Mapping dependencies 1/", 0) != 0) return;
        gate_.wait();
    }
    // Called twice in the time-out test, once by the test and once by its scope guard, so a second
    // release has to be harmless.
    void open() { gate_.release(); }

private:
    Gate gate_;
};

TEST_F(DependencyTest, AStepHeldPastItsLimitIsAbandonedAndWritesNothingMore) {
    discovered({kRoadsService, kView, kMap, kApp, kNotebook, kBroken});
    auto gate = std::make_shared<GateWriter>();
    state->status_writer = gate;
    // Opens the gate however the test ends. A failed ASSERT returns early, and without this the
    // mapping would stay blocked beyond the end of the test.
    struct Opener {
        std::shared_ptr<GateWriter> gate;
        ~Opener() { gate->open(); }
    } opener{gate};
    // Measured on the fake clock, so the test does not wait half an hour of real time.
    dd::dependency_time_limit() = 1800;
    const double started = clock->time();
    dd::_build_webmap_dependencies(state, BackupConfig{});
    EXPECT_GE(clock->time() - started, 1800.0);
    EXPECT_TRUE(console->has("\nDependencies function failed or timed out.\n"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Dependencies function failed or timed out."));

    // From here the abandoned mapping runs on with the state still in reach, which is the moment
    // when a late write could happen.
    gate->open();
    const std::string prefix = state->dirName + ":_get_deps:";
    // Waits up to 300 times 10 ms, about three seconds of real time, for the abandoned task to
    // leave the list of running tasks. The checks below must come after that: made earlier, they
    // could pass merely because the task had not got that far.
    for (int i = 0; i < 300 && !get_running_tasks().snapshot_keys(prefix).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(get_running_tasks().snapshot_keys(prefix).empty());
    EXPECT_TRUE(state->fs_map_dict.empty());
    EXPECT_TRUE(state->dependency_edges.empty());
    EXPECT_TRUE(state->discovery_advisories.empty());
    EXPECT_FALSE(console->has("Dependency mapping complete."));
    // Running out of time ends only this step. Unlike the configuration errors, it leaves the
    // backup folder in place.
    EXPECT_TRUE(fs::exists(state->dirName));
}

}  // namespace
}  // namespace vellumir::testing
