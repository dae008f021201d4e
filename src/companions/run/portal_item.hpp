#pragma once
// A portal item as the portal describes it. Items are plain values passed to every route;
// operations on an item (data, resources, export, download, update, delete) are portal-client
// calls that take the item.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

// The item's portal record, shared by every copy of the item and never changed in place. A run
// copies each item into several lists (the discovered list, the feature services, the exports,
// the registry); a per-copy record made the largest part of a big run's memory. Reads look like
// those of a const `nlohmann::json`; a change goes through `edit()`, which first gives this copy
// a record of its own when another copy still shares it.
class ItemJson {
public:
    using json = nlohmann::json;

    ItemJson() = default;  // an empty object
    explicit ItemJson(json record) : record_(std::make_shared<json>(std::move(record))) {}

    // The whole record, read-only.
    const json& get() const { return record_ ? *record_ : empty_object(); }
    operator const json&() const { return get(); }  // NOLINT: reads pass it on as a json
    const json& operator*() const { return get(); }
    const json* operator->() const { return &get(); }

    // The record, writable: copied first when another copy of the item shares it.
    json& edit() {
        if (!record_)
            record_ = std::make_shared<json>(json::object());
        else if (record_.use_count() > 1)
            record_ = std::make_shared<json>(*record_);
        return *record_;
    }

    // A member, or null when the record has no such member (a read never adds one).
    const json& operator[](std::string_view key) const {
        const json& j = get();
        if (!j.is_object()) return null_value();
        const auto it = j.find(key);
        return it == j.end() ? null_value() : *it;
    }

    template <class... Args>
    auto value(Args&&... args) const -> decltype(std::declval<const json&>().value(std::forward<Args>(args)...)) {
        return get().value(std::forward<Args>(args)...);
    }
    template <class Key>
    bool contains(Key&& key) const {
        return get().contains(std::forward<Key>(key));
    }
    template <class Key>
    json::size_type count(Key&& key) const {
        return get().count(std::forward<Key>(key));
    }
    template <class Key>
    json::const_iterator find(Key&& key) const {
        return get().find(std::forward<Key>(key));
    }
    template <class Key>
    const json& at(Key&& key) const {
        return get().at(std::forward<Key>(key));
    }
    template <class T>
    T get() const {
        return get().template get<T>();
    }
    json::const_iterator begin() const { return get().begin(); }
    json::const_iterator end() const { return get().end(); }
    auto items() const { return get().items(); }
    std::string dump(int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                     json::error_handler_t error_handler = json::error_handler_t::strict) const {
        return get().dump(indent, indent_char, ensure_ascii, error_handler);
    }
    json::value_t type() const { return get().type(); }
    bool is_object() const { return get().is_object(); }
    bool is_null() const { return get().is_null(); }
    bool empty() const { return get().empty(); }
    json::size_type size() const { return get().size(); }

    // Whether the two copies share one record (copies of one item do until one is edited).
    bool shares_with(const ItemJson& other) const { return record_ == other.record_; }

private:
    // Never destroyed: abandoned workers may still read an item after main returns.
    static const json& empty_object() {
        static const auto* value = new json(json::object());
        return *value;
    }
    static const json& null_value() {
        static const auto* value = new json();
        return *value;
    }

    std::shared_ptr<json> record_;  // null: an empty object
};

struct PortalItem {
    std::string id;
    std::string title;
    std::string type;
    std::string owner;
    std::string url;
    std::vector<std::string> tags;
    std::vector<std::string> typeKeywords;
    std::int64_t size = 0;
    ItemJson raw;  // every field the portal answered

    // Builds an item from the portal's item JSON (missing fields stay empty).
    static PortalItem from_json(const nlohmann::json& j) { return from_json(nlohmann::json(j)); }
    static PortalItem from_json(nlohmann::json&& j) {
        PortalItem item;
        auto text = [&](const char* key) {
            auto it = j.find(key);
            return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
        };
        auto texts = [&](const char* key) {
            std::vector<std::string> out;
            auto it = j.find(key);
            if (it != j.end() && it->is_array())
                for (const auto& v : *it)
                    if (v.is_string()) out.push_back(v.get<std::string>());
            return out;
        };
        item.id = text("id");
        item.title = text("title");
        item.type = text("type");
        item.owner = text("owner");
        item.url = text("url");
        item.tags = texts("tags");
        item.typeKeywords = texts("typeKeywords");
        if (auto it = j.find("size"); it != j.end() && it->is_number()) item.size = it->get<std::int64_t>();
        item.raw = ItemJson(std::move(j));
        return item;
    }
};

}  // namespace vellumir
