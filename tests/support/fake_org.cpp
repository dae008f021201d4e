#include "support/fake_org.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vellumir::testing {
namespace {

std::string text(const nlohmann::json& j, const char* key, const std::string& fallback = "") {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it != j.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::int64_t number(const nlohmann::json& j, const char* key, std::int64_t fallback) {
    auto it = j.find(key);
    return (it != j.end() && it->is_number()) ? it->get<std::int64_t>() : fallback;
}

// Everything the typed fields did not take is answered as given.
nlohmann::json rest_of(const nlohmann::json& j, std::initializer_list<const char*> known) {
    nlohmann::json extra = nlohmann::json::object();
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
            extra[it.key()] = it.value();
    return extra;
}

void require(bool ok, const std::string& message) {
    if (!ok) throw std::runtime_error("organization fixture: " + message);
}

}  // namespace

std::string FakeItem::file_bytes() const {
    if (file) return *file;
    std::string out;
    if (file_size > 0) {
        out.resize(static_cast<std::size_t>(file_size));
        // Deterministic, non-repeating-looking bytes so that a truncated copy never compares equal.
        std::uint32_t x = 2463534242u;
        for (auto& c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
    }
    return out;
}

std::int64_t FakeItem::size() const {
    if (file) return static_cast<std::int64_t>(file->size());
    if (file_size >= 0) return file_size;
    if (data_bytes) return static_cast<std::int64_t>(data_bytes->size());
    if (data) return static_cast<std::int64_t>(data->dump().size());
    return 0;
}

FakeOrg FakeOrg::from_json(const nlohmann::json& j) {
    require(j.is_object(), "the top level must be an object");
    FakeOrg org;
    if (auto it = j.find("self"); it != j.end()) org.self = *it;
    if (auto it = j.find("category_schema"); it != j.end()) org.category_schema = *it;
    if (auto it = j.find("servers"); it != j.end()) org.servers = *it;
    org.token_expiry_seconds = static_cast<int>(number(j, "token_expiry_seconds", org.token_expiry_seconds));

    for (const auto& u : j.value("users", nlohmann::json::array())) {
        FakeUser user;
        user.username = text(u, "username");
        user.password = text(u, "password");
        user.role = text(u, "role", user.role);
        user.roleId = text(u, "roleId");
        user.privileges = texts(u, "privileges");
        user.fullName = text(u, "fullName");
        user.email = text(u, "email");
        for (const auto& f : u.value("folders", nlohmann::json::array()))
            user.folders.push_back({text(f, "id"), text(f, "title")});
        user.extra = rest_of(u, {"username", "password", "role", "roleId", "privileges", "fullName", "email", "folders"});
        require(!user.username.empty(), "a user without username");
        org.users.push_back(std::move(user));
    }
    for (const auto& g : j.value("groups", nlohmann::json::array())) {
        FakeGroup group;
        group.id = text(g, "id");
        group.title = text(g, "title");
        group.owner = text(g, "owner");
        group.access = text(g, "access", group.access);
        group.members = texts(g, "members");
        group.extra = rest_of(g, {"id", "title", "owner", "access", "members"});
        org.groups.push_back(std::move(group));
    }
    for (const auto& i : j.value("items", nlohmann::json::array())) {
        FakeItem item;
        item.id = text(i, "id");
        item.title = text(i, "title");
        item.type = text(i, "type");
        item.owner = text(i, "owner");
        item.folder = text(i, "folder");
        item.url = text(i, "url");
        item.name = text(i, "name");
        item.access = text(i, "access", item.access);
        item.tags = texts(i, "tags");
        item.typeKeywords = texts(i, "typeKeywords");
        item.categories = texts(i, "categories");
        item.groups = texts(i, "groups");
        item.created = fixture_time_ms(i.value("created", nlohmann::json()), 0);
        item.modified = fixture_time_ms(i.value("modified", nlohmann::json()), item.created);
        if (auto it = i.find("data"); it != i.end()) item.data = *it;
        if (auto it = i.find("file"); it != i.end() && it->is_string()) item.file = it->get<std::string>();
        item.file_size = number(i, "file_size", -1);
        if (auto it = i.find("service"); it != i.end()) item.service = FakeService::from_json(*it);
        item.thumbnail = text(i, "thumbnail");
        if (auto it = i.find("metadata"); it != i.end() && it->is_string()) item.metadata = it->get<std::string>();
        for (const auto& r : i.value("related", nlohmann::json::array())) item.related.push_back({text(r, "type"), text(r, "id")});
        if (auto it = i.find("service_settings"); it != i.end() && it->is_object()) item.service_settings = *it;
        if (auto it = i.find("tile"); it != i.end() && it->is_object()) item.tile = *it;
        if (auto it = i.find("resources"); it != i.end() && it->is_object())
            for (const auto& [name, value] : it->items())
                item.resources.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        item.resources_export = text(i, "resources_export", item.resources_export);
        if (auto it = i.find("data_bytes"); it != i.end() && it->is_string()) item.data_bytes = it->get<std::string>();
        item.extra = rest_of(i, {"id", "title", "type", "owner", "folder", "url", "name", "access", "tags", "typeKeywords",
                                 "categories", "groups", "created", "modified", "data", "file", "file_size", "service",
                                 "thumbnail", "metadata", "related", "service_settings", "tile", "resources",
                                 "resources_export", "data_bytes"});
        org.items.push_back(std::move(item));
    }
    for (const auto& h : j.value("server_hosts", nlohmann::json::array())) {
        FakeServerHost server;
        server.host = text(h, "host");
        server.root = text(h, "root", server.root);
        // null: the key absent from the answer; missing: the default claim.
        if (auto it = h.find("owningSystemUrl"); it != h.end())
            server.owning_system_url = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        server.token_services_url = text(h, "tokenServicesUrl", server.token_services_url);
        server.federated = h.value("federated", server.federated);
        require(!server.host.empty(), "a server host without host");
        org.server_hosts.push_back(std::move(server));
    }
    for (const auto& r : j.value("refresh_tokens", nlohmann::json::array()))
        org.refresh_tokens.push_back({text(r, "token"), text(r, "username"), text(r, "client_id")});

    // A fixture that contradicts itself would make tests pass for the wrong reason.
    for (const auto& g : org.groups) {
        require(!g.id.empty(), "a group without id");
        require(org.find_user(g.owner), "group " + g.id + " has an unknown owner");
        for (const auto& m : g.members) require(org.find_user(m), "group " + g.id + " has an unknown member " + m);
    }
    std::set<std::string> ids;
    for (const auto& item : org.items) {
        require(!item.id.empty() && ids.insert(item.id).second, "item ids must be present and unique");
        auto* owner = org.find_user(item.owner);
        require(owner, "item " + item.id + " has an unknown owner");
        if (!item.folder.empty())
            require(std::any_of(owner->folders.begin(), owner->folders.end(),
                                [&](const FakeFolder& f) { return f.id == item.folder; }),
                    "item " + item.id + " is in a folder its owner does not have");
        for (const auto& g : item.groups) require(org.find_group(g), "item " + item.id + " is shared with unknown group " + g);
        for (const auto& r : item.related)
            require(!r.type.empty() && org.find_item(r.id), "item " + item.id + " has a relationship to an unknown item");
    }
    return org;
}

FakeOrg FakeOrg::load(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read organization fixture " + path.string());
    return from_json(nlohmann::json::parse(in));
}

FakeUser* FakeOrg::find_user(const std::string& username) {
    for (auto& u : users)
        if (u.username == username) return &u;
    return nullptr;
}

FakeGroup* FakeOrg::find_group(const std::string& id) {
    for (auto& g : groups)
        if (g.id == id) return &g;
    return nullptr;
}

FakeItem* FakeOrg::find_item(const std::string& id) {
    for (auto& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

FakeServerHost* FakeOrg::find_server_host(const std::string& host) {
    for (auto& s : server_hosts)
        if (s.host == host) return &s;
    return nullptr;
}

bool FakeOrg::can_view(const FakeUser* viewer, const FakeItem& item) const {
    if (item.access == "public") return true;
    if (!viewer) return false;
    if (viewer->is_admin() || viewer->username == item.owner || item.access == "org") return true;
    for (const auto& gid : item.groups)
        for (const auto& g : groups)
            if (g.id == gid && std::find(g.members.begin(), g.members.end(), viewer->username) != g.members.end())
                return true;
    return false;
}

bool FakeOrg::can_view(const FakeUser* viewer, const FakeGroup& group) const {
    if (group.access == "public") return true;
    if (!viewer) return false;
    if (viewer->is_admin() || group.access == "org") return true;
    return std::find(group.members.begin(), group.members.end(), viewer->username) != group.members.end();
}

}  // namespace vellumir::testing
