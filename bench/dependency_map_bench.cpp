// Which web maps use each service, for a generated organization: the scan that reads every
// map's recorded layers for every service (the mapping before its index) against the sorted
// index of layer references built once. A quarter of the items are services, a quarter web maps
// with three layers each (by id, by service URL, by a layer below a service). Prints both times
// and whether both answers agree.
//
//   bench_dependency_map [items=10000] [scan=1]   (scan=0 leaves out the slow scan)

#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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

std::vector<std::string> scan_maps(const BackupState& state, const PortalItem& service,
                                   const std::vector<PortalItem>& webmaps) {
    const std::string key = service.url.empty() ? std::string() : service_url_key(service.url);
    std::vector<std::string> out;
    for (const auto& map : webmaps) {
        const auto it = state.webmap_layer_lists.find(map.id);
        if (it == state.webmap_layer_lists.end()) continue;
        for (const auto& ref : it->second) {
            const bool by_url =
                !key.empty() && (ref == key || (ref.starts_with(key) && ref.substr(key.size()).starts_with('/')));
            if (ref == service.id.view() || by_url) {
                const std::string id(map.id);
                if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
                break;
            }
        }
    }
    return out;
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
    if (!scan) return 0;
    t0 = std::chrono::steady_clock::now();
    std::map<std::string, std::vector<std::string>> by_scan;
    for (const auto& service : services)
        if (auto maps = scan_maps(*state, service, webmaps); !maps.empty()) by_scan[service.id] = std::move(maps);
    const double scanned = since(t0);
    std::printf("scan %.3f s (%.0fx the index); answers %s\n", scanned, scanned / std::max(indexed, 1e-9),
                by_scan == by_index ? "agree" : "DIFFER");
    return by_scan == by_index ? 0 : 1;
}
