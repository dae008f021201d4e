/*
 * Checks that two ways of finding the web maps that use a service, a shared index and a one-off
 * call, agree with a reference scan. A table supplies small hand-written organizations plus a
 * large generated one. For each, the test copies the layer lists into a new state, checks the
 * reference against the hand-written answers where there are any, then compares both lookups with
 * it for every service. Results are compared as ordered vectors, so the order of the maps matters
 * as well as their presence.
 */
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"
#include "support/webmap_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

PortalItem fs_webmaps_item(const std::string& id, const std::string& type, const std::string& url = {}) {
    PortalItem i;
    i.id = id;
    i.type = type;
    i.url = url;
    return i;
}

// An organization: its services, the web maps handed to the mapping (in that order), and the
// layer lists recorded per map or scene id (a map without a list had unreadable data).
struct FsWebmapsOrg {
    // Rows are filled by position, so the order of these fields is part of the table's format. The
    // pointer is not owned; the rows pass string literals, which outlive the returned table.
    const char* name;
    std::vector<PortalItem> services;
    std::vector<PortalItem> webmaps;
    // An id here need not appear in the web maps above, and a web map may have no entry here; both
    // situations are used as cases.
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    // What a few services must come to, so that the reference itself is pinned down.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> pinned;
};

constexpr const char* kFsBase = "https://services.example.com/org/arcgis/rest/services";

std::string fs_url(const std::string& tail) { return std::string(kFsBase) + "/" + tail; }
// Layer lists are written as normalized keys while services keep their raw URLs, so a match
// depends on the service's URL being brought to the same form.
std::string fs_key(const std::string& tail) { return service_url_key(fs_url(tail)); }

std::vector<FsWebmapsOrg> fs_webmaps_table() {
    const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
    const std::string c = "ccccccccccccccccccccccccccccccc3", d = "ddddddddddddddddddddddddddddddd4";
    std::vector<FsWebmapsOrg> table;
    table.push_back({"a layer by item id",
                     {fs_webmaps_item(a, "Feature Service", fs_url("Roads/FeatureServer"))},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("m2", "Web Map")},
                     {{"m1", {a}}, {"m2", {b}}},
                     {{0, {"m1"}}}});
    table.push_back({"a layer by service URL, the service's URL in another case, with a query and trailing slash",
                     {fs_webmaps_item(a, "Feature Service", fs_url("Roads/FeatureServer/?f=json").replace(8, 8, "SERVICES"))},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("m2", "Web Map")},
                     {{"m1", {fs_key("Roads/FeatureServer")}}, {"m2", {fs_key("Rivers/FeatureServer")}}},
                     {{0, {"m1"}}}});
    // A match below a service must end at a path separator: "Roads/FeatureServer/3" belongs to the
    // first service, while "Roads/FeatureServer2/0" belongs only to the second, although the first
    // one's URL is a leading part of it.
    table.push_back({"a layer URL below the service, and one that only shares a prefix",
                     {fs_webmaps_item(a, "Feature Service", fs_url("Roads/FeatureServer")),
                      fs_webmaps_item(b, "Feature Service", fs_url("Roads/FeatureServer2"))},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("m2", "Web Map"),
                      fs_webmaps_item("m3", "Web Map")},
                     {{"m1", {fs_key("Roads/FeatureServer/3")}},
                      {"m2", {fs_key("Roads/FeatureServer2/0")}},
                      {"m3", {fs_key("Roads/FeatureServer2")}}},
                     {{0, {"m1"}}, {1, {"m2", "m3"}}}});
    // The maps are given as m3, m1, m2, and the expected answers keep that order rather than
    // sorting by id. m3's layer 20 counts for the whole map service but not for the service at
    // layer 2, whereas "2/query" counts for both.
    table.push_back({"shared and nested layer URLs, group layers' sub-layers after their group",
                     {fs_webmaps_item(a, "Map Service", fs_url("Base/MapServer")),
                      fs_webmaps_item(b, "Feature Service", fs_url("Base/MapServer/2")),
                      fs_webmaps_item(c, "Vector Tile Service", fs_url("Tiles/VectorTileServer"))},
                     {fs_webmaps_item("m3", "Web Map"), fs_webmaps_item("m1", "Web Map"),
                      fs_webmaps_item("m2", "Web Map")},
                     {{"m1", {fs_key("Base/MapServer/2/query"), c}},
                      {"m2", {fs_key("Base/MapServer"), fs_key("Base/MapServer/2")}},
                      {"m3", {fs_key("Tiles/VectorTileServer"), fs_key("Base/MapServer/20")}}},
                     {{0, {"m3", "m1", "m2"}}, {1, {"m1", "m2"}}, {2, {"m3", "m1"}}}});
    // Only m2 is expected: s1 names the service twice but is not among the web maps, and m1 has no
    // list. m2 matches by layer URL and by id, yet must appear once.
    table.push_back({"a web scene's layers and an unreadable map are not web maps of the service",
                     {fs_webmaps_item(a, "Feature Service", fs_url("Roads/FeatureServer"))},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("m2", "Web Map")},
                     {{"s1", {a, fs_key("Roads/FeatureServer")}}, {"m2", {fs_key("Roads/FeatureServer/1"), a}}},
                     {{0, {"m2"}}}});
    // An empty URL, or one that is only a query, must not act as a prefix of everything: m1's
    // entries "https:" and the bare base key may not tie it to the second service. That service is
    // named only by the map with an empty id, which is never reported, so its answer is empty.
    table.push_back({"a service without a URL, a map listed twice, a map without an id",
                     {fs_webmaps_item(a, "Feature Service"), fs_webmaps_item(d, "Feature Service", "?f=json")},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("", "Web Map"), fs_webmaps_item("m1", "Web Map")},
                     {{"m1", {a, "https:", fs_key("")}}, {"", {a, d}}},
                     {{0, {"m1"}}, {1, {}}}});
    // m1's single entry equals the service's id and also lies below its URL, so both routes lead
    // to one result. "Roadside" shares only the letters of "Roads" and must not match.
    table.push_back({"a service whose id is also a layer URL key of another map",
                     {fs_webmaps_item(fs_key("Roads/FeatureServer"), "Feature Service", fs_url("Roads"))},
                     {fs_webmaps_item("m1", "Web Map"), fs_webmaps_item("m2", "Web Map")},
                     {{"m1", {fs_key("Roads/FeatureServer")}}, {"m2", {fs_key("Roadside/FeatureServer")}}},
                     {{0, {"m1"}}}});

    // A generated organization: services on shared folders whose names are prefixes of each
    // other, maps naming them by id, by URL and by layers below them, in a shuffled order.
    FsWebmapsOrg big{"a generated organization", {}, {}, {}, {}};
    // Pads the number with a letter to 32 characters, so 7 with 'a' gives 31 letters and a 7.
    // Different numbers give different ids, and services and maps cannot collide because their
    // letters differ.
    const auto gen_id = [](char kind, std::size_t n) {
        std::string id = std::to_string(n);
        return std::string(32 - id.size(), kind) + id;
    };
    const char* kinds[] = {"FeatureServer", "MapServer", "VectorTileServer"};
    for (std::size_t s = 0; s < 60; ++s) {
        // Service 4 becomes Folder4/Svc1/MapServer and service 32 Folder4/Svc10/VectorTileServer,
        // so one folder holds names that begin alike. Every fifth service ends in a slash, which
        // the key must absorb.
        const std::string tail = "Folder" + std::to_string(s % 7) + "/Svc" + std::to_string(s / 3) + "/" + kinds[s % 3] +
                                 (s % 5 == 0 ? "/" : "");
        big.services.push_back(fs_webmaps_item(gen_id('a', s), "Feature Service", fs_url(tail)));
    }
    for (std::size_t m = 0; m < 150; ++m) {
        // 37 and 150 share no factor, so the 150 steps visit each number once: 0, 37, 74, 111,
        // 148, 35 and so on. The ids are therefore unique but not in sorted order.
        const std::string id = gen_id('e', (m * 37) % 150);
        big.webmaps.push_back(fs_webmaps_item(id, "Web Map"));
        if (m % 11 == 3) continue;  // unreadable
        std::vector<std::string> refs;
        for (std::size_t r = 0; r < 1 + m % 5; ++r) {
            // Map 2 has three entries, for services 26, 33 and 40. Its second has m + r = 3, so it
            // appends "1" directly to service 33's key, giving "FeatureServer1", which must not
            // count as a use of that service.
            const std::size_t s = (m * 13 + r * 7) % 60;
            const std::string url = big.services[s].url;
            switch ((m + r) % 4) {
            case 0: refs.push_back(std::string(big.services[s].id)); break;
            case 1: refs.push_back(service_url_key(url)); break;
            case 2: refs.push_back(service_url_key(url) + "/" + std::to_string(r)); break;
            default: refs.push_back(service_url_key(url) + std::to_string(r)); break;  // a prefix only
            }
        }
        big.lists.emplace_back(id, refs);
    }
    // The move comes last because the map loop still reads the URLs and ids of big's services.
    table.push_back(std::move(big));
    return table;
}

TEST(FsWebmaps, EveryServiceGetsTheWebMapsThatScanningEveryMapFinds) {
    for (const auto& org : fs_webmaps_table()) {
        SCOPED_TRACE(org.name);
        auto state = std::make_shared<BackupState>();
        // The lists are in place before the index is built from this state. Maps without a list
        // get no entry at all, rather than an empty one.
        for (const auto& [id, refs] : org.lists) state->webmap_layer_lists[RecordText(id)] = RecordTexts(refs);
        // The generated organization has no pinned answers, so this loop is skipped there and only
        // the comparison with the reference applies. A wrong service position throws from at() and
        // fails the test instead of reading out of range.
        for (const auto& [at, expected] : org.pinned)
            EXPECT_EQ(testing::scan_fs_webmaps_reference(*state, org.services.at(at), org.webmaps), expected) << "service " << at;
        // One index asked for every service, as the mapping does, and a fresh one per question.
        const WebMapLayerIndex index(state, org.webmaps);
        // Counts services with at least one map, so that an organization where every answer is
        // empty cannot pass merely because empty lists agree.
        std::size_t used = 0;
        for (const auto& service : org.services) {
            SCOPED_TRACE(std::string(service.id));
            const auto expected = testing::scan_fs_webmaps_reference(*state, service, org.webmaps);
            used += expected.empty() ? 0 : 1;
            EXPECT_EQ(index.maps_using(service), expected);
            EXPECT_EQ(get_fs_webmaps(state, service, org.webmaps), expected);
        }
        EXPECT_GT(used, 0u);
    }
}

}  // namespace
}  // namespace vellumir
