// The maps and layers the item JSON route records for an exported item: the run's three
// dependency maps and the dependency graph's edges, read from fixtures served by the fake portal.

#include "harvest/details/details_fixture.hpp"

#include "companions/run/state.hpp"
#include "harvest/routes.hpp"
#include "support/item_json_fakes.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <set>

namespace vellumir::testing {
namespace {

using harvest::RouteAnswer;

// Repeated digits give three distinct ids of exactly 32 characters, the length at which the story
// map and dashboard cases below cut longer values. Their text order is M1, M2, M3, which the
// sorted dashboard case relies on.
const std::string M1(32, '1');
const std::string M2(32, '2');
const std::string M3(32, '3');

// Each test serves one item, "app1", from the fake portal, runs the JSON route on it and then
// reads the shared run state. app_maps() and edges() look up that same id, so export_item must run
// before either has anything to report.
class ItemJsonDeps : public ::testing::Test {
protected:
    ItemJsonDeps() {
        install_item_json_routes(d.run.portal());
        // Collection is switched on for every test here; the one test that needs it off resets the
        // flag before it exports.
        d.run.state->get_dependencies = true;
        // Built once from d.config, so a test that changes d.config afterwards would not alter
        // what export_item passes to the route.
        config = std::make_shared<const BackupConfig>(d.config);
    }

    // Registers the item with `data` as its JSON body and runs the route synchronously, so the run
    // state can be checked as soon as this returns. The closing 1 is the first attempt; the test
    // of a later attempt calls the route itself with 2.
    RouteAnswer export_item(const std::string& type, const std::string& data) {
        FakeItem fake{.id = "app1", .title = "Field App", .type = type, .owner = "alice", .access = "org"};
        fake.data_bytes = data;
        const auto item = d.add(std::move(fake));
        return harvest::download_json_with_resources(d.run.state, config, item, "", 1);
    }
    // Gives nullopt when the item has no entry, which keeps "nothing recorded" distinct from an
    // entry that holds empty text. The text is copied inside the callback, so the result does not
    // refer into the map.
    std::optional<std::string> app_maps() {
        return d.run.state->webapp_map_dict.with([](const auto& m) -> std::optional<std::string> {
            auto it = m.find("app1");
            return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    }
    // Edge targets from the item, in the order recorded.
    std::vector<std::string> edges() {
        // Held until the function returns, so a caller must not already hold the state's lock; the
        // tests that fill the state release it first, in a block of their own.
        auto lock = d.run.state->lock();
        std::vector<std::string> out;
        for (const auto [source, target] : d.run.state->dependency_edges)
            if (source == "app1") out.emplace_back(target);
        return out;
    }

    // Declared ahead of d, so it is built before it and destroyed after it, and the capture lasts
    // as long as d does.
    ScopedLogCapture logs;
    DetailRun d;
    std::shared_ptr<const BackupConfig> config;
};

// One exported item and what it should leave behind. `maps` and `edges` are separate because they
// can differ: when story sections replace the main map, the entry lists only M2 while the edges
// keep both M1 and M2.
struct DepCase {
    const char* name;
    const char* type;
    std::string data;
    // nullopt means that no entry may exist. A lone main map is stored as the bare id, several
    // sources as list text such as "['m2', 'm1']".
    std::optional<std::string> maps;  // the item's webapp_map_dict entry
    std::vector<std::string> edges;
};
// GoogleTest finds this by argument type and prints the case name in failures instead of the bytes
// of the struct.
void PrintTo(const DepCase& c, std::ostream* os) { *os << c.name; }

class AppMaps : public ItemJsonDeps, public ::testing::WithParamInterface<DepCase> {};

// The export must succeed even for the cases that record nothing, so a missing entry can't be
// mistaken for a failed download; the captured log is printed if it does fail.
TEST_P(AppMaps, EntryAndEdges) {
    const auto& c = GetParam();
    ASSERT_EQ(export_item(c.type, c.data), std::optional<std::string>("Success")) << logs->all();
    EXPECT_EQ(app_maps(), c.maps);
    EXPECT_EQ(edges(), c.edges);
}

// The cut drops the front: 4 + 32 = 36 characters go in and the last 32 remain. M2 has to be
// defined above this line, since strings at namespace scope are built in order of definition
// within a file.
const std::string k36 = "abcd" + M2;  // cut to M2
// One character short of an id. Its dashboard case also offers a full M3 under "mapItemId" and
// still expects nothing, so a short "itemId" ends the search instead of falling through to the
// next key.
const std::string k31(31, '9');

// Short ids are treated differently by type: a story map keeps "short" whole and cuts 8 + 32
// characters to M1, while a dashboard drops a 31-character id. Experience sources keep first-seen
// order, so m2, m1, m2 gives m2, m1. Dashboard maps are sorted: the views give M3 then M1, the
// layout repeats both, and the result is M1, M3, with the list widget's M2 ignored. For apps, a
// "map" object without a proxy blocks "values", but a null "map" does not; likewise a null "story"
// lets the foreground blocks be read, and an empty one does not.
INSTANTIATE_TEST_SUITE_P(
    Table, AppMaps,
    ::testing::Values(
        DepCase{"experience_sources_once_in_first_seen_order", "Web Experience",
                R"({"dataSources": {"a": {"itemId": "m2"}, "b": {"itemId": "m1"}, "c": {"itemId": "m2"},
                    "d": {"type": "x"}}})",
                "['m2', 'm1']", {"m2", "m1"}},
        DepCase{"experience_without_sources", "Web Experience", R"({"dataSources": {}})", std::nullopt, {}},
        DepCase{"storymap_short_whole_long_cut", "StoryMap",
                R"({"nodes": {"n1": {"type": "webmap", "data": {"map": "short"}},
                    "n2": {"type": "webmap", "data": {"map": "xxxxxxxx)" + M1 + R"("}},
                    "n3": {"type": "text", "data": {"map": ")" + M2 + R"("}}}})",
                "['short', '" + M1 + "']", {"short", M1}},
        DepCase{"storymap_map_not_text", "StoryMap", R"({"nodes": {"n1": {"type": "webmap", "data": {"map": 7}}}})",
                std::nullopt, {}},
        DepCase{"dashboard_short_direct_id_stops", "Dashboard",
                R"({"desktopView": {"widgets": [{"type": "mapWidget", "itemId": ")" + k31 + R"(", "mapItemId": ")" +
                    M3 + R"("}]}})",
                std::nullopt, {}},
        DepCase{"dashboard_ref_resolved_by_later_object", "Dashboard",
                R"({"desktopView": {"widgets": [{"type": "mapWidget", "mapRef": "r1"}]},
                    "extra": [{"id": "r1", "title": "no map"}, {"id": "r1", "itemId": ")" + k36 + R"("}]})",
                "['" + M2 + "']", {M2}},
        DepCase{"dashboard_views_top_and_scan_sorted_once", "Dashboard",
                R"({"desktopView": {"widgets": [{"type": "mapWidget", "itemId": ")" + M3 + R"("}]},
                    "mobileView": {"widgets": [{"type": "mapWidget", "webmap": ")" + M1 + R"("}]},
                    "widgets": [{"type": "listWidget", "itemId": ")" + M2 + R"("}],
                    "layout": {"type": "map", "itemId": ")" + M3 + R"(", "webmapId": ")" + M1 + R"("}})",
                "['" + M1 + "', '" + M3 + "']", {M1, M3}},
        DepCase{"dashboard_widgets_object_records_nothing", "Dashboard",
                R"({"widgets": {"w": {"type": "mapWidget"}}, "layout": {"type": "map", "itemId": ")" + M1 + R"("}})",
                std::nullopt, {}},
        DepCase{"dashboard_without_maps", "Dashboard", R"({"widgets": [{"type": "indicator"}]})", std::nullopt, {}},
        DepCase{"app_main_map", "Web Mapping Application", R"({"map": {"appProxy": {"mapItemId": ")" + M1 + R"("}}})",
                M1, {M1}},
        DepCase{"app_map_without_proxy_ignores_values", "Web Mapping Application",
                R"({"map": {"title": "x"}, "values": {"webmap": ")" + M2 + R"("}})", std::nullopt, {}},
        DepCase{"app_null_map_uses_values", "Web Mapping Application",
                R"({"map": null, "values": {"webmap": ")" + M2 + R"("}})", M2, {M2}},
        DepCase{"app_sections_replace_main_map", "Web Mapping Application",
                R"({"map": {"appProxy": {"mapItemId": ")" + M1 + R"("}},
                    "values": {"story": {"sections": [{"media": {"webmap": {"id": ")" + M2 + R"("}}},
                    {"media": {"webmap": {"id": ")" + M2 + R"("}}}, {"media": {}}, {"title": "t"}]}}})",
                "['" + M2 + "']", {M1, M2}},
        DepCase{"app_null_story_uses_foreground_blocks", "Web Mapping Application",
                R"({"values": {"story": null, "sections": [{"foreground": {"blocks": [
                    {"type": "webmap", "webmap": {"id": ")" + M3 + R"("}}, {"type": "text"}]}}]}})",
                "['" + M3 + "']", {M3}},
        DepCase{"app_absent_sections_no_second_layout", "Web Mapping Application",
                R"({"values": {"story": {}, "sections": [{"foreground": {"blocks": [
                    {"type": "webmap", "webmap": {"id": ")" + M3 + R"("}}]}}]}})",
                std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The layers of maps and scenes: a map's come from what discovery recorded for it (item ids and
// URL keys), a scene's from its saved JSON; both come to item ids through the discovered ids and
// the service-URL index.
struct LayerCase {
    const char* name;
    const char* type;
    // Left empty for scenes, whose layers come from `data`; the test then creates no record at
    // all.
    std::vector<std::string> recorded;  // discovery's record of a map's layers
    std::string data;                   // the item's JSON
    // One list serves for both checks, because for maps and scenes the stored ids and the edges
    // must agree in content and order.
    std::vector<std::string> layers;    // the ids recorded for the item, and its edges
};
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

class LayerReadings : public ItemJsonDeps, public ::testing::WithParamInterface<LayerCase> {};

// The index keys built from this are lower case and end at the server segment, while the scene
// cases use mixed case, a query string or a trailing slash. Those cases pass only if URLs are
// normalised before the lookup.
const std::string kSvc = "https://svc.example.com/arcgis/rest/services";
// Separates the two readings: a map drops this id because discovery does not know it, whereas a
// scene keeps it on its shape alone.
const std::string D(32, 'd');  // shaped like an item id, not discovered
// A map's saved JSON: its layers are read from discovery's record.
const std::string kNoLayers = R"({"operationalLayers": []})";

TEST_P(LayerReadings, IdsInOrderOnce) {
    const auto& c = GetParam();
    {
        // The inner block frees the lock before the export runs and before edges() takes it again.
        auto lock = d.run.state->lock();
        // "app1" is listed so that its absence from the results shows an item being left out of
        // its own layers, not an unknown id being dropped. svc-roads and svc-elev are missing on
        // purpose: they can be reached only through the URL index.
        d.run.state->all_item_ids = {"app1", M1, M2, "svc-parcels"};
        // A layer URL matches by whole path segments: ".../parcels/featureserver/1/query" leads to
        // svc-parcels, but ".../parcels/featureserver2/0" does not, although it starts with the
        // same text.
        d.run.state->service_url_index = {{kSvc + "/parcels/featureserver", "svc-parcels"},
                                          {kSvc + "/roads/mapserver", "svc-roads"},
                                          {kSvc + "/elev/imageserver", "svc-elev"}};
        if (!c.recorded.empty()) d.run.state->webmap_layer_lists["app1"] = c.recorded;
    }
    ASSERT_EQ(export_item(c.type, c.data), std::optional<std::string>("Success")) << logs->all();
    // at() throws when the key is absent, so the cases that expect no layers still require an
    // empty entry for the item.
    EXPECT_EQ(d.run.state->webmap_id_dict.get().at("app1"), c.layers);
    EXPECT_EQ(edges(), c.layers);
}

// The large scene case fixes the walking order: operational layers first, going down into nested
// groups, then the basemap, then the ground. Within one layer the item id comes before the service
// found by its URL, hence M1 and then svc-parcels from the first layer. A service named both by id
// and by URL is listed once. Entries of the wrong type, such as the number 5, an itemId of 7 or
// "layers" given as an object, are passed over without failing the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, LayerReadings,
    ::testing::Values(
        LayerCase{"map_known_ids_only", "Web Map", {M1, "not-an-id", D, M2, M1}, kNoLayers, {M1, M2}},
        LayerCase{"map_service_url_and_layers_below_it",
                  "Web Map",
                  {kSvc + "/parcels/featureserver/0", kSvc + "/roads/mapserver", kSvc + "/parcels/featureserver/1/query"},
                  kNoLayers,
                  {"svc-parcels", "svc-roads"}},
        LayerCase{"map_url_that_only_shares_a_prefix",
                  "Web Map",
                  {kSvc + "/parcels/featureserver2/0", "https://other.example.com/roads/mapserver", kSvc},
                  kNoLayers,
                  {}},
        LayerCase{"map_service_by_id_and_by_url_once_never_itself",
                  "Web Map",
                  {"app1", "svc-parcels", kSvc + "/parcels/featureserver/0", M1},
                  kNoLayers,
                  {"svc-parcels", M1}},
        LayerCase{"scene_operational_group_basemap_and_ground_layers", "Web Scene", {},
                  R"({"operationalLayers": [
                        {"itemId": ")" + M1 + R"(", "url": ")" + kSvc + R"(/Parcels/FeatureServer/0?token=x"},
                        {"layerType": "GroupLayer", "layers": [
                            {"url": ")" + kSvc + R"(/roads/MapServer/2/"},
                            {"layerType": "GroupLayer", "layers": [{"itemId": ")" + M3 + R"("}]}]}],
                      "baseMap": {"baseMapLayers": [{"itemId": ")" + M2 + R"("}]},
                      "ground": {"layers": [{"url": ")" + kSvc + R"(/elev/ImageServer"}]}})",
                  {M1, "svc-parcels", "svc-roads", M3, M2, "svc-elev"}},
        LayerCase{"scene_ids_indexed_or_shaped_like_ids", "Web Scene", {},
                  R"({"operationalLayers": [{"itemId": "svc-roads"}, {"itemId": "short"}, {"itemId": ")" + D +
                      R"("}, {"itemId": 7}, {"itemId": "app1"}]})",
                  {"svc-roads", D}},
        LayerCase{"scene_service_by_id_and_by_url_once", "Web Scene", {},
                  R"({"operationalLayers": [{"itemId": "svc-parcels", "url": ")" + kSvc +
                      R"(/parcels/FeatureServer/0"}, {"url": ")" + kSvc + R"(/parcels/FeatureServer/1"}],
                      "baseMap": {"baseMapLayers": [{"itemId": "svc-parcels"}]}})",
                  {"svc-parcels"}},
        LayerCase{"scene_unknown_services_and_odd_shapes", "Web Scene", {},
                  R"({"operationalLayers": [{"url": "https://elsewhere.example.com/a/FeatureServer/0"}, 5,
                      {"layers": {"url": ")" + kSvc + R"(/roads/MapServer"}}],
                      "baseMap": [], "ground": {"layers": null}})",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemJsonDeps, NothingRecordedWhenTheRunDoesNotCollect) {
    // Overrides the fixture's setting and has to precede the export, which does its recording
    // before it returns.
    d.run.state->get_dependencies = false;
    ASSERT_EQ(export_item("Web Mapping Application", R"({"values": {"webmap": ")" + M1 + R"("}})"),
              std::optional<std::string>("Success"));
    EXPECT_EQ(app_maps(), std::nullopt);
    EXPECT_TRUE(edges().empty());
}

// The widget is a number where an object is expected. The failure is confined to dependency
// extraction: it is logged with the item's id, no entry is made, and the export itself still
// reports success.
TEST_F(ItemJsonDeps, MalformedDashboardLogsTheOuterFailure) {
    ASSERT_EQ(export_item("Dashboard", R"({"desktopView": {"widgets": [1]}})"), std::optional<std::string>("Success"));
    EXPECT_TRUE(logs->any_contains("Dependency-extraction outer block failed for app1")) << logs->all();
    EXPECT_EQ(app_maps(), std::nullopt);
}

TEST_F(ItemJsonDeps, WebMapLayersKeepAnEarlierEntryWhenEmpty) {
    {
        auto lock = d.run.state->lock();
        // The URL in the middle has no counterpart, as this test leaves the service index empty,
        // so only M1 and M2 come through.
        d.run.state->webmap_layer_lists["app1"] = {M1, "https://services.example.com/x/FeatureServer", M2};
        d.run.state->all_item_ids = {M1, M2};
    }
    ASSERT_EQ(export_item("Web Map", R"({"operationalLayers": []})"), std::optional<std::string>("Success"));
    EXPECT_EQ(d.run.state->webmap_id_dict.get().at("app1"), (std::vector<std::string>{M1, M2}));
    // The same ids as in webmap_id_dict, here as list text with single quotes.
    EXPECT_EQ(d.run.state->webmap_layer_dict.get().at("app1"), "['" + M1 + "', '" + M2 + "']");
    EXPECT_EQ(edges(), (std::vector<std::string>{M1, M2}));

    // A later attempt that finds no layers leaves the entry as it was.
    {
        auto lock = d.run.state->lock();
        d.run.state->webmap_layer_lists.clear();
    }
    // Calls the route directly because export_item would add the item to the portal a second time;
    // d.fetch takes the one already there.
    ASSERT_EQ(harvest::download_json_with_resources(d.run.state, config, d.fetch("app1"), "", 2),
              std::optional<std::string>("Success"));
    EXPECT_EQ(d.run.state->webmap_layer_dict.get().at("app1"), "['" + M1 + "', '" + M2 + "']");
}

// Unlike the map's second attempt above, which leaves webmap_layer_dict untouched, a scene with no
// layers does write its entry, as the text "[]".
TEST_F(ItemJsonDeps, SceneWithoutLayersGetsAnEmptyEntry) {
    ASSERT_EQ(export_item("Web Scene", R"({"operationalLayers": []})"), std::optional<std::string>("Success"));
    EXPECT_EQ(d.run.state->webmap_id_dict.get().at("app1"), std::vector<std::string>{});
    EXPECT_EQ(d.run.state->webmap_layer_dict.get().at("app1"), "[]");
}

// Every widget names its map by reference, and all the objects that resolve the references sit in
// a later array, so none can be resolved when its widget is reached.
TEST_F(ItemJsonDeps, DashboardOfManyMapReferencesIsRead) {
    constexpr int widgets = 20000;
    std::string data = R"({"desktopView": {"widgets": [)";
    std::string targets;
    for (int i = 0; i < widgets; ++i) {
        const auto id = "w" + std::to_string(i);
        // Zero-padded to 32 digits, so each id has full length, all differ, and text order equals
        // number order; 0 therefore stays first after sorting.
        const auto map = fmt::format("{:032d}", i);
        const std::string sep = i ? "," : "";
        data += sep + R"({"type": "mapWidget", "mapRef": ")" + id + R"("})";
        targets += sep + R"({"id": ")" + id + R"(", "itemId": ")" + map + R"("})";
    }
    data += R"(]}, "maps": [)" + targets + "]}";
    const std::clock_t start = std::clock();
    ASSERT_EQ(export_item("Dashboard", data), std::optional<std::string>("Success"));
    // A guard against per-reference rescans (quadratic in the widgets), not a speed target; on
    // processor time, which a loaded machine does not stretch (the linear walk took 82 s of wall
    // time under ThreadSanitizer at a load of 20).
    EXPECT_LT(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, 60.0);
    // No two widgets share a map, so removing duplicates must not lower the count.
    EXPECT_EQ(edges().size(), static_cast<std::size_t>(widgets));
    // A missing entry becomes empty text and fails the comparison below instead of throwing.
    const auto text = app_maps().value_or("");
    // 38 characters are the opening "['" (2), the first id (32) and the separator "', '" (4),
    // which shows that a second id follows without comparing the whole text.
    EXPECT_EQ(text.substr(0, 38), "['" + fmt::format("{:032d}", 0) + "', '");
}

}  // namespace
}  // namespace vellumir::testing
