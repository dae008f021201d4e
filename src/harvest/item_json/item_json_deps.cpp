/*
 * Reads an exported item's JSON for the ids of the maps and layers it uses and records them in the
 * run's state. extract_dependencies is the way in: one group of rules reads the in-memory document
 * of Web Experiences and StoryMaps, the other parses the saved file and picks its rules by item
 * type. The readers walk JSON through get and elements, which throw on an unexpected shape. The
 * handler of the group catches that and writes a debug line, so a strange document costs
 * dependency entries and not the item's export. Ids are gathered first and recorded last, so a
 * list broken off by a throw is not stored.
 */
#include "harvest/item_json/item_json_deps.hpp"

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/utf8.hpp"
#include "companions/net/session.hpp"
#include "harvest/shared/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace vellumir::harvest::item_json {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Emptiness follows the value and not its presence: null, false, 0, 0.0, "", [] and {} are empty,
// while "0", [0] and {"a":null} are not. The rules use it to treat an absent member and a blank
// one alike.
bool json_empty(const ojson& j) {
    switch (j.type()) {
        case ojson::value_t::null: return true;
        case ojson::value_t::boolean: return !j.get<bool>();
        case ojson::value_t::object:
        case ojson::value_t::array: return j.empty();
        case ojson::value_t::string: return j.get_ref<const std::string&>().empty();
        case ojson::value_t::number_integer: return j.get<std::int64_t>() == 0;
        case ojson::value_t::number_unsigned: return j.get<std::uint64_t>() == 0;
        case ojson::value_t::number_float: return j.get<double>() == 0.0;
        default: return false;
    }
}

namespace {

// Serves both as the shortest text long_text accepts and as the length cut keeps, so a text that
// passed long_text comes out of cut with exactly 32 characters.
constexpr std::size_t kIdChars = 32;

// The three shared values are allocated once and never freed, so a reference to one stays valid
// for the whole process. get hands them out as fallbacks by reference; a temporary in their place
// would dangle once the calling expression ends.
const ojson& null_json() {
    static const auto* const value = new ojson(nullptr);
    return *value;
}
const ojson& empty_object() {
    static const auto* const value = new ojson(ojson::object());
    return *value;
}
const ojson& empty_text() {
    static const auto* const value = new ojson("");
    return *value;
}

// A member read as a document of unknown shape is read: the container must be an object (reading
// a member of anything else, null included, is a failure of the rule group); an absent member
// gives `fallback`, a member holding null stays null.
const ojson& get(const ojson& obj, const char* key, const ojson& fallback = null_json()) {
    // Throwing here is how a rule notices an unexpected layout. Chained reads pass empty_object()
    // as the inner fallback where an absent parent is allowed, so that the outer read finds an
    // object and yields null instead of failing.
    if (!obj.is_object()) throw std::runtime_error(fmt::format("cannot read '{}' of a non-object", key));
    auto it = obj.find(key);
    return it == obj.end() ? fallback : *it;
}

// Length is counted in characters, not bytes. A shorter text, such as a name or a local reference,
// is not taken for an item id.
bool long_text(const ojson& v) { return v.is_string() && utf8::length(v.get_ref<const std::string&>()) >= kIdChars; }

// The last 32 characters of an id text (the whole text when shorter).
std::string cut(const std::string& text) {
    // For 40 characters the prefix is the first 8, and its size in bytes is where the kept part
    // starts. Taking the offset from the prefix keeps a multi-byte character from being split.
    const auto n = utf8::length(text);
    if (n <= kIdChars) return text;
    return text.substr(utf8::prefix(text, n - kIdChars).size());
}

// The text of an id as it is stored: a text as itself, anything else as its JSON text.
std::string id_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

// The elements of a collection a rule goes through: an array; any other non-empty value fails.
const ojson& elements(const ojson& v) {
    // Callers test json_empty first, so null or an empty value never gets here. A non-empty object
    // or text does, and fails the rule.
    if (!v.is_array()) throw std::runtime_error("expected a list");
    return v;
}

// Keeps the ids in the order they were found, each once. The linear search is paid for every id
// added.
void add_unique(std::vector<std::string>& ids, std::string id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

// Every object of `root` (itself first when it is one), depth first, members in document order;
// walked with an explicit stack so that the depth of a document from outside does not matter.
template <class F>
void _iter_dicts(const ojson& root, F&& visit) {
    // One open container and the next member to look at. Both fields point into the document,
    // which therefore must not change while the walk runs.
    struct Frame {
        const ojson* value;
        ojson::const_iterator next;
    };
    std::vector<Frame> stack;
    const auto enter = [&](const ojson& v) {
        if (v.is_object()) visit(v);
        // An empty object is still visited, but gets no frame because there is nothing below it to
        // walk.
        if ((v.is_object() || v.is_array()) && !v.empty()) stack.push_back({&v, v.cbegin()});
    };
    enter(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.value->cend()) {
            stack.pop_back();
            continue;
        }
        const ojson& child = *top.next++;
        enter(child);  // may grow the stack: `top` is not used after this
    }
}

// Map references of one dashboard, answered from one walk of the document: for each `id` the
// first object in walk order holding a qualifying key (the same answer as walking again from
// the root for each reference, in linear time).
class MapRefIndex {
public:
    // Keeps a reference only: the document must outlive the index.
    explicit MapRefIndex(const ojson& root) : root_(root) {}

    std::optional<std::string> _resolve_map_id_by_ref(const std::string& ref) {
        // The walk is put off until the first reference is asked for, so a dashboard whose widgets
        // carry no text reference never pays for it.
        if (!built_) build();
        auto it = index_.find(ref);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

private:
    void build() {
        built_ = true;
        _iter_dicts(root_, [&](const ojson& obj) {
            auto id = obj.find("id");
            if (id == obj.end() || !id->is_string()) return;
            const auto& key = id->get_ref<const std::string&>();
            // The first object to answer for an id keeps it. An object that has the id but none of
            // the qualifying keys makes no entry: with two objects of id "m1", the first without
            // itemId and the second with one, the second answers.
            if (index_.contains(key)) return;
            for (const char* k : {"itemId", "mapItemId", "webmapId", "webmap"}) {
                auto v = obj.find(k);
                if (v != obj.end() && long_text(*v)) {
                    index_.emplace(key, cut(v->get<std::string>()));
                    return;
                }
            }
        });
    }

    const ojson& root_;
    bool built_ = false;
    std::unordered_map<std::string, std::string> index_;
};

// Takes a map widget's ids in two ways: directly from the first non-empty id key, and through each
// of its text references by way of the index. Null or empty widgets add nothing; a non-empty value
// that is no list, or a list entry that is no object, throws and ends the dashboard's rules.
void _collect_from_widgets(const ojson& widgets, MapRefIndex& refs, std::set<std::string>& ids) {
    if (json_empty(widgets)) return;
    for (const auto& widget : elements(widgets)) {
        if (!widget.is_object()) throw std::runtime_error("a widget is not an object");
        if (get(widget, "type") != "mapWidget") continue;
        const ojson* direct = nullptr;
        for (const char* k : {"itemId", "mapItemId", "webmap", "webmapId"}) {
            const auto& v = get(widget, k);
            if (!json_empty(v)) {
                direct = &v;
                break;
            }
        }
        // Only the first non-empty key counts. If itemId is "abc" and webmap holds a full id,
        // direct is "abc", which is too short, and webmap is not tried.
        if (direct && long_text(*direct)) ids.insert(cut(direct->get<std::string>()));
        for (const char* k : {"mapId", "mapRef", "map"}) {
            const auto& v = get(widget, k);
            if (!v.is_string()) continue;
            if (auto found = refs._resolve_map_id_by_ref(v.get<std::string>()); found && !found->empty())
                ids.insert(*found);
        }
    }
}

void set_entry(Synchronized<std::map<std::string, std::string>>& dict, const std::string& key, std::string value) {
    dict.with([&](auto& m) { m[key] = std::move(value); });
}

// An empty layer list is stored only when the item has no entry yet, so a run that finds nothing
// does not wipe the layers recorded before. The edges are handed on either way.
void record_layers(const StatePtr& state, const PortalItem& item, const std::vector<std::string>& layers) {
    const bool has_entry = state->webmap_id_dict.with([&](const auto& m) { return m.contains(item.id); });
    if (!layers.empty() || !has_entry) state->webmap_id_dict.with([&](auto& m) { m[item.id] = RecordTexts(layers); });
    add_dependency_edges(state, item.id, layers);
}

// Called from catch handlers only. The text needs exactly one placeholder, which takes the item
// id.
void debug_failure(const PortalItem& item, const char* text) {
    logger().log_exception(logging::DEBUG, fmt::format(fmt::runtime(text), item.id));
}

// Collects from three sources into one set: the widgets of the desktop and mobile views, the
// top-level widgets, and a walk over all objects typed "map" or "webmap". The set removes maps
// found twice and gives the list a sorted, repeatable order.
void dashboard_rules(const StatePtr& state, const PortalItem& item, const ojson& data) {
    std::set<std::string> ids;
    MapRefIndex refs(data);
    for (const char* view_key : {"desktopView", "mobileView"}) {
        const auto& view = get(data, view_key);
        // An absent or blank view gives null widgets, which the collector passes over. Reading
        // "widgets" from a null view would throw and lose the other sources as well.
        const auto& widgets = json_empty(view) ? null_json() : get(view, "widgets");
        _collect_from_widgets(widgets, refs, ids);
    }
    _collect_from_widgets(get(data, "widgets"), refs, ids);
    _iter_dicts(data, [&](const ojson& obj) {
        auto type = obj.find("type");
        if (type == obj.end() || !(*type == "map" || *type == "webmap")) return;
        // Unlike the widget rule, this one takes every qualifying key of the object and not just
        // the first.
        for (const char* k : {"itemId", "mapItemId", "webmapId"}) {
            auto v = obj.find(k);
            if (v != obj.end() && long_text(*v)) ids.insert(cut(v->get<std::string>()));
        }
    });
    if (ids.empty()) return;
    const std::vector<std::string> sorted(ids.begin(), ids.end());
    set_entry(state->webapp_map_dict, item.id, pyfmt::py_list(sorted));
    add_dependency_edges(state, item.id, sorted);
}

// The maps of a story app's sections, in one of its two layouts.
std::vector<std::string> story_sections(const ojson& data, bool second_layout) {
    std::vector<std::string> found;
    const auto& values = get(data, "values", empty_object());
    if (!second_layout) {
        const auto& sections = get(get(values, "story", empty_object()), "sections");
        if (json_empty(sections)) return found;
        for (const auto& section : elements(sections)) {
            const auto& media = get(section, "media");
            if (json_empty(media)) continue;
            const auto& id = get(get(media, "webmap", empty_object()), "id");
            if (!json_empty(id)) add_unique(found, id_text(id));
        }
        return found;
    }
    const auto& sections = get(values, "sections");
    if (json_empty(sections)) return found;
    for (const auto& section : elements(sections)) {
        const auto& foreground = get(section, "foreground");
        if (json_empty(foreground)) continue;
        const auto& blocks = get(foreground, "blocks");
        if (json_empty(blocks)) continue;
        for (const auto& block : elements(blocks)) {
            if (get(block, "type") != "webmap") continue;
            const auto& id = get(get(block, "webmap", empty_object()), "id");
            if (!json_empty(id)) add_unique(found, id_text(id));
        }
    }
    return found;
}

// Finds the main map first and the maps of story sections after it. With a "map" member present
// the id comes from its appProxy.mapItemId; without one, or when it is null, it comes from
// values.webmap.
void web_app_rules(const StatePtr& state, const PortalItem& item, const ojson& data) {
    const auto& map = get(data, "map");
    const ojson* main_map = nullptr;
    if (!map.is_null()) {
        const auto& proxy = get(map, "appProxy");
        if (!json_empty(proxy)) {
            const auto& id = get(proxy, "mapItemId");
            if (!json_empty(id)) main_map = &id;
        }
    } else {
        const auto& id = get(get(data, "values", empty_object()), "webmap");
        if (!json_empty(id)) main_map = &id;
    }
    if (main_map) {
        set_entry(state->webapp_map_dict, item.id, id_text(*main_map));
        add_dependency_edges(state, item.id, {id_text(*main_map)});
    }
    std::vector<std::string> sections;
    try {
        sections = story_sections(data, false);
    } catch (const std::exception&) {
        try {
            sections = story_sections(data, true);
        } catch (const std::exception&) {
            debug_failure(item, "WebApp story-sections dependency fallback failed for {}");
        }
    }
    if (!sections.empty()) {
        // Writes under the same key as the main map above, so the entry of an app with both ends
        // up holding the section list. The dependency edges are added for each of the two.
        set_entry(state->webapp_map_dict, item.id, pyfmt::py_list(sections));
        add_dependency_edges(state, item.id, sections);
    }
}

// Reads the document held in memory. One malformed data source or node throws before anything is
// recorded, so the item gets the whole list or none of it.
void document_rules(const StatePtr& state, const PortalItem& item, const ojson& app_json) {
    try {
        std::vector<std::string> ids;
        if (same_item_type(item.type, "Web Experience") && !json_empty(app_json)) {
            const auto& sources = get(app_json, "dataSources", empty_object());
            if (!sources.is_object()) throw std::runtime_error("dataSources is not an object");
            for (const auto& source : sources.items()) {
                const auto& id = get(source.value(), "itemId");
                if (!json_empty(id)) add_unique(ids, id_text(id));
            }
        }
        if (same_item_type(item.type, "StoryMap") && !json_empty(app_json)) {
            const auto& nodes = get(app_json, "nodes", empty_object());
            if (!nodes.is_object()) throw std::runtime_error("nodes is not an object");
            for (const auto& node : nodes.items()) {
                if (get(node.value(), "type") != "webmap") continue;
                // The empty text as fallback lets a node without a map be skipped as blank, while
                // a map of another type, such as a number, still fails the scan.
                const auto& map = get(get(node.value(), "data", empty_object()), "map", empty_text());
                if (json_empty(map)) continue;
                if (!map.is_string()) throw std::runtime_error("a webmap node's map is not a text");
                add_unique(ids, cut(map.get<std::string>()));
            }
        }
        if (!ids.empty()) {
            set_entry(state->webapp_map_dict, item.id, pyfmt::py_list(ids));
            add_dependency_edges(state, item.id, ids);
        }
    } catch (const std::exception&) {
        debug_failure(item, "StoryMap/Story dependency scan failed for {}");
    }
}

// Reads back the file the route saved. The path given by the caller matters when the name was
// shortened to fit the path limits, since the name built from title and id would then not exist. A
// missing or unreadable file ends in the outer handler.
void saved_file_rules(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                      const std::string& subdir, const std::optional<std::string>& json_path) {
    try {
        const std::string path = json_path && !json_path->empty()
                                     ? *json_path
                                     : (fs::path(subdir) / (item_title + "_" + item.id + ".json")).string();
        std::ifstream in(to_extended_path(path), std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path);
        // The file holds the portal's answer as received: read with the answer bound.
        const ojson data = parse_answer<ojson>(std::string(std::istreambuf_iterator<char>(in), {}));
        if (same_item_type(item.type, "Dashboard")) dashboard_rules(state, item, data);
        if (same_item_type(item.type, "Web Mapping Application")) web_app_rules(state, item, data);
        if (same_item_type(item.type, "Web Map")) {
            // Layer extraction has its own handler so that its failure is logged under its own
            // text and not as a failure to read the file.
            try {
                record_layers(state, item, get_layer_item_ids(state, item));
            } catch (const std::exception&) {
                debug_failure(item, "Web Map layer ID extraction failed for {}");
            }
        }
        if (same_item_type(item.type, "Web Scene")) {
            try {
                record_layers(state, item, get_layer_item_ids_ws(state, item, data));
            } catch (const std::exception&) {
                debug_failure(item, "Web Scene layer ID extraction failed for {}");
            }
        }
    } catch (const std::exception&) {
        debug_failure(item, "Dependency-extraction outer block failed for {}");
    }
}

}  // namespace

void extract_dependencies(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                          const ojson& app_json, const std::string& subdir, const std::optional<std::string>& json_path) {
    // Nothing is opened or parsed in a run that does not collect dependencies.
    if (!state->get_dependencies) return;
    document_rules(state, item, app_json);
    if (!same_item_type(item.type, "Web Experience") && !same_item_type(item.type, "StoryMap"))
        saved_file_rules(state, item, item_title, subdir, json_path);
}

}  // namespace vellumir::harvest::item_json
