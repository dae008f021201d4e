/*
 * Turns a JSON description of a feature service into FakeService and FakeLayer values and looks
 * layers up by id. from_json passes the entries of "layers" and "tables" through layer_from_json,
 * and both use rest_of to keep members they do not read in `extra`. Relative times become epoch
 * milliseconds while loading, so they do not move afterwards.
 */
#include "support/fake_service.hpp"

#include <chrono>
#include <initializer_list>
#include <regex>

namespace vellumir::testing {
namespace {

// `known` must name the members the caller reads itself; one left out would land in `extra` as
// well and later override the generated member of the same name.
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
    // Null leaves max_edit unset, but a text that does not parse as a time becomes 0.
    if (auto it = j.find("max_edit"); it != j.end() && !it->is_null()) l.max_edit = fixture_time_ms(*it, 0);
    l.deleted_rows = j.value("deleted_rows", std::int64_t{0});
    l.extra = rest_of(j, {"id", "name", "count", "attachment_count", "object_id_field", "fields", "table_name",
                          "has_attachments", "max_edit", "deleted_rows"});
    // Edits the copy in `extra`, so it has to follow rest_of.
    if (auto info = l.extra.find("editingInfo"); info != l.extra.end() && info->is_object())
        if (auto edit = info->find("lastEditDate"); edit != info->end() && edit->is_string())
            *edit = fixture_time_ms(*edit, 0);
    return l;
}

}  // namespace

std::int64_t fixture_time_ms(const nlohmann::json& value, std::int64_t fallback) {
    if (value.is_number()) return value.get<std::int64_t>();
    if (!value.is_string()) return fallback;
    static const std::regex re(R"(^([+-]?\d+)([smhd])$)");
    std::smatch m;
    // The match results point into this string, so it needs a name and must outlive them.
    const std::string text = value.get<std::string>();
    if (!std::regex_match(text, m, re)) return fallback;
    // The pattern admits four units, so the last branch is days: "-2d" gives now - 172800000.
    const std::int64_t unit = m[2] == "s" ? 1000 : m[2] == "m" ? 60000 : m[2] == "h" ? 3600000 : 86400000;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now + std::stoll(m[1]) * unit;
}

// Layers are searched before tables, so a layer wins a shared id. Growing either vector can
// invalidate the pointer.
FakeLayer* FakeService::find_layer(std::int64_t id) {
    for (auto* list : {&layers, &tables})
        for (auto& l : *list)
            if (l.id == id) return &l;
    return nullptr;
}

const FakeLayer* FakeService::find_layer(std::int64_t id) const { return const_cast<FakeService&>(*this).find_layer(id); }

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
