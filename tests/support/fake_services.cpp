#include "support/fake_services.hpp"

#include <algorithm>
#include <mutex>
#include <regex>

namespace vellumir::testing {

using nlohmann::json;

struct FakeServices::Shared {
    std::mutex mutex;
    std::optional<std::set<std::string>> known_relationship_types;
};

namespace {

constexpr const char* kNoPermission = "You do not have permissions to access this resource or perform this operation.";

// The path part of an item URL as the fake serves it: "{portal}" stands for "<root>/portal".
std::string url_path(const std::string& url) {
    if (url.rfind("{portal}", 0) == 0) return "/portal" + url.substr(8);
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

FakeItem* item_with_service(FakeOrg& org, const std::string& service_path) {
    for (auto& i : org.items)
        if (i.service && url_path(i.url) == service_path) return &i;
    return nullptr;
}

json layer_summary(const FakeLayer& l, const char* type) { return {{"id", l.id}, {"name", l.name}, {"type", type}}; }

json layer_document(const FakeLayer& l, bool is_table) {
    json doc = {{"id", l.id}, {"name", l.name}, {"type", is_table ? "Table" : "Feature Layer"}};
    if (!l.object_id_field.empty()) doc["objectIdField"] = l.object_id_field;
    json fields = l.fields;
    if (fields.empty() && !l.object_id_field.empty())
        fields.push_back({{"name", l.object_id_field}, {"type", "esriFieldTypeOID"}, {"alias", l.object_id_field}});
    doc["fields"] = fields;
    for (const auto& [k, v] : l.extra.items()) doc[k] = v;
    return doc;
}

// The next scripted answer of a count query, or the layer's own count.
json count_answer(std::vector<json>& script, std::size_t& calls, std::int64_t count) {
    const auto n = calls++;
    if (n < script.size()) return script[n];
    return {{"count", count}};
}

bool is_table(const FakeService& s, std::int64_t lid) {
    return std::any_of(s.tables.begin(), s.tables.end(), [&](const FakeLayer& t) { return t.id == lid; });
}

// The caller's right to read the item's service: an error answer, or none when allowed.
std::optional<FakeResponse> refuse_reader(FakeOrg& org, const FakeItem& item, const FakeRequest& req, bool admin_read) {
    const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
    if (!user) {
        if (admin_read || item.service->secured) return FakeResponse::error(499, "Token Required");
        return std::nullopt;
    }
    if (admin_read ? !(user->is_admin() || user->username == item.owner) : !org.can_view(user, item))
        return FakeResponse::error(403, kNoPermission);
    return std::nullopt;
}

FakeResponse service_read(FakePortal& portal, const FakeRequest& req) {
    static const std::regex re(R"(^(.*/FeatureServer)(?:/(\d+)(?:/(query|queryAttachments))?)?/?$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, re)) return FakeResponse::error(400, "Invalid URL", {"Invalid URL"});
    const std::string service_path = m[1];
    return portal.with_org([&](FakeOrg& org) -> FakeResponse {
        auto* item = item_with_service(org, service_path);
        if (!item) return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        if (auto refused = refuse_reader(org, *item, req, false)) return *refused;
        auto& service = *item->service;
        if (!m[2].matched) {
            if (!service.pending_extra.empty() && service.pending_reads-- <= 0) {
                service.extra.update(service.pending_extra);
                service.pending_extra = json::object();
            }
            json root = {{"currentVersion", 11.3}, {"serviceDescription", ""}, {"layers", json::array()}, {"tables", json::array()}};
            for (const auto& l : service.layers) root["layers"].push_back(layer_summary(l, "Feature Layer"));
            for (const auto& t : service.tables) root["tables"].push_back(layer_summary(t, "Table"));
            for (const auto& [k, v] : service.extra.items()) root[k] = v;
            return FakeResponse::json(root);
        }
        const auto lid = std::stoll(m[2]);
        auto* layer = service.find_layer(lid);
        if (!layer) return FakeResponse::error(400, "Invalid or missing input parameters.", {"Invalid layer id"});
        if (!m[3].matched) return FakeResponse::json(layer_document(*layer, is_table(service, lid)));
        if (req.param_or("returnCountOnly", "") != "true")
            return FakeResponse::error(400, "Unable to complete operation.", {"This fake answers count-only queries"});
        if (m[3] == "query") return FakeResponse::json(count_answer(layer->count_answers, layer->count_queries, layer->count));
        return FakeResponse::json(
            count_answer(layer->attachment_answers, layer->attachment_queries, layer->attachment_count));
    });
}

FakeResponse admin_layer_read(FakePortal& portal, const FakeRequest& req) {
    static const std::regex re(R"(^(.*)/rest/admin/services/(.*/FeatureServer)/(\d+)/?$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, re)) return FakeResponse::error(400, "Invalid URL", {"Invalid URL"});
    const std::string service_path = std::string(m[1]) + "/rest/services/" + std::string(m[2]);
    const auto lid = std::stoll(m[3]);
    return portal.with_org([&](FakeOrg& org) -> FakeResponse {
        auto* item = item_with_service(org, service_path);
        if (!item) return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        if (auto refused = refuse_reader(org, *item, req, true)) return *refused;
        auto* layer = item->service->find_layer(lid);
        if (!layer) return FakeResponse::error(400, "Invalid or missing input parameters.", {"Invalid layer id"});
        const auto table = layer->table_name.empty() ? layer->name + "_" + std::to_string(layer->id) : layer->table_name;
        return FakeResponse::json({{"id", layer->id},
                                   {"name", layer->name},
                                   {"adminLayerInfo", {{"tableName", table}, {"geometryField", {{"name", "Shape"}}}}}});
    });
}

std::vector<std::string> split_trimmed(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        auto piece = text.substr(start, comma - start);
        piece.erase(0, piece.find_first_not_of(' '));
        piece.erase(piece.find_last_not_of(' ') + 1);
        if (!piece.empty()) out.push_back(piece);
        start = comma + 1;
    }
    return out;
}

FakeResponse item_update(FakePortal& portal, const FakeRequest& req) {
    const auto& owner = req.matches.at(0);
    const auto& id = req.matches.at(1);
    return portal.with_org([&](FakeOrg& org) -> FakeResponse {
        const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
        auto* item = org.find_item(id);
        if (!item || item->owner != owner) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        if (!user || !(user->is_admin() || user->username == item->owner)) return FakeResponse::error(403, kNoPermission);
        if (auto tags = req.param("tags")) item->tags = split_trimmed(*tags);
        return FakeResponse::json({{"success", true}, {"id", id}});
    });
}

FakeResponse related_items(FakePortal& portal, const std::shared_ptr<FakeServices::Shared>& shared, const FakeRequest& req) {
    const auto& id = req.matches.at(0);
    std::optional<std::set<std::string>> known;
    {
        std::lock_guard lock(shared->mutex);
        known = shared->known_relationship_types;
    }
    if (known)
        for (const auto& name : split_trimmed(req.param_or("relationshipTypes", "")))
            if (!known->contains(name))
                return FakeResponse::error(400, "Invalid relationship type", {"Invalid relationship type: '" + name + "'."});
    return portal.with_org([&](FakeOrg& org) -> FakeResponse {
        const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
        const auto* item = org.find_item(id);
        if (!item || !org.can_view(user, *item)) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        return FakeResponse::json({{"total", 0}, {"relatedItems", json::array()}});
    });
}

}  // namespace

FakeServices::FakeServices(FakePortal& portal) : shared_(std::make_shared<Shared>()) {
    // Routes added later are matched first: the admin read before the general service pattern.
    FakePortal* p = &portal;
    portal.add_route("GET", R"(.*/FeatureServer(/\d+(/(query|queryAttachments))?)?/?)",
                     [p](const FakeRequest& req) { return service_read(*p, req); });
    portal.add_route("GET", R"(.*/rest/admin/services/.*/FeatureServer/\d+/?)",
                     [p](const FakeRequest& req) { return admin_layer_read(*p, req); });
    portal.add_route("POST", R"(/sharing/rest/content/users/([^/]+)/items/([^/]+)/update)",
                     [p](const FakeRequest& req) { return item_update(*p, req); });
    auto shared = shared_;
    portal.add_route("GET", R"(/sharing/rest/content/items/([^/]+)/relatedItems)",
                     [p, shared](const FakeRequest& req) { return related_items(*p, shared, req); });
}

void FakeServices::set_known_relationship_types(std::optional<std::set<std::string>> names) {
    std::lock_guard lock(shared_->mutex);
    shared_->known_relationship_types = std::move(names);
}

}  // namespace vellumir::testing
