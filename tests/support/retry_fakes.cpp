#include "support/retry_fakes.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace vellumir::testing {

namespace {

using json = nlohmann::json;

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> split_and(const std::string& where) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (auto at = where.find(" AND "); at != std::string::npos; at = where.find(" AND ", start)) {
        parts.push_back(trim(where.substr(start, at - start)));
        start = at + 5;
    }
    parts.push_back(trim(where.substr(start)));
    return parts;
}

// The failure texts as the server words them, naming feature `oid` of layer `layer`.
json feature_failure(const std::string& form, std::int64_t layer, std::int64_t oid) {
    const std::string l = std::to_string(layer), f = std::to_string(oid);
    if (form == "layer_feature") return {"Error: layer " + l + " feature " + f + " could not be read."};
    if (form == "colon") return {"Layer: " + l + ", Feature: " + f + " could not be read."};
    if (form == "layerId") return {"Invalid row (layerId: " + l + " objectId: " + f + ")."};
    if (form == "oid") return {"Exporting data for layer " + l + " failed. OID: " + f};
    if (form == "feature_of_layer") return {"feature " + f + " of layer " + l + " is corrupt"};
    if (form == "nested")
        return {"Failed to export the replica.",
                R"({"error": {"code": 500, "details": ["layer )" + l + " feature " + f + R"("]}})"};
    return {"Exporting data for layer " + l + " failed: featureId = " + f};
}

json failed(const std::string& message, const json& details) {
    return {{"status", "Failed"}, {"error", {{"code", 500}, {"message", message}, {"details", details}}}};
}

// The failed status of a job that reads the lowest corrupt feature of `layer` its where clause selects.
std::optional<json> corrupt_feature_failure(const FakeLayer& layer, const std::string& where) {
    std::set<std::int64_t> ids;
    for (const auto& id : layer.extra.value("corrupt_oids", json::array())) ids.insert(id.get<std::int64_t>());
    for (auto id : ids) {
        if (!where_selects(where, id).value_or(true)) continue;
        const std::string form_name = layer.extra.value("corrupt_form", std::string("featureId"));
        return failed("Exporting data failed.", feature_failure(form_name, layer.id, id));
    }
    return std::nullopt;
}

// What a server answers when it cannot export a service at all, naming no layer or feature.
json full_export_failure() {
    return failed("Unable to complete operation.", json::array({"Failed to export the service data."}));
}

// The service's layers and tables (flagged true) in id order.
std::vector<std::pair<const FakeLayer*, bool>> by_id(const FakeService& service) {
    std::vector<std::pair<const FakeLayer*, bool>> all;
    for (const auto& l : service.layers) all.emplace_back(&l, false);
    for (const auto& t : service.tables) all.emplace_back(&t, true);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first->id < b.first->id; });
    return all;
}

struct Asked {
    std::set<std::int64_t> layers;  // empty: every layer
    json queries = json::object();
    bool attachments = true;
};

Asked read_form(const ParamList& form) {
    Asked asked;
    for (const auto& v : form_layer_ids(form)) asked.layers.insert(std::stoll(v));
    const auto queries = form_values(form, "layerQueries");
    if (!queries.empty()) asked.queries = json::parse(queries.front(), nullptr, false);
    const auto attachments = form_values(form, "returnAttachments");
    asked.attachments = attachments.empty() || attachments.front() != "false";
    return asked;
}

std::optional<std::vector<json>> plan(const ParamList& form, const FakeService& service) {
    const Asked asked = read_form(form);
    auto included = [&](const FakeLayer& l) { return asked.layers.empty() || asked.layers.contains(l.id); };
    const auto all = by_id(service);

    if (service.extra.value("full_exports_fail", false)) return std::vector<json>{full_export_failure()};
    if (asked.attachments && service.extra.value("out_of_memory", false))
        return std::vector<json>{failed("Exporting data failed: out of memory.", json::array({"Out of memory"}))};
    if (asked.attachments && service.extra.value("missing_blob", false))
        return std::vector<json>{failed("Failed to export attachments.", json::array({"The specified blob does not exist."}))};
    for (const auto& [layer, is_table] : all) {
        if (!included(*layer)) continue;
        const std::string name = std::string(is_table ? "table " : "layer ") + std::to_string(layer->id);
        if (layer->extra.value("data_export_fails", false))
            return std::vector<json>{failed("Exporting data for " + name + " failed.", json::array({"Exporting data for " + name + " failed."}))};
        if (asked.attachments && layer->extra.value("attachments_export_fails", false))
            return std::vector<json>{failed("Export failed.", json::array({"Exporting attachments for " + name + " failed"}))};
        const std::string where = asked.queries.contains(std::to_string(layer->id))
                                      ? asked.queries[std::to_string(layer->id)].value("where", std::string("1=1"))
                                      : std::string("1=1");
        if (auto failure = corrupt_feature_failure(*layer, where))
            return std::vector<json>{{{"status", "ExportingData"}}, std::move(*failure)};
    }
    // Nothing broken: the replica fake's own scripts and defaults stay in force.
    if (!service.extra.contains("exporting_reads")) return std::nullopt;
    std::vector<json> statuses = {{{"status", "Pending"}}};
    for (int i = 0; i < service.extra.value("exporting_reads", 1); ++i) statuses.push_back({{"status", "ExportingData"}});
    statuses.push_back({{"status", "Completed"}, {"resultUrl", "{result}"}});
    return statuses;
}

}  // namespace

std::optional<bool> where_selects(const std::string& where, std::int64_t oid) {
    for (const auto& part : split_and(where)) {
        if (part == "1=1") continue;
        std::istringstream in(part);
        std::string field, op;
        in >> field >> op;
        if (op == ">=") {
            std::int64_t bound = 0;
            if (!(in >> bound)) return std::nullopt;
            if (oid < bound) return false;
        } else if (op == "NOT") {
            std::string rest;
            std::getline(in, rest);
            const auto open = rest.find('('), close = rest.find(')');
            if (rest.find("IN") == std::string::npos || open == std::string::npos || close == std::string::npos)
                return std::nullopt;
            std::istringstream ids(rest.substr(open + 1, close - open - 1));
            for (std::string id; std::getline(ids, id, ',');)
                if (std::stoll(id) == oid) return false;
        } else {
            return std::nullopt;
        }
    }
    return true;
}

void add_broken_data_jobs(FakeReplicas& replicas) { replicas.set_job_planner(&plan); }

void add_broken_data_jobs(FakeItemExports& exports) {
    exports.set_job_planner([](const FakeService& service) -> std::optional<std::vector<json>> {
        std::optional<json> failure;
        if (service.extra.value("full_exports_fail", false)) failure = full_export_failure();
        for (const auto& [layer, is_table] : by_id(service)) {
            if (failure) break;
            failure = corrupt_feature_failure(*layer, "1=1");
        }
        if (!failure) return std::nullopt;
        // The export job's own wording: a lower-case status and the error's message repeated.
        (*failure)["status"] = "failed";
        (*failure)["statusMessage"] = (*failure)["error"]["message"];
        return std::vector<json>{std::move(*failure)};
    });
}

}  // namespace vellumir::testing
