#pragma once
// Which web maps use a service, found the slow way: every map's recorded layers read for every
// service, as the map was first built. The index that replaced it must give exactly this (the
// tests) and is timed against it (the bench).

#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vellumir::testing {

inline std::vector<std::string> scan_fs_webmaps_reference(const BackupState& state, const PortalItem& service,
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
                if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
                break;
            }
        }
    }
    return out;
}

}  // namespace vellumir::testing
