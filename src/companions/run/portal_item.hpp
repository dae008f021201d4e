#pragma once
// A portal item as the portal describes it. Items are plain values passed to every route;
// operations on an item (data, resources, export, download, update, delete) are portal-client
// calls that take the item.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vellumir {

struct PortalItem {
    std::string id;
    std::string title;
    std::string type;
    std::string owner;
    std::string url;
    std::vector<std::string> tags;
    std::vector<std::string> typeKeywords;
    std::int64_t size = 0;
    nlohmann::json raw = nlohmann::json::object();  // every field the portal answered

    // Builds an item from the portal's item JSON (missing fields stay empty).
    static PortalItem from_json(const nlohmann::json& j) {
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
        item.raw = j;
        return item;
    }
};

}  // namespace vellumir
