// What the portal allows this account and this portal: Item Export on an item, and the
// relationship type names of a relationship query.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/verification/verification.hpp"

#include "companions/run/account_capabilities.hpp"
#include "companions/run/config.hpp"
#include "companions/text/pyfmt.hpp"

#include <fmt/format.h>

#include <vector>

namespace vellumir::harvest {
namespace {

using detail::join;

// Whether the portal refused the name as a relationship type; every other answer or failure
// keeps it.
bool rejects_type(const BackupState& state, const std::string& probe_url, const std::string& name,
                  const std::string& token) {
    try {
        const auto url = probe_url + "?relationshipTypes=" + name + "&direction=forward&f=json";
        const auto body = detail::get_json(state, url + detail::token_param(state, probe_url, token), 10, 30);
        std::string message;
        if (body.is_object() && body.contains("error")) {
            const auto& error = body["error"];
            if (!error.is_object()) return false;
            if (error.contains("message")) message = pyfmt::py_str_value(error["message"]);
        }
        return detail::ascii_lower(message).find("invalid relationship type") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool _can_use_item_export(const std::shared_ptr<BackupState>& state, const PortalItem& item, const BackupConfig* config,
                          std::string_view owner) {
    const auto caps = state->account_capabilities;
    if (caps && caps->is_default_admin == true) return true;
    const std::string username = !state->username.empty() ? state->username : (config ? config->username : "");
    const std::string item_owner = !owner.empty() ? std::string(owner) : item.owner.str();
    if (username.empty() || item_owner.empty()) return true;
    if (pyfmt::casefold(username) == pyfmt::casefold(item_owner)) return true;
    // Known to be outside the built-in Administrator role: the portal refuses another's item.
    if (caps && caps->is_default_admin == false) return false;
    // Role unknown: only a run limited to the account's own items keeps away from Item Export.
    return !state->nonadmin_version;
}

std::string _server_supported_relationship_types(const std::shared_ptr<BackupState>& state, const std::string& probe_url,
                                                 logging::Logger& log) {
    if (auto cached = state->_relationship_types_supported.get(); !cached.empty()) return cached;
    std::vector<std::string> accepted, rejected;
    for (const auto& name : detail::split_names(ALL_RELATIONSHIP_TYPES))
        (rejects_type(*state, probe_url, name, state->global_token.get()) ? rejected : accepted).push_back(name);
    auto joined = join(accepted, ",");
    state->_relationship_types_supported.set(joined);
    log.warning(fmt::format("This portal rejected {} relationship type name(s) ({}); relationship queries will use the {} "
                            "it accepts.",
                            rejected.size(), rejected.empty() ? std::string("none") : join(rejected, ", "),
                            accepted.size()));
    return joined;
}

}  // namespace vellumir::harvest
