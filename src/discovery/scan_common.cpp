// Small pieces every scan shares: query terms, discovery warnings, id de-duplication,
// and the standard filters each search passes its results through.

#include "discovery/scan_detail.hpp"

#include "companions/item/item_types.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace vellumir::discovery::detail {

// Supplies the scans with text helpers, quoted search terms and the filters their result lists
// pass through. The list functions take an Items by value, rebuild or shrink it by moving, and
// return it, so a caller moves its list in and goes on with the result. On the main path,
// _apply_standard_filters first gathers the ids to drop, using the title marker and
// _is_offline_relic, and reports relics through record_relic_skip; then _should_include_item
// decides item by item.
std::string lower(std::string_view text) { return pyfmt::py_lower(text); }

std::string strip(std::string_view text) {
    const char* ws = " \t\n\r\v\f";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // From the first kept character to the last, both included: for "  ab " these are positions 2
    // and 3, so 3 - 2 + 1 = 2 characters remain.
    return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

std::string search_term(std::string_view field, std::string_view value) {
    std::string out(field);
    out += ":\"";
    // Escaping keeps a quote inside the value from ending the phrase early: field title with value
    // a"b gives title:"a\"b". The field name is copied unescaped.
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string owner_term(std::string_view username) {
    std::string name(username);
    std::erase(name, '"');
    return search_term("owner", name);
}

void add_discovery_warning(const StatePtr& state, const std::string& text) {
    // Redacted before the lock is taken, so the lock is held just for the append.
    const std::string safe = sanitize_for_log(text);
    auto lock = state->lock();
    state->discovery_warnings.push_back(safe);
}

Items unique_by_id(Items items) {
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(items.size());
    Items out;
    out.reserve(items.size());
    for (auto& item : items) {
        // The id maps to the slot its item will take in the output. For ids A, B, A the third item
        // finds slot 0 taken and replaces the first A there, giving the later A, then B.
        auto [it, fresh] = position.emplace(item.id, out.size());
        if (fresh)
            out.push_back(std::move(item));
        else
            out[it->second] = std::move(item);
    }
    return out;
}

nlohmann::json raw_field(const PortalItem& item, const char* key) {
    if (!item.raw.is_object()) return nullptr;
    return item.raw[key];
}

// ---- Standard filters ----

namespace {

// Characters, not bytes: relic names are matched by their length.
std::size_t utf8_length(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte character
    // such as é adds one.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool _is_offline_relic(const PortalItem& item) {
    if (!same_item_type(item.type, "Tile Package") && !same_item_type(item.type, "Vector Tile Package") && !same_item_type(item.type, "SQLite Geodatabase"))
        return false;
    const auto& name_value = raw_field(item, "name");
    if (!name_value.is_string()) return false;
    const std::string name = name_value.get<std::string>();
    if (name.empty()) return false;
    const std::size_t length = utf8_length(name);
    // The shapes offline map areas leave behind, in the order they are tested.
    static constexpr std::array<std::pair<std::size_t, std::string_view>, 4> kShapes{
        {{41, "tile_"}, {52, "replica_"}, {43, "vtile_"}, {42, "tile_"}}};
    // Length and prefix must both match the same row: a 41-character name starting with "tile_" is
    // a relic, a 40-character one is not.
    return std::any_of(kShapes.begin(), kShapes.end(),
                       [&](const auto& shape) { return length == shape.first && starts_with(name, shape.second); });
}

bool _should_include_item(const PortalItem& item, const std::string& item_types, const std::set<std::string>& skip_ids) {
    // A skipped id is dropped whatever the selection says. A selection that matches neither phrase
    // below, in lower case, lets every other item through.
    if (skip_ids.count(item.id)) return false;
    const std::string selection = lower(item_types);
    if (selection == "feature services only") return same_item_type(item.type, "Feature Service");
    if (selection == "all items except cached tile layers")
        return !same_item_type(item.type, "Vector Tile Service") && !same_item_type(item.type, "Map Service");
    return true;
}

void record_relic_skip(const StatePtr& state, const PortalItem& item, const std::string& subject) {
    if (!state || !state->item_registry) return;
    try {
        // Registered first, so that the status update has an entry to change.
        state->item_registry->register_item(item);
        StatusUpdate update;
        update.skip_category = SkipCategory::OFFLINE_RELIC;
        update.error_message = "Offline field-collection relic";
        state->item_registry->update_status(item.id, ItemStatus::SKIPPED, update);
    } catch (const std::exception&) {
        module_logger().log_exception(
            logging::DEBUG,
            sanitize_for_log(fmt::format("Could not register OFFLINE_RELIC skip in item_registry for {}", subject)));
    }
}

Items _apply_standard_filters(const StatePtr& state, const BackupConfig& config, Items item_list) {
    std::set<std::string> skip_ids;
    // The ids are collected over the whole list before anything is removed, so an item sharing its
    // id with a marked one goes too, wherever it stands. Items with the temporary marker are
    // dropped without a registry entry.
    for (const auto& item : item_list) {
        if (item.title.find(kTempMarker) != std::string::npos) skip_ids.insert(item.id);
        if (!_is_offline_relic(item)) continue;
        skip_ids.insert(item.id);
        record_relic_skip(state, item, item.id);
    }
    // In place: the caller handed the list over, and a second copy of a large list is not needed.
    std::erase_if(item_list, [&](const PortalItem& item) { return !_should_include_item(item, config.item_types, skip_ids); });
    return item_list;
}

Items exact_tag_items(Items items, const std::string& tag) {
    const std::string wanted = lower(tag);
    std::erase_if(items, [&](const PortalItem& item) {
        // An item without tags matches nothing and is removed. The whole tag must be equal; a
        // longer tag that merely contains the wanted one does not count.
        return std::none_of(item.tags.begin(), item.tags.end(), [&](std::string_view t) { return lower(t) == wanted; });
    });
    return items;
}

}  // namespace vellumir::discovery::detail
