/*
 * Decides which ids may be used in addresses and file names, and makes the others printable.
 * item_from_portal applies both steps to an incoming record and flattens members that were nested
 * too deep, which is_nested_too_deep later detects by their binary type.
 */
#include "companions/item/item_id.hpp"

#include "companions/text/answer_json.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vellumir {

bool is_safe_item_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxItemIdChars) return false;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

bool is_plain_answer_id(std::string_view id) {
    return !id.empty() && std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string escaped_item_id(std::string_view id) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(id.size());
    for (const char ch : id) {
        // Unsigned, so that a byte such as 0xe9 shifts to index 14 and comes out as \xe9; a
        // negative char would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

PortalItem item_from_portal(nlohmann::json record) {
    if (record.is_object())
        for (auto& member : record)
            if (!member.is_binary() && holds_nesting_marker(member)) member = nesting_marker();
    PortalItem item = PortalItem::from_json(std::move(record));
    // Escaping does not make an id acceptable: an empty one stays empty, and "a/b" stays as it is
    // and still fails the rule.
    if (!is_safe_item_id(item.id)) item.id = escaped_item_id(item.id);
    return item;
}

bool is_nested_too_deep(const PortalItem& item) {
    if (!item.raw.is_object()) return false;
    // JSON text has no binary type, so a binary member can only have been put there by the
    // program.
    for (const auto& member : item.raw.get())
        if (member.is_binary()) return true;
    return false;
}

}  // namespace vellumir
