#pragma once
// Item utilities shared by discovery and the export routes: the run's dependency graph, and the
// readings of item data that discovery's dependency mapping makes.

#include "companions/item/item_id_index.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/run/service_url_index.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

class BackupState;

// Records that `item_id` depends on each id of `targets` in the run's dependency graph
// (BackupState::dependency_edges), under threadLock.
// Empty ids are left out and a target named twice in one call gives one edge; edges of earlier
// calls are not looked up, so a second attempt at an item may record its edges again.
void add_dependency_edges(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::vector<std::string>& targets);

// Service URL key -> item id, for every item with a URL (the first item of a URL wins), viewing
// the items' records: ServiceUrlIndex(items).
ServiceUrlIndex build_service_url_index(const std::vector<PortalItem>& items);

// Reads each web map's and web scene's /data and records the layers it uses (their item ids and
// URL keys) in state->webmap_layer_lists; an unreadable /data joins state->dep_scrape_failures.
void get_webmap_layer_lists_and_write_to_dict(const std::shared_ptr<BackupState>& state,
                                              const std::vector<PortalItem>& webmaps,
                                              const std::vector<PortalItem>& webscenes);
// The items behind a web map's layers: of the layers discovery recorded for it, those named by a
// discovered item's id and those whose URL is an indexed service URL or lies below one
// ("<service>/0"), in recorded order, each once; never the map itself.
std::vector<std::string> get_layer_item_ids(const std::shared_ptr<BackupState>& state, const PortalItem& item);
// The same for a web scene, read from its saved JSON `data`: operational layers (group layers'
// sub-layers too), basemap layers and ground layers, by item id (an indexed service's, or any text
// shaped like an item id) and by URL through `service_url_index`. Throws when `data` is not an object.
std::vector<std::string> get_layer_item_ids_ws(const PortalItem& item, const nlohmann::ordered_json& data,
                                               const ServiceUrlIndex& service_url_index);
// The same through the run's own index (state->service_url_index), read in place under threadLock.
// The index's ids are sorted once for the run (state->service_url_ids) instead of for each scene.
std::vector<std::string> get_layer_item_ids_ws(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                               const nlohmann::ordered_json& data);
// The ids of the given web maps whose recorded layers name the service by id or by URL.
// Builds a WebMapLayerIndex for the one call: to ask for many services, build the index once.
std::vector<std::string> get_fs_webmaps(const std::shared_ptr<BackupState>& state, const PortalItem& service,
                                        const std::vector<PortalItem>& webmaps);

// The recorded layer references (item ids and URL keys) of a list of web maps, sorted, so that
// the web maps of each service are found by lookup instead of by reading every map's layers.
// Views the layer lists in state->webmap_layer_lists and the maps' ids: both must stay unchanged
// while the index is in use.
class WebMapLayerIndex {
public:
    WebMapLayerIndex(const std::shared_ptr<BackupState>& state, const std::vector<PortalItem>& webmaps);
    // The ids of the maps naming the service by id, by its URL key or by a URL below it
    // ("<key>/3"), in the order of the maps given, each once; what get_fs_webmaps answers.
    std::vector<std::string> maps_using(const PortalItem& service) const;
    // The same ids, each viewing the id of the map as given (its record).
    std::vector<RecordText> map_ids_using(const PortalItem& service) const;

private:
    const std::vector<PortalItem>* webmaps_;
    std::vector<std::pair<std::string_view, std::size_t>> refs_;  // (reference, map's position), sorted
};
// The services a hosted view is built on (its reverse "Service2Service" relations); empty for
// anything that is not a view.
std::vector<std::string> get_view_sources(const std::shared_ptr<BackupState>& state, const PortalItem& item);
// The known item ids that the JSON data of an item defined by JSON names; no call for other
// items. An unreadable /data joins state->dep_scrape_failures.
std::vector<std::string> scrape_data_item_deps(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                               const ItemIdIndex& all_item_ids);

// The URL keys of a service URL index found inside texts, for reading a notebook's cells: the
// keys sorted once, so that each place of a text is looked up instead of every key being searched
// for in every text. Holds its own copy of the keys, lowered, in one block, and the ids.
class ServiceUrlMatcher {
public:
    explicit ServiceUrlMatcher(const ServiceUrlIndex& service_url_index);
    ServiceUrlMatcher(const ServiceUrlMatcher&) = delete;  // the keys view key_bytes_
    ServiceUrlMatcher& operator=(const ServiceUrlMatcher&) = delete;
    // The ids of the keys that occur anywhere in `text` (compared as they are: the caller lowers
    // the text), each key once, in the index's order of keys; the empty key occurs in every text.
    std::vector<std::string_view> ids_in(std::string_view text) const;

private:
    std::string key_bytes_;                                          // the keys, one after another
    std::vector<std::pair<std::string_view, RecordText>> keys_;      // (key in key_bytes_, id), in key order
    bool empty_key_ = false;
    std::vector<bool> one_byte_;   // the keys of one byte
    std::vector<bool> two_bytes_;  // the first two bytes of the longer keys
};

// The known item ids and indexed service URLs that a notebook's cells name.
std::vector<std::string> get_notebook_deps(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                           const ItemIdIndex& all_item_ids, const ServiceUrlMatcher& service_urls);

}  // namespace vellumir
