#include "support/fake_service.hpp"

#include <initializer_list>

namespace vellumir::testing {
namespace {

nlohmann::json rest_of(const nlohmann::json& j, std::initializer_list<const char*> known) {
    nlohmann::json extra = nlohmann::json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool is_known = false;
        for (const char* k : known) is_known = is_known || it.key() == k;
        if (!is_known) extra[it.key()] = it.value();
    }
    return extra;
}

FakeLayer layer_from_json(const nlohmann::json& j) {
    FakeLayer l;
    l.id = j.value("id", std::int64_t{0});
    l.name = j.value("name", std::string());
    l.count = j.value("count", std::int64_t{0});
    l.attachment_count = j.value("attachment_count", std::int64_t{0});
    l.object_id_field = j.value("object_id_field", l.object_id_field);
    if (auto it = j.find("fields"); it != j.end()) l.fields = *it;
    l.table_name = j.value("table_name", std::string());
    if (auto it = j.find("has_attachments"); it != j.end() && it->is_boolean()) l.has_attachments = it->get<bool>();
    l.extra = rest_of(j, {"id", "name", "count", "attachment_count", "object_id_field", "fields", "table_name",
                          "has_attachments"});
    return l;
}

}  // namespace

FakeLayer* FakeService::find_layer(std::int64_t id) {
    for (auto* list : {&layers, &tables})
        for (auto& l : *list)
            if (l.id == id) return &l;
    return nullptr;
}

FakeService FakeService::from_json(const nlohmann::json& j) {
    FakeService s;
    for (const auto& l : j.value("layers", nlohmann::json::array())) s.layers.push_back(layer_from_json(l));
    for (const auto& t : j.value("tables", nlohmann::json::array())) s.tables.push_back(layer_from_json(t));
    s.secured = j.value("secured", s.secured);
    if (auto it = j.find("admin"); it != j.end() && it->is_object()) s.admin_extra = *it;
    s.extra = rest_of(j, {"layers", "tables", "secured", "admin"});
    return s;
}

}  // namespace vellumir::testing
