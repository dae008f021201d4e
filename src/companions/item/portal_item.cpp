#include "companions/item/portal_item.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace vellumir {

namespace {

using json = nlohmann::json;

// Lengths are written seven bits to a byte, low bits first: most keys and values are short.
void put_length(std::string& out, std::size_t n) {
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7f) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

// A length at `at`, or false when the buffer ends early.
bool take_length(std::string_view bytes, std::size_t& at, std::size_t& n) {
    n = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (at >= bytes.size() || shift > 28) return false;
        const auto b = static_cast<unsigned char>(bytes[at++]);
        n |= static_cast<std::size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
}

// A length-prefixed part of the buffer at `at`, or false when the buffer ends early.
bool take_part(std::string_view bytes, std::size_t& at, std::string_view& part) {
    std::size_t n = 0;
    if (!take_length(bytes, at, n) || bytes.size() - at < n) return false;
    part = bytes.substr(at, n);
    at += n;
    return true;
}

json decode(std::string_view packed) {
    return json::from_msgpack(packed.begin(), packed.end());
}

// The keys every discovered record carries, written as their place in this table instead of their
// text. A key is written as one length: below the table's size, the place of a key in it;
// otherwise the text of that length less the table's size follows. The table lives only in memory
// (records are never stored packed), so it may change freely.
constexpr std::array<std::string_view, 18> kCommonKeys{
    "tags",      "id",        "title",   "type",   "name",       "owner",          "typeKeywords",
    "description", "modified", "url",    "size",   "thumbnail",  "protected",      "created",
    "access",    "categories", "content_status", "contentStatus"};

void put_key(std::string& out, std::string_view key) {
    for (std::size_t code = 0; code < kCommonKeys.size(); ++code)
        if (kCommonKeys[code] == key) return put_length(out, code);
    put_length(out, kCommonKeys.size() + key.size());
    out += key;
}

bool take_key(std::string_view bytes, std::size_t& at, std::string_view& key) {
    std::size_t n = 0;
    if (!take_length(bytes, at, n)) return false;
    if (n < kCommonKeys.size()) {
        key = kCommonKeys[n];
        return true;
    }
    n -= kCommonKeys.size();
    if (bytes.size() - at < n) return false;
    key = bytes.substr(at, n);
    at += n;
    return true;
}

}  // namespace

ItemJson::ItemJson(const json& record) {
    std::string bytes;
    if (record.is_object()) {
        std::string value;
        for (auto it = record.begin(); it != record.end(); ++it) {
            put_key(bytes, it.key());
            value.clear();
            json::to_msgpack(it.value(), value);
            put_length(bytes, value.size());
            bytes += value;
        }
    } else {
        json::to_msgpack(record, bytes);
    }
    if (record.is_object() && record.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("item record too large to keep");
    const auto members = record.is_object() ? static_cast<std::uint32_t>(record.size()) : 0;
    record_ = detail::BlockRef(Packed::make(bytes, record.type(), members));
}

template <class Visit>
bool ItemJson::each_member(Visit&& visit) const {
    if (!block() || block()->type != json::value_t::object) return false;
    const std::string_view bytes = block()->bytes();
    std::size_t at = 0;
    std::string_view key, value;
    while (take_key(bytes, at, key) && take_part(bytes, at, value))
        if (visit(key, value)) return true;
    return false;
}

bool ItemJson::member_value(std::string_view key, std::string_view& value) const {
    return each_member([&](std::string_view k, std::string_view v) {
        if (k != key) return false;
        value = v;
        return true;
    });
}

json ItemJson::get() const {
    if (!block()) return json::object();
    if (block()->type != json::value_t::object) return decode(block()->bytes());
    json out = json::object();
    each_member([&](std::string_view k, std::string_view v) {
        out[std::string(k)] = decode(v);
        return false;
    });
    return out;
}

json ItemJson::operator[](std::string_view key) const {
    std::string_view value;
    return member_value(key, value) ? decode(value) : json();
}

ItemJson::Found ItemJson::find(std::string_view key) const {
    std::string_view value;
    return member_value(key, value) ? Found(decode(value)) : Found();
}

bool ItemJson::contains(std::string_view key) const {
    std::string_view value;
    return member_value(key, value);
}

json ItemJson::at(std::string_view key) const {
    std::string_view value;
    if (!member_value(key, value)) return get().at(std::string(key));  // the json error for a missing key
    return decode(value);
}

RecordText ItemJson::text(std::string_view key) const {
    std::string_view value;
    return member_value(key, value) ? detail::text_in(block(), value) : RecordText();
}

RecordTexts ItemJson::texts(std::string_view key) const {
    std::string_view value;
    return member_value(key, value) ? detail::texts_in(block(), value) : RecordTexts();
}

json::value_t ItemJson::type() const { return block() ? block()->type : json::value_t::object; }

json::size_type ItemJson::size() const {
    if (!block()) return 0;
    if (block()->type == json::value_t::object) return block()->members;
    return get().size();
}

void PortalItem::share_texts_with(const PortalItem& earlier) {
    const auto share = [](auto& text, const auto& same) {
        if (text == same) text = same;
    };
    share(id, earlier.id);
    share(title, earlier.title);
    share(type, earlier.type);
    share(owner, earlier.owner);
    share(url, earlier.url);
    share(tags, earlier.tags);
    share(typeKeywords, earlier.typeKeywords);
}

}  // namespace vellumir
