// Two read-only questions the feature-service routes ask before they export: multipatch layers
// (which the replica export cannot carry) and services that are only references.

#include "harvest/shared/detail.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/trace.hpp"

#include "companions/run/state.hpp"
#include "companions/runtime/synchronized.hpp"

#include <algorithm>
#include <stdexcept>

namespace vellumir::harvest {
namespace {

using nlohmann::ordered_json;

// Given as both timeout arguments of each request in _contains_multipatch. That check asks once
// for the service and once for each table, so a service with 5 tables can make six requests, each
// with its own limit.
constexpr double kCheckTimeout = 30;

Synchronized<std::string>& prefix_holder() {
    // Never destroyed: an abandoned worker may still ask during exit.
    static auto* holder = new Synchronized<std::string>(std::string(HOSTED_SERVICES_URL_PREFIX));
    return *holder;
}

using detail::has_keyword;

// An absent or null member gives an empty string. A string comes back without its JSON quotes and
// anything else as its JSON text, so a numeric id 3 becomes "3" and can be put into a table's
// address.
std::string text_member(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : json_dumps(*it);
}

// Returns a reference, so an absent key is answered with one shared empty array that outlives the
// call. A member that is present but not an array, null included, throws.
const ordered_json& list_member(const ordered_json& object, const char* key) {
    static const auto* empty = new ordered_json(ordered_json::array());
    const auto it = object.find(key);
    if (it == object.end()) return *empty;
    if (!it->is_array()) throw std::runtime_error(std::string("The service's \"") + key + "\" is not a list");
    return *it;
}

}  // namespace

std::string hosted_services_url_prefix() { return prefix_holder().get(); }

// An empty prefix restores the built-in one. Stored as it is, it would match the start of each
// address in _is_referenced_service.
void set_hosted_services_url_prefix(std::string prefix) {
    prefix_holder().set(prefix.empty() ? std::string(HOSTED_SERVICES_URL_PREFIX) : std::move(prefix));
}

// Layers are judged by the geometry type in the service's own description, while each table needs
// a further request. An exception on the way is logged and answered with false, so false means
// either that nothing was found or that the check could not be completed.
bool _contains_multipatch(const std::shared_ptr<BackupState>& state, const std::string& url) {
    try {
        const auto get = [&](const std::string& target) {
            return detail::get(*state, detail::with_query(target, {"f=json", detail::token_field(*state, target)}),
                               kCheckTimeout, kCheckTimeout);
        };
        const auto description = detail::parse_ordered(get(url).body);
        if (!description.is_object()) return false;
        for (const auto& layer : list_member(description, "layers")) {
            if (!layer.is_object()) throw std::runtime_error("A layer of the service is not an object");
            if (detail::ascii_lower(text_member(layer, "geometryType")).find("multipatch") != std::string::npos)
                return true;
        }
        for (const auto& table : list_member(description, "tables")) {
            if (!table.is_object() || !table.contains("id")) throw std::runtime_error("A table of the service has no id");
            const auto table_url = url + "/" + text_member(table, "id");
            // The word is plain ASCII: a search of the bytes finds it in any ASCII-based charset.
            if (detail::ascii_lower(get(table_url).body).find("multipatch") != std::string::npos) return true;
        }
        return false;
    } catch (const std::exception& e) {
        logger().warning("Error checking for multipatch: " + _sanitize_error(e));
        return false;
    }
}

std::pair<bool, std::string> _is_referenced_service(const std::shared_ptr<BackupState>& state, const PortalItem&,
                                                    const std::string& item_url,
                                                    const std::vector<std::string>& item_typeKeywords, const std::string&,
                                                    const nlohmann::json&, std::optional<std::int64_t>) {
    const bool hosted = has_keyword(item_typeKeywords, "Hosted Service");
    // Outside this branch the address counts too; here the keyword alone decides.
    if (!state->is_agol) {
        if (hosted) return {false, ""};
        return {true, "Layer Copy or Registered Service (excluded)"};
    }
    // This comes before the keyword test: an address without the organization's id is a reference
    // even if the item carries "Hosted Service". With no org_id known the test is passed over.
    if (!state->org_id.empty() && item_url.find(state->org_id) == std::string::npos)
        return {true, "Referenced Feature Service (excluded)"};
    if (!hosted) {
        // rfind with position 0 is a starts-with test. Both outcomes exclude the service; the
        // prefix only chooses which reason is told.
        if (item_url.rfind(hosted_services_url_prefix(), 0) != 0) return {true, "Referenced Feature Service (excluded)"};
        return {true, "Layer Copy (excluded - reference only)"};
    }
    return {false, ""};
}

}  // namespace vellumir::harvest
