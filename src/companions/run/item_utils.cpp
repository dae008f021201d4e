/*
 * Finds the items that another item depends on. Item ids and service URLs are pulled out of an
 * item's JSON, and the URLs are turned into ids through the service URL index. Web maps take two
 * steps: get_webmap_layer_lists_and_write_to_dict first stores each map's layer references in the
 * run state, then get_layer_item_ids reads them from map to services and WebMapLayerIndex from
 * service to maps. Scenes are handed in as parsed data, while notebooks and other JSON items are
 * fetched and searched text by text. The stored lists, edges and failure notes are guarded by
 * state->threadLock, which is not held during portal requests.
 */
#include "companions/run/item_utils.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vellumir {

void add_dependency_edges(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::vector<std::string>& targets) {
    // Checked before the next line, which already reaches through the pointer for the lock.
    if (!state) throw std::invalid_argument("add_dependency_edges needs a run state");
    std::lock_guard lock(state->threadLock);
    state->dependency_edges.add(item_id, targets);
}

namespace {

// The item's JSON data through the run's portal connection; raises when it cannot be read.
nlohmann::json item_data(const std::shared_ptr<BackupState>& state, const std::string& id) {
    // One connection is fetched here and used for every try of the request below.
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    return call_past_refusals([&] { return gis->rest_get("content/items/" + id + "/data"); },
                              [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
}

void note_unreadable(const std::shared_ptr<BackupState>& state, const std::string& id) {
    std::lock_guard lock(state->threadLock);
    state->dep_scrape_failures.insert(id);
}

// The item's JSON data, or none (noted as unreadable) when it cannot be read.
std::optional<nlohmann::json> readable_data(const std::shared_ptr<BackupState>& state, const std::string& id) {
    try {
        return item_data(state, id);
    } catch (const std::exception&) {
        // Any standard exception counts as unreadable, including the missing connection reported
        // by item_data. The item is recorded, so an empty dependency list from a failed read can
        // be told from one that is truly empty.
        note_unreadable(state, id);
        return std::nullopt;
    }
}

// Every text value of a JSON document, depth first.
void each_text(const nlohmann::json& value, const std::function<void(const std::string&)>& fn) {
    if (value.is_string()) {
        fn(value.get<std::string>());
    } else if (value.is_structured()) {
        // Iterating over a JSON object yields its values, so member names do not reach fn;
        // numbers, booleans and nulls match neither branch and are passed over.
        for (const auto& child : value) each_text(child, fn);
    }
}

// The 32-hex-digit runs of a text that are known item ids, in order of first appearance.
void known_ids_in(const std::string& text, const ItemIdIndex& known, std::vector<std::string>& out) {
    // The run of hex digits must be exactly 32 long. A 40-digit hash gives nothing, and neither
    // does a hyphenated UUID, whose runs are 8, 4, 4, 4 and 12 digits. Since out carries over
    // between calls, an id seen in an earlier text of the same document is not added again.
    std::size_t i = 0;
    while (i < text.size()) {
        if (!ascii::is_hex(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && ascii::is_hex(text[j])) ++j;
        if (j - i == 32) {
            const std::string_view id = std::string_view(text).substr(i, 32);
            if (known.contains(id) && std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
        }
        // Skips the whole run, so the last 32 digits of a longer one are not tried as an id.
        i = j;
    }
}

// Dropping empty values here lets callers pass on a blank itemId or an empty URL key without a
// check of their own. The search is linear and keeps the order of first appearance.
void add_unique(std::vector<std::string>& out, const std::string& value) {
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
}

// The layers a web map or scene uses: each layer's item id and URL key, group layers'
// sub-layers after their group, in document order. Walked with an explicit stack: the nesting of
// a document from outside must not decide the depth of our own stack.
template <class Json>
void collect_layers(const Json& layers, std::vector<std::string>& out) {
    // Each entry is a list and the index of its next layer. The pointers lead into the caller's
    // document, which must stay unchanged during the walk.
    std::vector<std::pair<const Json*, std::size_t>> stack;
    if (layers.is_array()) stack.emplace_back(&layers, 0);
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next == list->size()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before anything is pushed, because emplace_back may move the
        // stack's storage and leave list and next dangling. The layer itself belongs to the
        // document and is unaffected.
        const Json& layer = (*list)[next++];
        if (!layer.is_object()) continue;
        if (auto it = layer.find("itemId"); it != layer.end() && it->is_string())
            add_unique(out, it->template get<std::string>());
        if (auto it = layer.find("url"); it != layer.end() && it->is_string())
            add_unique(out, service_url_key(it->template get<std::string>()));
        // Sub-layers go on top of the stack and are finished before the next sibling: a group A
        // holding B and C, followed by D, is visited as A, B, C, D.
        if (auto it = layer.find("layers"); it != layer.end() && it->is_array()) stack.emplace_back(&*it, 0);
    }
}

// The pointer refers into obj and is null both for a missing key and for a value that is not an
// object, so lookups can be chained without type checks.
template <class Json>
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The item id behind a layer URL key: the indexed service URL it equals or the nearest one above
// it ("<service>/0/query" lies below "<service>"); the walk stops at the host.
std::optional<std::string> indexed_service(std::string key, const ServiceUrlIndex& index) {
    while (!key.empty()) {
        if (const auto* id = index.find(key)) return id->str();
        const auto slash = key.rfind('/');
        if (slash == std::string::npos || slash == 0 || key[slash - 1] == '/') break;
        key.resize(slash);
    }
    return std::nullopt;
}

// The ids a list of layer references (item ids and URL keys) comes to: a reference `is_id`
// accepts as it is, any other through the service index; in order, each once, without `self`.
template <class Refs, class IsId>
std::vector<std::string> layer_items(const Refs& refs, const ServiceUrlIndex& index, IsId&& is_id,
                                     const std::string& self) {
    std::vector<std::string> out;
    for (const auto& listed : refs) {
        const std::string ref(listed);
        // The id test comes first, so a reference accepted as an id is not looked up as a URL. A
        // reference that neither test resolves is dropped silently.
        if (is_id(ref)) {
            add_unique(out, ref);
        } else if (auto id = indexed_service(ref, index)) {
            add_unique(out, *id);
        }
    }
    std::erase(out, self);
    return out;
}

bool looks_like_item_id(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), ascii::is_hex);
}

}  // namespace

ServiceUrlIndex build_service_url_index(const std::vector<PortalItem>& items) { return ServiceUrlIndex(items); }

void get_webmap_layer_lists_and_write_to_dict(const std::shared_ptr<BackupState>& state,
                                              const std::vector<PortalItem>& webmaps,
                                              const std::vector<PortalItem>& webscenes) {
    for (const auto* list : {&webmaps, &webscenes})
        for (const auto& map : *list) {
            std::vector<std::string> layers;
            // A failure anywhere in this block skips the store below, so a partly collected list
            // is not saved. The map is noted as unreadable and the loop goes on with the next one.
            try {
                const auto data = item_data(state, map.id);
                // Thrown so that a wrong document shape ends in the same handler as a failed
                // request.
                if (!data.is_object()) throw std::runtime_error("the map's data is not a JSON object");
                for (const char* key : {"operationalLayers", "tables"})
                    if (auto it = data.find(key); it != data.end()) collect_layers(*it, layers);
                if (auto base = data.find("baseMap"); base != data.end() && base->is_object())
                    if (auto it = base->find("baseMapLayers"); it != base->end()) collect_layers(*it, layers);
            } catch (const std::exception&) {
                note_unreadable(state, map.id);
                continue;
            }
            // Taken only for the store, after the request and the walk, so other threads are not
            // held up by the network. note_unreadable takes the same lock itself and is called
            // before this point.
            std::lock_guard lock(state->threadLock);
            state->webmap_layer_lists[map.id] = RecordTexts(layers);
        }
}

// Depends on the list stored by get_webmap_layer_lists_and_write_to_dict; a map without one gives
// an empty result. The lock covers the whole resolution because the list, the id set and the URL
// index all belong to the shared state.
std::vector<std::string> get_layer_item_ids(const std::shared_ptr<BackupState>& state, const PortalItem& item) {
    std::lock_guard lock(state->threadLock);
    const auto it = state->webmap_layer_lists.find(item.id);
    if (it == state->webmap_layer_lists.end()) return {};
    return layer_items(
        it->second, state->service_url_index, [&](const std::string& ref) { return state->all_item_ids.contains(ref); },
        item.id);
}

namespace {

// The ids a service URL index names, sorted, each once.
std::vector<RecordText> sorted_service_ids(const ServiceUrlIndex& service_url_index) {
    std::vector<RecordText> ids;
    ids.reserve(service_url_index.size());
    for (std::size_t at = 0; at < service_url_index.size(); ++at) ids.push_back(service_url_index.id(at));
    // The order is needed by the binary search in scene_layer_items, and it puts equal ids side by
    // side for unique: one item can stand behind several URLs.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A scene's layer references: operational (group layers' sub-layers too), basemap and ground layers.
std::vector<std::string> scene_layer_refs(const nlohmann::ordered_json& data) {
    // Unlike a missing section, which is just skipped, data of the wrong shape is raised to the
    // caller.
    if (!data.is_object()) throw std::runtime_error("the scene's data is not a JSON object");
    std::vector<std::string> refs;
    if (const auto* layers = member(data, "operationalLayers")) collect_layers(*layers, refs);
    if (const auto* base = member(data, "baseMap"))
        if (const auto* layers = member(*base, "baseMapLayers")) collect_layers(*layers, refs);
    if (const auto* ground = member(data, "ground"))
        if (const auto* layers = member(*ground, "layers")) collect_layers(*layers, refs);
    return refs;
}

std::vector<std::string> scene_layer_items(const PortalItem& item, const std::vector<std::string>& refs,
                                           const ServiceUrlIndex& service_url_index,
                                           const std::vector<RecordText>& indexed_ids) {
    return layer_items(
        refs, service_url_index,
        [&](const std::string& ref) {
            // Accepts an indexed id or any text of 32 hex digits, so a scene can yield ids the run
            // does not know. Web maps are stricter: get_layer_item_ids accepts only ids found in
            // all_item_ids.
            return std::binary_search(indexed_ids.begin(), indexed_ids.end(), ref) || looks_like_item_id(ref);
        },
        item.id);
}

}  // namespace

std::vector<std::string> get_layer_item_ids_ws(const PortalItem& item, const nlohmann::ordered_json& data,
                                               const ServiceUrlIndex& service_url_index) {
    // Sorts the index's ids anew on every call; the overload that takes the run state reuses a
    // sorted list across scenes.
    return scene_layer_items(item, scene_layer_refs(data), service_url_index, sorted_service_ids(service_url_index));
}

std::vector<std::string> get_layer_item_ids_ws(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                               const nlohmann::ordered_json& data) {
    const auto refs = scene_layer_refs(data);  // the scene's document is walked without the lock
    std::lock_guard lock(state->threadLock);
    auto& cached = state->service_url_ids;
    // The sorted ids are made at the first scene and made again when the index has changed size.
    // Both the check and the refill happen under the lock taken above.
    if (!cached.made || cached.index_size != state->service_url_index.size()) {
        cached.ids = sorted_service_ids(state->service_url_index);
        cached.index_size = state->service_url_index.size();
        cached.made = true;
    }
    return scene_layer_items(item, refs, state->service_url_index, cached.ids);
}

// Inverts the stored lists into pairs of reference and map position. The object keeps a pointer to
// webmaps, so that vector must outlive it and keep its order. Maps without a stored list
// contribute nothing.
WebMapLayerIndex::WebMapLayerIndex(const std::shared_ptr<BackupState>& state, const std::vector<PortalItem>& webmaps)
    : webmaps_(&webmaps) {
    std::lock_guard lock(state->threadLock);
    for (std::size_t at = 0; at < webmaps.size(); ++at) {
        const auto it = state->webmap_layer_lists.find(webmaps[at].id);
        if (it == state->webmap_layer_lists.end()) continue;
        for (const auto ref : it->second) refs_.emplace_back(ref, at);
    }
    // Sorted by reference text first, which lets map_ids_using find matches by binary search
    // instead of going through every map.
    std::sort(refs_.begin(), refs_.end());
}

std::vector<std::string> WebMapLayerIndex::maps_using(const PortalItem& service) const {
    const auto ids = map_ids_using(service);
    return std::vector<std::string>(ids.begin(), ids.end());
}

std::vector<RecordText> WebMapLayerIndex::map_ids_using(const PortalItem& service) const {
    std::vector<std::size_t> found;
    const auto take = [&](auto from, auto to) {
        for (; from != to; ++from) found.push_back(from->second);
    };
    const auto first_at_least = [&](std::string_view text) {
        return std::lower_bound(refs_.begin(), refs_.end(), text,
                                [](const auto& entry, std::string_view t) { return entry.first < t; });
    };
    const auto equal_to = [&](std::string_view text) {
        auto from = first_at_least(text);
        auto to = from;
        while (to != refs_.end() && to->first == text) ++to;
        take(from, to);
    };
    equal_to(service.id.view());
    const std::string key = service.url.empty() ? std::string() : service_url_key(service.url);
    if (!key.empty()) {
        // The key itself, then every reference that starts with "<key>/": those sort from
        // "<key>/" up to "<key>0", '0' following '/'.
        equal_to(key);
        // For the key "h/s" this range takes in "h/s/0" but not the neighbouring service "h/s2",
        // which sorts after "h/s0".
        take(first_at_least(key + '/'), first_at_least(key + '0'));
    }
    // Sorting the positions restores the order of webmaps and makes repeats adjacent: a map that
    // names the service by both id and URL is found twice.
    std::sort(found.begin(), found.end());
    std::vector<RecordText> out;
    std::set<std::string_view> seen;
    // The largest size_t cannot be a position in the vector, so the first match is not mistaken
    // for a repeat.
    std::size_t last = static_cast<std::size_t>(-1);
    for (const auto at : found) {
        if (at == last) continue;
        last = at;
        const RecordText& map_id = (*webmaps_)[at].id;
        // The set catches what the position check cannot: the same map listed at two places in
        // webmaps.
        if (!map_id.empty() && seen.insert(map_id.view()).second) out.push_back(map_id);
    }
    return out;
}

// Builds and sorts a whole index to answer for one service. For many services, make one
// WebMapLayerIndex and call maps_using on it for each.
std::vector<std::string> get_fs_webmaps(const std::shared_ptr<BackupState>& state, const PortalItem& service,
                                        const std::vector<PortalItem>& webmaps) {
    return WebMapLayerIndex(state, webmaps).maps_using(service);
}

std::vector<std::string> get_view_sources(const std::shared_ptr<BackupState>& state, const PortalItem& item) {
    std::vector<std::string> out;
    // Items without this keyword return before the connection is looked at, so they cost no
    // request and cannot fail here. For a view, a failed request is raised to the caller rather
    // than noted in the state.
    if (std::find(item.typeKeywords.begin(), item.typeKeywords.end(), "View Service") == item.typeKeywords.end())
        return out;
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    const auto answer = call_past_refusals(
        [&] {
            return gis->rest_get("content/items/" + item.id + "/relatedItems",
                                 {{"relationshipType", "Service2Service"}, {"direction", "reverse"}});
        },
        [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
    // find gives end() on JSON that is not an object, so an answer of an unexpected shape yields
    // an empty list.
    if (auto it = answer.find("relatedItems"); it != answer.end() && it->is_array())
        for (const auto& related : *it)
            if (related.is_object())
                if (auto id = related.find("id"); id != related.end() && id->is_string()) add_unique(out, id->get<std::string>());
    return out;
}

std::vector<std::string> scrape_data_item_deps(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                               const ItemIdIndex& all_item_ids) {
    std::vector<std::string> out;
    // Only items defined by JSON: the data of a file item is the file itself.
    if (!ItemTypes::download_SM_EXP.contains(item.type)) return out;
    const auto data = readable_data(state, item.id);
    if (!data) return out;
    each_text(*data, [&](const std::string& text) { known_ids_in(text, all_item_ids, out); });
    // An item's data may mention its own id, which must not become a dependency on itself.
    std::erase(out, item.id);
    return out;
}

// Prepares the service URL keys for the search in ids_in, along with two lookup tables that tell
// cheaply whether a key can begin at a given byte. The binary search there relies on the index
// handing out its keys in ascending order, since they are not sorted again here.
ServiceUrlMatcher::ServiceUrlMatcher(const ServiceUrlIndex& service_url_index)
    : one_byte_(256, false), two_bytes_(256 * 256, false) {
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < service_url_index.size(); ++at) bytes += service_url_index.key_size(at);
    key_bytes_.reserve(bytes);  // never grown past: the views below stay put
    keys_.reserve(service_url_index.size());
    for (std::size_t at = 0; at < service_url_index.size(); ++at) {
        const std::size_t from = key_bytes_.size();
        key_bytes_ += service_url_index.key(at);
        const std::string_view key = std::string_view(key_bytes_).substr(from);
        keys_.emplace_back(key, service_url_index.id(at));
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(key[i]); };
        if (key.empty()) {
            empty_key_ = true;
        } else if (key.size() == 1) {
            one_byte_[byte(0)] = true;
        } else {
            // Marks the key's first two bytes as a pair: a key starting with "ht" sets entry 104 *
            // 256 + 116 = 26740.
            two_bytes_[byte(0) * 256 + byte(1)] = true;
        }
    }
}

std::vector<std::string_view> ServiceUrlMatcher::ids_in(std::string_view text) const {
    std::vector<std::size_t> found;  // places in keys_
    if (empty_key_) found.push_back(0);  // sorts first
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Passes over places where no key can begin, which spares most of the binary searches. On
        // the last byte only a one-byte key can match, and the test on the text's size keeps the
        // pair lookup from reading past the end.
        if (!one_byte_[byte(at)] && (at + 1 == text.size() || !two_bytes_[byte(at) * 256 + byte(at + 1)])) continue;
        // The keys that start the rest of the text: each is at most the greatest key not above
        // what is left to match, and a prefix of it. When that key is not a prefix, only the part
        // it shares with the rest can still hold one.
        const std::string_view rest = text.substr(at);
        // With the keys "ab" and "abcq" and the rest "abcx", the greatest key not above the limit
        // is "abcq". It shares three bytes, so the limit becomes "abc"; the next search finds
        // "ab", which is a prefix and is recorded.
        std::string_view limit = rest;
        while (!limit.empty()) {
            auto it = std::upper_bound(keys_.begin(), keys_.end(), limit,
                                       [](std::string_view t, const auto& entry) { return t < entry.first; });
            if (it == keys_.begin()) break;
            --it;
            const std::string_view key = it->first;
            // The empty key was already recorded before the loop, and no other key sorts below it.
            if (key.empty()) break;
            if (limit.starts_with(key)) {
                found.push_back(static_cast<std::size_t>(it - keys_.begin()));
                // One byte shorter than the key just found, so the same key cannot come up again
                // while shorter prefixes still can.
                limit = limit.substr(0, key.size() - 1);
            } else {
                std::size_t shared = 0;
                while (shared < key.size() && shared < limit.size() && key[shared] == limit[shared]) ++shared;
                // The limit shrinks here too: the key sorts below it without being its prefix, so
                // they differ before either one ends. This is what makes the loop finish.
                limit = limit.substr(0, shared);
            }
        }
    }
    // Removes keys found at several places in the text. The ids therefore come out in key order,
    // not text order, and an id with two matching keys appears twice. The views returned point
    // into this matcher and must not outlive it.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<std::string_view> ids;
    ids.reserve(found.size());
    for (const auto at : found) ids.push_back(keys_[at].second.view());
    return ids;
}

std::vector<std::string> get_notebook_deps(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                           const ItemIdIndex& all_item_ids, const ServiceUrlMatcher& service_urls) {
    std::vector<std::string> out;
    const auto data = readable_data(state, item.id);
    if (!data) return out;
    each_text(*data, [&](const std::string& text) {
        known_ids_in(text, all_item_ids, out);
        // Ids are searched in the text as written, URLs in a lower-cased copy. That copy is gone
        // once ids_in returns, which does no harm because the views refer to the matcher's ids and
        // not to the text.
        for (const auto id : service_urls.ids_in(pyfmt::py_lower(text))) add_unique(out, std::string(id));
    });
    std::erase(out, item.id);
    return out;
}

}  // namespace vellumir
