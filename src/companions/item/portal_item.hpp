#pragma once
// A portal item as the portal describes it. Items are plain values passed to every route;
// operations on an item (data, resources, export, download, update, delete) are portal-client
// calls that take the item.

#include "companions/text/answer_json.hpp"
#include "companions/item/record_text.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

// The item's portal record: one immutable, compact copy shared by every copy of the item (the
// discovered list, the export lists, the retry queues, the registry). A run holds one record per
// discovered item; held as a parsed JSON tree, the records were most of a big run's memory, so
// each member is kept packed (its key and its MessagePack bytes in one buffer) and decoded when
// read. The keys every discovered record carries are written as a one-byte code, and the record's
// header and bytes share one heap block: at a run's scale, key texts repeated in every record and
// a second block per record were a large part of what the records held. Reads look like those of
// a const `nlohmann::json` but answer values, not references into the record; a change goes
// through `edit()`, which gives this copy a record of its own.
class ItemJson {
public:
    using json = nlohmann::json;

    // A member found by `find`, or the end: owns the decoded value.
    class Found {
    public:
        Found() = default;
        explicit Found(json value) : value_(std::move(value)) {}
        const json& operator*() const { return *value_; }
        const json* operator->() const { return &*value_; }
        bool operator==(const Found& other) const {
            return value_.has_value() == other.value_.has_value() && (!value_ || *value_ == *other.value_);
        }

    private:
        std::optional<json> value_;
    };

    // A writable decoded copy of the record, packed back into its owner when the edit ends
    // (`item.raw.edit()["key"] = value;`).
    class Edit {
    public:
        explicit Edit(ItemJson& owner) : owner_(owner), record_(owner.get()) {}
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;
        ~Edit() { owner_ = ItemJson(std::move(record_)); }
        json& operator[](const std::string& key) { return record_[key]; }
        json& operator[](const char* key) { return record_[key]; }
        json::size_type erase(const std::string& key) { return record_.erase(key); }

    private:
        ItemJson& owner_;
        json record_;
    };

    ItemJson() = default;  // an empty object
    explicit ItemJson(const json& record);

    // The whole record, decoded.
    json get() const;
    operator json() const { return get(); }  // NOLINT: reads pass it on as a json
    json operator*() const { return get(); }

    Edit edit() { return Edit(*this); }

    // A member, or null when the record has no such member.
    json operator[](std::string_view key) const;
    Found find(std::string_view key) const;
    Found end() const { return {}; }
    bool contains(std::string_view key) const;
    json::size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
    json at(std::string_view key) const;

    template <class T>
    T value(std::string_view key, const T& fallback) const {
        const auto it = find(key);
        return it == end() ? fallback : it->template get<T>();
    }
    std::string value(std::string_view key, const char* fallback) const { return value(key, std::string(fallback)); }

    template <class T>
    T get() const {
        return get().template get<T>();
    }
    std::string dump(int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                     json::error_handler_t error_handler = json::error_handler_t::strict) const {
        return get().dump(indent, indent_char, ensure_ascii, error_handler);
    }
    json::value_t type() const;
    bool is_object() const { return type() == json::value_t::object; }
    bool is_null() const { return type() == json::value_t::null; }
    bool empty() const { return size() == 0; }
    json::size_type size() const;

    // A member's text (its texts: the elements of an array that are texts), viewed in the record;
    // empty when the member is missing or of another kind.
    RecordText text(std::string_view key) const;
    RecordTexts texts(std::string_view key) const;

    // Whether the two copies share one record (copies of one item do until one is edited).
    bool shares_with(const ItemJson& other) const { return block() == other.block(); }
    // Bytes the record holds, for the memory checks.
    std::size_t packed_size() const { return block() ? block()->length : 0; }

private:
    // The record's block: for each member of an object, its key (a code from the table of common
    // keys, or the key's length and text), its value's length and the value in MessagePack; any
    // other record: itself in MessagePack.
    using Packed = detail::SharedBytes;
    template <class Visit>
    bool each_member(Visit&& visit) const;
    bool member_value(std::string_view key, std::string_view& value) const;
    const Packed* block() const noexcept { return record_.get(); }

    detail::BlockRef record_;  // shared by every copy; none: an empty object
};

// The texts are views into `raw`'s record, shared by every copy of the item; a text assigned
// later gets a block of its own.
struct PortalItem {
    RecordText id;
    RecordText title;
    RecordText type;
    RecordText owner;
    RecordText url;
    RecordTexts tags;
    RecordTexts typeKeywords;
    std::int64_t size = 0;  // 0 when the portal gives none (or none an item can have)
    ItemJson raw;  // every field the portal answered

    // Builds an item from the portal's item JSON (missing fields stay empty).
    static PortalItem from_json(const nlohmann::json& j) { return from_json(nlohmann::json(j)); }
    static PortalItem from_json(nlohmann::json&& j) { return from_record(ItemJson(std::move(j))); }
    // Builds an item over a record already kept: its texts are read in place, nothing decoded.
    static PortalItem from_record(ItemJson raw) {
        PortalItem item;
        item.id = raw.text("id");
        item.title = raw.text("title");
        item.type = raw.text("type");
        item.owner = raw.text("owner");
        item.url = raw.text("url");
        item.tags = raw.texts("tags");
        item.typeKeywords = raw.texts("typeKeywords");
        // A size no item can have (negative, past 2^63, not a number) is unknown, as a missing one.
        if (const auto it = raw.find("size"); it != raw.end()) item.size = json_integer(*it, 0).value_or(0);
        item.raw = std::move(raw);
        return item;
    }

    // Each text equal to `earlier`'s (the same item as read before) becomes a view of `earlier`'s
    // record: a list that keeps only an item's texts then keeps no second record alive.
    void share_texts_with(const PortalItem& earlier);
};

}  // namespace vellumir
