// The object-id field of a service layer, as the corrupt-feature isolation writes its where
// clauses on feature ids. One request per layer and process while lookups succeed.

#include "retry/retry.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "harvest/shared/trace.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vellumir::retry {

namespace {

using nlohmann::json;

// Shared by every run and thread of the process; never cleared. The lock is held for one read
// or one store, never across the request.
struct ObjectIdCache {
    std::mutex mutex;
    std::map<std::string, std::string> names;
    LookupTimeouts timeouts;
};

ObjectIdCache& cache() {
    static NeverDestroyed<ObjectIdCache> holder;
    return *holder;
}

// The name the layer answer gives; throws for an answer no name can be read from.
std::string field_name(const json& layer) {
    if (!layer.is_object()) throw std::runtime_error("the layer answer is not a JSON object");
    if (find_error_envelope(layer))
        throw std::runtime_error("the layer answered an error: " + json_dumps(layer.at("error")));
    if (auto it = layer.find("objectIdField"); it != layer.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    if (auto fields = layer.find("fields"); fields != layer.end() && fields->is_array()) {
        for (const auto& f : *fields) {
            if (!f.is_object() || f.value("type", json()) != "esriFieldTypeOID") continue;
            auto name = f.find("name");
            if (name == f.end() || !name->is_string()) throw std::runtime_error("the object-id field has no name");
            return name->get<std::string>();
        }
    }
    return "OBJECTID";
}

}  // namespace

void set_lookup_timeouts(LookupTimeouts timeouts) {
    std::lock_guard lock(cache().mutex);
    cache().timeouts = timeouts;
}

LookupTimeouts lookup_timeouts() {
    std::lock_guard lock(cache().mutex);
    return cache().timeouts;
}

std::string _get_object_id_field(const BackupState& state, const std::string& item_url, const std::string& layer_id) {
    const std::string key = item_url + "/" + layer_id;
    auto& c = cache();
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.names.find(key); it != c.names.end()) return it->second;
    }
    const std::string url = item_url + "/" + layer_id;
    const auto timeouts = lookup_timeouts();
    std::optional<HttpResponse> response;
    try {
        if (!state.session) throw std::runtime_error("the run has no HTTP session");
        HttpRequest req;
        req.url = url;
        // The token the run's token router gives this address, if any.
        if (const auto token = token_for_url(state, url); !token.empty()) req.params.emplace_back("token", token);
        req.params.emplace_back("f", "json");
        req.connect_timeout = timeouts.connect;
        req.read_timeout = timeouts.read;
        response = request_past_refusals(*state.session, req, [&state] { return state.is_cancelled(); });
        const std::string name = field_name(response->json());
        std::lock_guard lock(c.mutex);
        c.names[key] = name;
        return name;
    } catch (const std::exception& e) {
        log_http_failure(logger(), "object_id_field_lookup:" + key,
                         {.method = "GET", .url = url, .response = response ? &*response : nullptr, .exception = &e});
        logging::root().warning("Could not determine objectIdField for " + key + ": " + harvest::_sanitize_error(e) +
                                ". Using OBJECTID for this call only, and not caching it, so a later call re-reads the "
                                "layer.");
        return "OBJECTID";
    }
}

std::string _get_object_id_field(const BackupState& state, const std::string& item_url, std::int64_t layer_id) {
    return _get_object_id_field(state, item_url, std::to_string(layer_id));
}

}  // namespace vellumir::retry
