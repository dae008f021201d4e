#pragma once
// What the section writers share inside the report component: item attributes as the portal
// gave them, the layout rules, and locked reads of the run state's tables.

#include "companions/run/item_registry.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/run/state.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir::tally::detail {

// An item attribute that is missing or of the wrong kind: the item's line cannot be built.
class ItemAttributeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text attribute: none when the item's JSON lacks the key or holds no text there.
std::optional<std::string> attr(const PortalItem& item, std::string_view key);
// The same attribute, required: a missing one throws ItemAttributeError.
std::string required(const PortalItem& item, std::string_view key);
// The item's id for a fallback line: "?" when it has none.
std::string id_or_unknown(const PortalItem& item);
// A list-of-texts attribute: empty when the key is missing or null; a value that is not a list of
// texts throws ItemAttributeError.
std::vector<std::string> text_list(const PortalItem& item, std::string_view key);

// "  <item details unavailable> (ID: <id or ?>)\n", with another prefix where a section asks.
std::string fallback_line(const PortalItem& item, std::string_view prefix = "  ");

// 70 copies of the character and "\n".
std::string rule(char c);
inline constexpr char kReportRule = '=';
inline constexpr char kSectionRule = '-';
inline constexpr char kAlarmRule = '!';

// Appends one chunk to results_log under threadLock.
void emit(BackupState& state, std::string chunk);
// Section rule, title line, section rule.
void emit_banner(BackupState& state, const std::string& title);

// A copy of a state field, read under threadLock.
template <class T>
T snapshot(BackupState& state, const T& field) {
    std::lock_guard lock(state.threadLock);
    return field;
}

// The table's entry for the id under threadLock; none when there is none.
template <class Map>
std::optional<typename Map::mapped_type> lookup(BackupState& state, const Map& table, std::string_view id) {
    std::lock_guard lock(state.threadLock);
    auto it = table.find(std::string(id));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The item's server error when that is a non-empty text, else its failure reason (empty when
// neither is recorded).
std::string failure_reason_of(BackupState& state, std::string_view id);

// The values in ascending order of their keys, equal keys in their given order; each key is
// computed once (lower-casing goes through the full Unicode case mapping).
template <class T, class KeyOf>
std::vector<T> stable_sorted_by(std::vector<T> values, KeyOf key_of) {
    std::vector<std::string> keys;
    keys.reserve(values.size());
    for (const auto& v : values) keys.push_back(key_of(v));
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> out;
    out.reserve(values.size());
    for (auto i : order) out.push_back(std::move(values[i]));
    return out;
}

// The sort key of an item: its title lower-cased, the empty text when it has none.
std::string title_key(const PortalItem& item);
// Items sorted by title_key, stable.
std::vector<PortalItem> sorted_by_title(std::vector<PortalItem> items);

// A text padded with blanks on the right to `width` characters (code points); never cut.
std::string ljust(const std::string& text, std::size_t width);

}  // namespace vellumir::tally::detail
