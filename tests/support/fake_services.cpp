/*
 * Answers feature service, admin, tag update, related item and item info requests from the items
 * of a FakePortal's organisation. The FakeServices constructor registers one handler per route. A
 * service request is matched against a path pattern, traced to the item whose URL has that path,
 * checked by refuse_reader and then answered from the item's FakeService. Reads can change that
 * model: count queries advance their scripts, and root reads bring a pending change closer. The
 * accepted relationship types live outside the organisation, in Shared, under a mutex of their
 * own.
 */
#include "support/fake_services.hpp"

#include <algorithm>
#include <mutex>
#include <regex>

namespace vellumir::testing {

using nlohmann::json;

// Owned jointly by FakeServices and the relatedItems route, so the route can still use it after
// the FakeServices object is gone.
struct FakeServices::Shared {
    std::mutex mutex;
    // No value accepts every name, whereas an empty set refuses every name asked for.
    std::optional<std::set<std::string>> known_relationship_types;
};

namespace {

constexpr const char* kNoPermission = "You do not have permissions to access this resource or perform this operation.";

// The path part of an item URL as the fake serves it: "{portal}" (or "{portal:<host>}") stands
// for "<root>/portal".
std::string url_path(const std::string& url) {
    // The host inside the braces is dropped: "{portal:abc}/rest/x" becomes "/portal/rest/x".
    if (url.rfind("{portal", 0) == 0 && url.find('}') != std::string::npos) return "/portal" + url.substr(url.find('}') + 1);
    const auto scheme = url.find("://");
    // A text without a scheme is taken to be a path already.
    if (scheme == std::string::npos) return url;
    // Starts 3 characters on to skip "://", whose slashes would otherwise be found first. A URL
    // that ends after its host has the path "/".
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// Items without a service model yield no key. The handlers rely on this, since they dereference
// the `service` of a found item without checking it.
void service_path_keys(const FakeItem& item, std::vector<std::string>& keys) {
    if (item.service) keys.push_back(url_path(item.url));
}

// Expects the path in the form url_path gives, ending in "FeatureServer" with no layer id or
// trailing slash; the callers' patterns cut it that way.
const FakeItem* item_with_service(const FakeOrg& org, const std::string& service_path) {
    return org.first_item_by(service_path_keys, service_path);
}

json layer_summary(const FakeLayer& l, const char* type) {
    json summary = {{"id", l.id}, {"name", l.name}, {"type", type}};
    // Taken from the free-form members, so a layer that declares no geometry type gets no such
    // member in the root document.
    if (l.extra.contains("geometryType")) summary["geometryType"] = l.extra["geometryType"];
    return summary;
}

json layer_document(const FakeLayer& l, bool is_table) {
    json doc = {{"id", l.id}, {"name", l.name}, {"type", is_table ? "Table" : "Feature Layer"}};
    if (!l.object_id_field.empty()) doc["objectIdField"] = l.object_id_field;
    json fields = l.fields;
    // An empty object_id_field suppresses both "objectIdField" and this default field. Fields
    // given explicitly are kept as they are, even if none of them is an OID field.
    if (fields.empty() && !l.object_id_field.empty())
        fields.push_back({{"name", l.object_id_field}, {"type", "esriFieldTypeOID"}, {"alias", l.object_id_field}});
    doc["fields"] = fields;
    // Runs last so that a member in `extra` replaces a generated one, "type" or "fields" included.
    for (const auto& [k, v] : l.extra.items()) doc[k] = v;
    return doc;
}

// The next scripted answer of a count query, or the layer's own count.
json count_answer(std::vector<json>& script, std::size_t& calls, std::int64_t count) {
    // Counts every call, also after the script has run out. With two scripted bodies, calls 0 and
    // 1 return them and call 2 returns the plain count.
    const auto n = calls++;
    if (n < script.size()) return script[n];
    return {{"count", count}};
}

// find_layer does not tell which list its result came from, so the caller asks here by id.
bool is_table(const FakeService& s, std::int64_t lid) {
    return std::any_of(s.tables.begin(), s.tables.end(), [&](const FakeLayer& t) { return t.id == lid; });
}

// The caller's right to read the item's service: an error answer, or none when allowed.
std::optional<FakeResponse> refuse_reader(const FakeOrg& org, const FakeItem& item, const FakeRequest& req, bool admin_read) {
    const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
    // Covers a request without a user as well as a user name the organisation does not know. Such
    // a caller may read an unsecured service, but never an admin document, whatever `secured`
    // says.
    if (!user) {
        if (admin_read || item.service->secured) return FakeResponse::error(499, "Token Required");
        return std::nullopt;
    }
    // Admin reads need an administrator or the item's owner; being able to view the item is not
    // enough. Ordinary reads by a known user go through can_view even when the service is
    // unsecured.
    if (admin_read ? !(user->is_admin() || user->username == item.owner) : !org.can_view(user, item))
        return FakeResponse::error(403, kNoPermission);
    return std::nullopt;
}

FakeResponse service_read(FakePortal& portal, const FakeRequest& req) {
    // Group 1 is the service path, group 2 the layer id and group 3 the operation.
    // "/portal/rest/services/Roads/FeatureServer/0/query" gives the path up to "FeatureServer",
    // then "0" and "query"; the root leaves groups 2 and 3 unmatched.
    static const std::regex re(R"(^(.*/FeatureServer)(?:/(\d+)(?:/(query|queryAttachments))?)?/?$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, re)) return FakeResponse::error(400, "Invalid URL", {"Invalid URL"});
    const std::string service_path = m[1];
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* found = item_with_service(org, service_path);
        if (!found) return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        // Checked before the model is touched, so a refused request uses up neither a pending read
        // nor a scripted answer.
        if (auto refused = refuse_reader(org, *found, req, false)) return *refused;
        auto& service = *org.edit(*found).service;  // its pending changes and count answers move on
        if (!m[2].matched) {
            // With pending_reads at 2, the first two root reads see 2 and 1 and answer the old
            // document; the third sees 0 and merges the change. The counter stands still while
            // nothing is pending, because the first condition fails.
            if (!service.pending_extra.empty() && service.pending_reads-- <= 0) {
                service.extra.update(service.pending_extra);
                // Emptied so that the change is merged once. The counter is now below zero, so a
                // further change shows at the next root read unless pending_reads is set again.
                service.pending_extra = json::object();
            }
            json root = {{"currentVersion", 11.3}, {"serviceDescription", ""}, {"layers", json::array()}, {"tables", json::array()}};
            for (const auto& l : service.layers) root["layers"].push_back(layer_summary(l, "Feature Layer"));
            for (const auto& t : service.tables) root["tables"].push_back(layer_summary(t, "Table"));
            // Merged last, so a member of `extra` can replace even "layers" or "tables".
            for (const auto& [k, v] : service.extra.items()) root[k] = v;
            return FakeResponse::json(root);
        }
        const auto lid = std::stoll(m[2]);
        auto* layer = service.find_layer(lid);
        if (!layer) return FakeResponse::error(400, "Invalid or missing input parameters.", {"Invalid layer id"});
        if (!m[3].matched) return FakeResponse::json(layer_document(*layer, is_table(service, lid)));
        // Must precede the returnCountOnly check, as a statistics request need not carry that
        // parameter. The requested statistics are not read: the answer is max_edit, or an empty
        // feature list when it is unset.
        if (m[3] == "query" && req.param("outStatistics")) {
            json features = json::array();
            if (layer->max_edit) features.push_back({{"attributes", {{"max_edit", *layer->max_edit}}}});
            return FakeResponse::json({{"features", features}});
        }
        // Applies to both operations and comes before the counters, so a refused query does not
        // consume a scripted answer.
        if (req.param_or("returnCountOnly", "") != "true")
            return FakeResponse::error(400, "Unable to complete operation.", {"This fake answers count-only queries"});
        // Rows and attachments have separate scripts and counters, so a query of one kind does not
        // advance the other.
        if (m[3] == "query") return FakeResponse::json(count_answer(layer->count_answers, layer->count_queries, layer->count));
        return FakeResponse::json(
            count_answer(layer->attachment_answers, layer->attachment_queries, layer->attachment_count));
    });
}

FakeResponse admin_layer_read(FakePortal& portal, const FakeRequest& req) {
    static const std::regex re(R"(^(.*)/rest/admin/services/(.*/FeatureServer)/(\d+)/?$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, re)) return FakeResponse::error(400, "Invalid URL", {"Invalid URL"});
    // Rebuilds the public path, since items are found by their public URL:
    // "/portal/rest/admin/services/Roads/FeatureServer/0" becomes
    // "/portal/rest/services/Roads/FeatureServer".
    const std::string service_path = std::string(m[1]) + "/rest/services/" + std::string(m[2]);
    const auto lid = std::stoll(m[3]);
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* item = item_with_service(org, service_path);
        if (!item) return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        // Follows the service lookup and precedes the layer lookup: an unknown service answers 400
        // even without a token, an unknown layer only to a caller with admin rights.
        if (auto refused = refuse_reader(org, *item, req, true)) return *refused;
        const auto* layer = item->service->find_layer(lid);
        if (!layer) return FakeResponse::error(400, "Invalid or missing input parameters.", {"Invalid layer id"});
        // A layer "Roads" with id 0 and no table name of its own gets "Roads_0".
        // admin_definition_read applies the same rule, and the two must agree for a client that
        // compares the documents.
        const auto table = layer->table_name.empty() ? layer->name + "_" + std::to_string(layer->id) : layer->table_name;
        return FakeResponse::json({{"id", layer->id},
                                   {"name", layer->name},
                                   {"adminLayerInfo", {{"tableName", table}, {"geometryField", {{"name", "Shape"}}}}}});
    });
}

// The service's admin definition: the item that owns it, and each layer's and table's
// attachment setting.
FakeResponse admin_definition_read(FakePortal& portal, const FakeRequest& req) {
    static const std::regex re(R"(^(.*)/rest/admin/services/(.*/FeatureServer)/?$)");
    std::smatch m;
    if (!std::regex_match(req.path, m, re)) return FakeResponse::error(400, "Invalid URL", {"Invalid URL"});
    const std::string service_path = std::string(m[1]) + "/rest/services/" + std::string(m[2]);
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* item = item_with_service(org, service_path);
        if (!item) return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        if (auto refused = refuse_reader(org, *item, req, true)) return *refused;
        const auto& service = *item->service;
        const auto entry = [](const FakeLayer& l) {
            // Unless the fixture sets has_attachments, the setting follows attachment_count.
            // Setting it explicitly allows a layer with attachments enabled but none stored.
            return json{{"id", l.id},
                        {"name", l.name},
                        {"hasAttachments", l.has_attachments.value_or(l.attachment_count > 0)},
                        {"adminLayerInfo", {{"tableName", l.table_name.empty() ? l.name + "_" + std::to_string(l.id) : l.table_name}}}};
        };
        json doc = {{"serviceItemId", item->id}, {"layers", json::array()}, {"tables", json::array()}};
        for (const auto& l : service.layers) doc["layers"].push_back(entry(l));
        for (const auto& t : service.tables) doc["tables"].push_back(entry(t));
        // Replaces whole members: a "layers" in admin_extra drops the list built above rather than
        // merging with it.
        for (const auto& [k, v] : service.admin_extra.items()) doc[k] = v;
        return FakeResponse::json(doc);
    });
}

// Small stand-ins of each image format, different for every item.
FakeResponse thumbnail_image(const FakeItem& item) {
    // The extension is compared case-sensitively, so "a.PNG" falls through to the untyped answer,
    // as does a name without a dot.
    const auto dot = item.thumbnail.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : item.thumbnail.substr(dot + 1);
    const std::string tail = " thumbnail of " + item.id;
    if (ext == "png") return FakeResponse::bytes("\x89PNG\r\n\x1a\n" + tail, "image/png");
    if (ext == "gif") return FakeResponse::bytes("GIF89a" + tail, "image/gif");
    if (ext == "jpg" || ext == "jpeg") return FakeResponse::bytes("\xff\xd8\xff\xe0" + tail, "image/jpeg");
    // The literal holds zero bytes, so its length is given: 4 for "RIFF", 4 for the size and 8 for
    // "WEBPVP8 ". Without the 16 the string would end at the first zero.
    if (ext == "webp") return FakeResponse::bytes(std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + tail, "image/webp");
    if (ext == "svg") return FakeResponse::bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"><!--" + tail + "--></svg>", "image/svg+xml");
    return FakeResponse::bytes("image" + tail, "");  // no Content-Type at all
}

// An answer with an HTTP status of its own and the portal's error envelope as its body.
FakeResponse status_error(int status, const std::string& message) {
    auto r = FakeResponse::error(status, message);
    // error() puts the code in the body; the HTTP status has to be set separately.
    r.status = status;
    return r;
}

// Files below an item's info resources: its thumbnail and its metadata document. An expired
// token gets HTTP 498 here, not the envelope the API answers with HTTP 200.
FakeResponse item_info(FakePortal& portal, const FakeRequest& req) {
    const auto& id = req.matches.at(0);
    const auto& path = req.matches.at(1);
    // A token that yielded no user counts as expired. Without this check the caller would be
    // treated as anonymous and could still get a public item's files.
    if (!req.token.empty() && req.user.empty()) return status_error(498, "Invalid token.");
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
        const auto* item = org.find_item(id);
        // A missing item and one the caller may not view get the same answer.
        if (!item || !org.can_view(user, *item)) return status_error(400, "Item does not exist or is inaccessible.");
        if (path == "metadata/metadata.xml") {
            if (!item->metadata) return status_error(400, "Item info file does not exist or is inaccessible.");
            return FakeResponse::bytes(*item->metadata, "text/xml");
        }
        // The requested path must equal the item's `thumbnail` text exactly, folder part included.
        if (item->thumbnail.empty() || path != item->thumbnail)
            return status_error(400, "Item info file does not exist or is inaccessible.");
        return thumbnail_image(*item);
    });
}

// Splits at commas, strips spaces (not tabs) and drops empty pieces: " a, ,b " gives "a" and "b",
// and an empty text gives no pieces.
std::vector<std::string> split_trimmed(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        auto piece = text.substr(start, comma - start);
        // For a piece of spaces alone the search finds nothing and this erases the whole piece;
        // the next line then erases from position 0 of an empty string.
        piece.erase(0, piece.find_first_not_of(' '));
        piece.erase(piece.find_last_not_of(' ') + 1);
        if (!piece.empty()) out.push_back(piece);
        // When no comma is left, this moves `start` past the end of the text, which stops the
        // loop.
        start = comma + 1;
    }
    return out;
}

FakeResponse item_update(FakePortal& portal, const FakeRequest& req) {
    const auto& owner = req.matches.at(0);
    const auto& id = req.matches.at(1);
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
        const auto* item = org.find_item(id);
        // The owner in the path must be the item's real owner, even when an administrator makes
        // the call.
        if (!item || item->owner != owner) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        if (!user || !(user->is_admin() || user->username == item->owner)) return FakeResponse::error(403, kNoPermission);
        // The new list replaces the old one. A request without "tags" changes nothing but still
        // reports success.
        if (auto tags = req.param("tags")) org.edit(*item).tags = split_trimmed(*tags);
        return FakeResponse::json({{"success", true}, {"id", id}});
    });
}

FakeResponse related_items(FakePortal& portal, const std::shared_ptr<FakeServices::Shared>& shared, const FakeRequest& req) {
    const auto& id = req.matches.at(0);
    // Copied under the lock and released before with_org runs, so the two are not held together.
    std::optional<std::set<std::string>> known;
    {
        std::lock_guard lock(shared->mutex);
        known = shared->known_relationship_types;
    }
    // Runs before the item lookup, so an unknown type is refused even for an item that does not
    // exist. The first unknown name is the one reported.
    if (known)
        for (const auto& name : split_trimmed(req.param_or("relationshipTypes", "")))
            if (!known->contains(name))
                return FakeResponse::error(400, "Invalid relationship type", {"Invalid relationship type: '" + name + "'."});
    // Without relationshipTypes this list is empty, no relationship matches and the answer has no
    // items.
    const auto types = split_trimmed(req.param_or("relationshipTypes", ""));
    const bool reverse = req.param_or("direction", "forward") == "reverse";
    return portal.with_org([&](const FakeOrg& org) -> FakeResponse {
        const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
        const auto* item = org.find_item(id);
        if (!item || !org.can_view(user, *item)) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        // Forward: the item's own relationships; reverse: other items' relationships to it. An
        // item related under several of the asked types is listed once.
        const auto asked = [&](const std::string& type) { return std::find(types.begin(), types.end(), type) != types.end(); };
        // These pointers refer to items of the organisation, so the answer is built inside
        // with_org too.
        std::vector<const FakeItem*> found;
        // Skips a relationship to an id that no longer exists, and an item the caller may not
        // view, so "total" counts visible items only.
        const auto add = [&](const FakeItem* other) {
            if (other && org.can_view(user, *other) && std::find(found.begin(), found.end(), other) == found.end())
                found.push_back(other);
        };
        if (!reverse) {
            for (const auto& r : item->related)
                if (asked(r.type)) add(org.find_item(r.id));
        } else {
            // The lookup goes by id alone, so each relationship is checked again for both its
            // target and its type.
            for (const auto* other : org.items_by(related_id_keys, id))
                for (const auto& r : other->related)
                    if (r.id == id && asked(r.type)) add(other);
        }
        json related = json::array();
        for (const auto* other : found)
            related.push_back({{"id", other->id}, {"title", other->title}, {"type", other->type}, {"owner", other->owner}});
        return FakeResponse::json({{"total", related.size()}, {"relatedItems", related}});
    });
}

}  // namespace

// The handlers capture the portal's address or the shared state rather than `this`, so they do not
// depend on the lifetime of the FakeServices object.
FakeServices::FakeServices(FakePortal& portal) : shared_(std::make_shared<Shared>()) {
    // Routes added later are matched first: the admin read before the general service pattern.
    FakePortal* p = &portal;
    portal.add_route("GET", R"(.*/FeatureServer(/\d+(/(query|queryAttachments))?)?/?)",
                     [p](const FakeRequest& req) { return service_read(*p, req); });
    portal.add_route("GET", R"(.*/rest/admin/services/.*/FeatureServer/\d+/?)",
                     [p](const FakeRequest& req) { return admin_layer_read(*p, req); });
    portal.add_route("GET", R"(.*/rest/admin/services/.*/FeatureServer/?)",
                     [p](const FakeRequest& req) { return admin_definition_read(*p, req); });
    portal.add_route("POST", R"(/sharing/rest/content/users/([^/]+)/items/([^/]+)/update)",
                     [p](const FakeRequest& req) { return item_update(*p, req); });
    auto shared = shared_;
    portal.add_route("GET", R"(/sharing/rest/content/items/([^/]+)/relatedItems)",
                     [p, shared](const FakeRequest& req) { return related_items(*p, shared, req); });
    // The last group also takes slashes, so "metadata/metadata.xml" arrives as one path. item_info
    // checks the token itself.
    portal.add_route("GET", R"(/sharing/rest/content/items/([^/]+)/info/(.+))",
                     [p](const FakeRequest& req) { return item_info(*p, req); }, false);
}

// Takes effect for relatedItems requests that read the set after this call; one that has already
// copied it finishes with the old names.
void FakeServices::set_known_relationship_types(std::optional<std::set<std::string>> names) {
    std::lock_guard lock(shared_->mutex);
    shared_->known_relationship_types = std::move(names);
}

}  // namespace vellumir::testing
