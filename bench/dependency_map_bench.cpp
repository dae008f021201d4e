// Which web maps use each service, for a generated organization: the scan that reads every
// map's recorded layers for every service (the mapping before its index) against the sorted
// index of layer references built once. A quarter of the items are services, a quarter web maps
// with three layers each (by id, by service URL, by a layer below a service). Then the two other
// questions asked of every service: the service URLs a notebook's cells name (one item in 64 a
// notebook of six cells), every URL searched for in every cell against the sorted URLs looked up
// at each place of a cell; and the layers of a web scene (one item in 256), the index's ids
// gathered for each scene against once for the run. Prints the times and whether the answers
// agree.
//
//   bench_dependency_map [items=10000] [scan=1]   (scan=0 leaves out the slow scans)

#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"
#include "support/webmap_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vellumir;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string bench_id(char kind, std::size_t n) {
    std::string id = std::to_string(n);
    return std::string(32 - id.size(), kind) + id;
}

// The notebooks' and the web scenes' questions of every service, both ways when `scan` is set.
bool notebooks_and_scenes(std::size_t items, const std::vector<PortalItem>& services, bool scan) {
    const auto url_index = build_service_url_index(services);
    const std::size_t n = services.size();
    std::vector<std::vector<std::string>> cells(items / 64);
    for (std::size_t b = 0; b < cells.size(); ++b)
        for (std::size_t c = 0; c < 6; ++c) {
            const std::string key = service_url_key(services[(b * 6 + c) * 7919 % n].url);
            cells[b].push_back(c % 2 ? "fl = FeatureLayer('" + key + "/0')\nfl.query(where='1=1')"
                                     : "print(len(items))  # " + std::to_string(b));
        }
    auto t0 = std::chrono::steady_clock::now();
    const ServiceUrlMatcher matcher(url_index);
    std::vector<std::vector<std::string>> found(cells.size());
    for (std::size_t b = 0; b < cells.size(); ++b)
        for (const auto& cell : cells[b])
            for (const auto id : matcher.ids_in(cell)) found[b].emplace_back(id);
    const double looked_up = since(t0);
    std::printf("notebooks %zu: URLs looked up %.3f s\n", cells.size(), looked_up);

    std::vector<nlohmann::ordered_json> scenes;
    for (std::size_t w = 0; w < items / 256; ++w) {
        nlohmann::ordered_json layers = nlohmann::ordered_json::array();
        for (std::size_t l = 0; l < 4; ++l) {
            const auto& service = services[(w * 4 + l) * 104729 % n];
            layers.push_back(l % 2 ? nlohmann::ordered_json{{"url", service.url + "/0"}}
                                   : nlohmann::ordered_json{{"itemId", std::string(service.id)}});
        }
        scenes.push_back({{"operationalLayers", std::move(layers)}});
    }
    auto state = std::make_shared<BackupState>();
    state->service_url_index = url_index;
    t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<std::string>> scene_ids;
    for (std::size_t w = 0; w < scenes.size(); ++w) {
        PortalItem scene;
        scene.id = bench_id('f', w);
        scene_ids.push_back(get_layer_item_ids_ws(state, scene, scenes[w]));
    }
    const double once = since(t0);
    std::printf("web scenes %zu: the index's ids sorted once %.3f s\n", scenes.size(), once);
    if (!scan) return true;

    t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<std::string>> searched(cells.size());
    for (std::size_t b = 0; b < cells.size(); ++b)
        for (const auto& cell : cells[b])
            for (const auto& [url, id] : url_index)
                if (cell.find(url) != std::string::npos) searched[b].emplace_back(id);
    const double scanned = since(t0);
    std::printf("notebooks: every URL searched for %.3f s (%.0fx); answers %s\n", scanned,
                scanned / std::max(looked_up, 1e-9), searched == found ? "agree" : "DIFFER");

    t0 = std::chrono::steady_clock::now();
    std::vector<std::vector<std::string>> per_scene;
    for (std::size_t w = 0; w < scenes.size(); ++w) {
        PortalItem scene;
        scene.id = bench_id('f', w);
        // As each scene did: a copy of the run's index, whose ids the reading gathers again.
        const auto copy = state->service_url_index;
        per_scene.push_back(get_layer_item_ids_ws(scene, scenes[w], copy));
    }
    const double each = since(t0);
    std::printf("web scenes: the index copied and its ids gathered for each %.3f s (%.0fx); answers %s\n", each,
                each / std::max(once, 1e-9), per_scene == scene_ids ? "agree" : "DIFFER");
    return searched == found && per_scene == scene_ids;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const bool scan = argc > 2 ? std::atoi(argv[2]) != 0 : true;
    auto state = std::make_shared<BackupState>();
    std::vector<PortalItem> services, webmaps;
    for (std::size_t s = 0; s < items / 4; ++s) {
        PortalItem item;
        item.id = bench_id('a', s);
        item.type = "Feature Service";
        item.url = "https://services.example.com/org/arcgis/rest/services/Svc" + std::to_string(s) + "/FeatureServer";
        services.push_back(std::move(item));
    }
    for (std::size_t m = 0; m < items / 4; ++m) {
        PortalItem map;
        map.id = bench_id('e', m);
        map.type = "Web Map";
        const std::size_t n = services.size();
        const std::vector<std::string> refs{std::string(services[(m * 7) % n].id),
                                            service_url_key(services[(m * 13 + 1) % n].url),
                                            service_url_key(services[(m * 31 + 2) % n].url) + "/0"};
        state->webmap_layer_lists[map.id] = RecordTexts(refs);
        webmaps.push_back(std::move(map));
    }

    auto t0 = std::chrono::steady_clock::now();
    const WebMapLayerIndex index(state, webmaps);
    std::map<std::string, std::vector<std::string>> by_index;
    for (const auto& service : services)
        if (auto maps = index.maps_using(service); !maps.empty()) by_index[service.id] = std::move(maps);
    const double indexed = since(t0);
    std::printf("items %zu: services %zu, web maps %zu; index %.3f s\n", items, services.size(), webmaps.size(),
                indexed);
    if (!scan) return notebooks_and_scenes(items, services, scan) ? 0 : 1;
    t0 = std::chrono::steady_clock::now();
    std::map<std::string, std::vector<std::string>> by_scan;
    for (const auto& service : services)
        if (auto maps = testing::scan_fs_webmaps_reference(*state, service, webmaps); !maps.empty()) by_scan[service.id] = std::move(maps);
    const double scanned = since(t0);
    std::printf("scan %.3f s (%.0fx the index); answers %s\n", scanned, scanned / std::max(indexed, 1e-9),
                by_scan == by_index ? "agree" : "DIFFER");
    const bool maps_agree = by_scan == by_index;
    return maps_agree && notebooks_and_scenes(items, services, scan) ? 0 : 1;
}
