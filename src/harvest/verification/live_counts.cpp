// What the live feature service holds, read directly over its REST endpoints: whether any layer
// has rows or attachments, and how many rows each layer has. Every reader answers "unknown"
// rather than guess: a service that could not be read is never taken for an empty one.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include "auth/token.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace vellumir::harvest {
namespace {

using nlohmann::json;

// The token and whether it may travel to the service, read once per reader call; `refused` is set
// when a read met a refusal that a token could change.
struct ServiceAccess {
    // The token part is built once from the service's own address and reused for its layer
    // addresses. The caller's flag is held by reference, so it must outlive this object.
    ServiceAccess(const BackupState& state, const std::string& service_url, bool& refused)
        : state(state), token_part(detail::token_param(state, service_url, state.global_token.get())), refused(refused) {}

    // The token part goes straight behind an existing query, so it must be empty or bring its own
    // separator.
    json definition(const std::string& url) const { return get(url + "?f=json" + token_part); }
    json layer_count(const std::string& url, std::int64_t lid) const {
        // The where clause is an encoded "1=1", which matches every row; returnCountOnly asks for
        // the number alone, without fetching rows.
        return get(fmt::format("{}/{}/query?where=1%3D1&returnCountOnly=true&f=json{}", url, lid, token_part));
    }
    json attachment_count(const std::string& url, std::int64_t lid) const {
        return get(
            fmt::format("{}/{}/queryAttachments?f=json&definitionExpression=1%3D1&returnCountOnly=true{}", url, lid, token_part));
    }

    const BackupState& state;
    std::string token_part;
    // Shared with the caller: a refusal met on one read stays visible after this object is gone,
    // and the retry readers decide by it.
    bool& refused;

private:
    json get(const std::string& url) const { return detail::get_json(state, url, 10, 30, refused); }
};

// ArcGIS REST can report a failure as a JSON body with an "error" member under a successful HTTP
// status, so an answer that arrived still has to be tested before its content is used.
bool has_error(const json& answer) { return answer.is_object() && answer.contains("error"); }

// The numeric "count" of a layer answer; throws for an answer without one, which is therefore a
// failed read and never an empty layer.
double numeric_count(const json& answer) {
    if (!answer.is_object()) throw std::runtime_error("the count answer is not a JSON object");
    const auto it = answer.find("count");
    // A count sent as text, such as "12", is refused as well; only a JSON number passes.
    if (it == answer.end() || !it->is_number()) throw std::runtime_error("the count answer holds no numeric count");
    return it->get<double>();
}

// A layer entry's id: nothing when it has none; throws for an id that is not a whole number.
std::optional<std::int64_t> layer_id(const json& entry) {
    if (!entry.is_object()) throw std::runtime_error("a layer entry is not a JSON object");
    const auto it = entry.find("id");
    // A null id is treated like a missing one, and the readers skip such an entry instead of
    // failing on it.
    if (it == entry.end() || it->is_null()) return std::nullopt;
    // A value stored as a float fails here even when it is whole: 3 passes, 3.0 throws.
    const auto id = it->is_number_integer() ? json_integer(*it) : std::nullopt;
    if (!id) throw std::runtime_error("a layer id is not a whole number");
    return id;
}

// The definition's layers followed by its tables.
std::vector<json> layer_entries(const json& definition) {
    std::vector<json> out;
    for (const char* key : {"layers", "tables"}) {
        const auto it = definition.find(key);
        // A missing or null list adds nothing, whereas a value of another kind throws and makes
        // the whole reading unknown.
        if (it == definition.end() || it->is_null()) continue;
        if (!it->is_array()) throw std::runtime_error(std::string("the service's \"") + key + "\" is not a list");
        out.insert(out.end(), it->begin(), it->end());
    }
    return out;
}

// Turns a failure on one layer into an empty result, so the caller can go on and still total the
// other layers.
std::optional<std::int64_t> count_one(const ServiceAccess& access, const std::string& url, std::int64_t lid) {
    try {
        const auto answer = access.layer_count(url, lid);
        if (has_error(answer)) return std::nullopt;
        // The count is read as a double and cut toward zero, so 12.0 and 12.7 both give 12.
        return static_cast<std::int64_t>(std::trunc(numeric_count(answer)));
    } catch (const std::exception&) {
        logging::root().debug(fmt::format("Feature count query failed for layer {}", lid));
        return std::nullopt;
    }
}

// The process-wide cache of object-id field names; never destroyed, as route workers outlive runs.
struct ObjectIdCache {
    // Guards `names`. It is held for the lookup and for the store, not during the HTTP request
    // between them.
    std::mutex mutex;
    std::map<std::string, std::string> names;
};

ObjectIdCache& object_id_cache() {
    // A function-local static is initialised once even when threads race here. The object sits on
    // the heap and is not deleted, so a thread still running at process exit can lock its mutex.
    static auto* cache = new ObjectIdCache();
    return *cache;
}

// Tries three sources in order: the layer's own "objectIdField", the first field of type
// esriFieldTypeOID with a text name, then the usual default. A layer with no "objectIdField" but
// an OID field named "FID" gives "FID".
std::string object_id_field_of(const json& layer) {
    if (!layer.is_object()) throw std::runtime_error("the layer answer is not a JSON object");
    if (auto it = layer.find("objectIdField"); it != layer.end() && detail::truthy(*it)) return detail::text_of(*it);
    if (auto fields = layer.find("fields"); fields != layer.end() && fields->is_array())
        for (const auto& f : *fields)
            if (f.is_object() && f.value("type", json()) == "esriFieldTypeOID" && f.contains("name") && f["name"].is_string())
                return f["name"].get<std::string>();
    // Reached only for a readable layer that names no such field, so the caller caches this
    // default, unlike the one it returns after a failure.
    return "OBJECTID";
}

std::optional<bool> has_features(const std::shared_ptr<BackupState>& state, const std::string& service_url, bool& refused) {
    try {
        const ServiceAccess access(*state, service_url, refused);
        const auto definition = access.definition(service_url);
        if (has_error(definition)) return std::nullopt;
        const auto entries = layer_entries(definition);
        // A definition that lists neither layers nor tables is answered as empty, not as unknown,
        // and no count query is sent.
        if (entries.empty()) return false;
        bool failed = false, read = false;
        for (const auto& entry : entries) {
            // Stands outside the per-layer try: a malformed id ends the whole check as unknown
            // rather than being passed over as one failed layer.
            const auto lid = layer_id(entry);
            if (!lid) continue;
            try {
                const auto answer = access.layer_count(service_url, *lid);
                if (has_error(answer)) {
                    failed = true;
                    continue;
                }
                const double count = numeric_count(answer);
                read = true;
                // One layer with rows settles the question, even if an earlier layer could not be
                // read.
                if (count > 0) return true;
            } catch (const std::exception&) {
                logging::root().log_exception(logging::DEBUG, fmt::format("Feature count query failed for layer {}", *lid));
                failed = true;
            }
        }
        // A failed layer might hold rows, so it outweighs the empty ones: layer 0 with count 0 and
        // layer 1 with an error give unknown, not empty.
        if (failed) return std::nullopt;
        if (read) return false;
        // Neither flag is set when no entry carried an id, so nothing was learnt about the
        // service.
        return std::nullopt;
    } catch (const std::exception& e) {
        logging::root().debug("Could not check feature count for " + service_url + ": " + sanitize_for_log(e.what()));
        return std::nullopt;
    }
}

}  // namespace

std::optional<bool> _service_has_features(const std::shared_ptr<BackupState>& state, const std::string& service_url) {
    bool refused = false;
    return has_features(state, service_url, refused);
}

std::optional<bool> _service_has_attachment_data(const std::shared_ptr<BackupState>& state, const std::string& service_url) {
    try {
        bool refused = false;
        const ServiceAccess access(*state, service_url, refused);
        const auto definition = access.definition(service_url);
        if (has_error(definition)) return std::nullopt;
        bool read = false;
        for (const auto& entry : layer_entries(definition)) {
            const auto lid = layer_id(entry);
            if (!lid) continue;
            try {
                const auto answer = access.attachment_count(service_url, *lid);
                // A failed layer is passed over without a mark, unlike in the feature check: layer
                // 0 with count 0 and layer 1 with an error give false here.
                if (has_error(answer)) continue;
                const double count = numeric_count(answer);
                read = true;
                if (count > 0) return true;
            } catch (const std::exception&) {
                logging::root().log_exception(logging::DEBUG, fmt::format("Attachment count query failed for layer {}", *lid));
            }
        }
        if (read) return false;
        return std::nullopt;
    } catch (const std::exception& e) {
        logging::root().debug("Could not check attachment data for " + service_url + ": " + sanitize_for_log(e.what()));
        return std::nullopt;
    }
}

FeatureCount _service_feature_count(const std::shared_ptr<BackupState>& state, const std::string& service_url,
                                    const std::optional<std::vector<std::int64_t>>& layer_ids) {
    // Starts as "nothing counted, not all ok", so the early returns below already carry the
    // unknown answer.
    FeatureCount out;
    try {
        // The flag is bound to the result itself, so a refusal is reported even when reading stops
        // early.
        const ServiceAccess access(*state, service_url, out.token_refused);
        std::vector<std::int64_t> ids;
        if (!layer_ids) {
            const auto definition = access.definition(service_url);
            if (has_error(definition)) return out;
            for (const auto& entry : layer_entries(definition)) {
                const auto lid = layer_id(entry);
                // layer_id has already thrown for an entry that is not an object, so this lookup
                // always meets one.
                const auto name = entry.contains("name") ? detail::text_of(entry["name"]) : std::string();
                if (lid && name != "GDB_ServiceItems") ids.push_back(*lid);
            }
        } else {
            // A given list is taken as it stands: the definition is not read and no layer is
            // filtered out by name.
            ids = *layer_ids;
        }
        std::set<std::int64_t> seen;
        // Keeps the first of each repeated id and the order of the rest, so {3, 1, 3} becomes {3,
        // 1} and no layer is added to the total twice.
        std::erase_if(ids, [&](std::int64_t id) { return !seen.insert(id).second; });
        if (ids.empty()) return out;

        std::int64_t total = 0;
        bool all_ok = true, counted = false;
        for (const auto lid : ids) {
            const auto count = count_one(access, service_url, lid);
            // A failed layer is recorded too, with no count; the retry picks its layers from these
            // entries.
            out.per_layer.emplace_back(lid, count);
            if (!count) {
                all_ok = false;
            } else {
                counted = true;
                total += *count;
            }
        }
        // Counts of 5, none and 7 give a total of 12 with all_ok false. When no layer was counted,
        // the total stays unset rather than 0.
        if (counted) {
            out.total = total;
            out.all_ok = all_ok;
        }
        return out;
    } catch (const std::exception& e) {
        logging::root().debug("Could not total feature count for " + service_url + ": " + sanitize_for_log(e.what()));
        out.total.reset();
        out.all_ok = false;
        return out;
    }
}

void _refresh_token_for_verify_retry(const std::shared_ptr<BackupState>& state, const std::string& context) {
    try {
        // A failure to renew is only logged, so the caller's re-read still goes ahead.
        auth::create_token(state, context);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "Token refresh before " + context + " failed");
    }
}

namespace {

// A service on a server the run sent no token to, that asked for one or refused the one it got: a
// renewal of the portal token and a re-read cannot change that answer, so it stands. Any other
// failure there (a busy server, a broken answer) is read again as on any host.
bool read_without_token(const BackupState& state, const std::string& service_url, const char* what, bool refused) {
    // Both conditions are needed to skip the re-read: a refusal was met, and the token was
    // withheld from this service. A timeout on the same server therefore still gets its second
    // try.
    if (!refused) return false;
    const auto withheld = token_withheld_reason(state, service_url);
    if (!withheld) return false;
    logging::root().info(sanitize_for_log(std::string(what) + " of " + redact_url(service_url) + " not re-read: " + *withheld));
    return true;
}

}  // namespace

std::optional<bool> _service_has_features_with_retry(const std::shared_ptr<BackupState>& state,
                                                     const std::string& service_url) {
    bool refused = false;
    // Tests whether there is an answer, not whether it is true: a confirmed empty service returns
    // here at once, without renewal or delay.
    if (auto first = has_features(state, service_url, refused)) return first;
    if (read_without_token(*state, service_url, "Feature check", refused)) return std::nullopt;
    _refresh_token_for_verify_retry(state, "service emptiness re-check");
    sleep_for(VERIFY_RETRY_DELAY_S);
    // The re-read builds a new ServiceAccess and so takes the global token afresh; the first one
    // held its own copy of the token part.
    return _service_has_features(state, service_url);
}

FeatureCount _service_feature_count_with_retry(const std::shared_ptr<BackupState>& state, const std::string& service_url,
                                               const std::optional<std::vector<std::int64_t>>& layer_ids) {
    auto first = _service_feature_count(state, service_url, layer_ids);
    if (first.all_ok || read_without_token(*state, service_url, "Record count", first.token_refused)) return first;
    _refresh_token_for_verify_retry(state, "service count re-read");
    sleep_for(VERIFY_RETRY_DELAY_S);
    // Without per-layer entries there is nothing to merge into, as when the definition could not
    // be read, so the whole count is repeated.
    if (first.per_layer.empty()) return _service_feature_count(state, service_url, layer_ids);

    std::vector<std::int64_t> failed;
    for (const auto& [lid, count] : first.per_layer)
        if (!count) failed.push_back(lid);
    // Passing explicit ids spares a second read of the definition and leaves the layers already
    // counted untouched.
    const auto second = _service_feature_count(state, service_url, failed);
    // The layers still failing are those the re-read failed on: the refusal is theirs to tell.
    first.token_refused = second.token_refused;
    // No failed layer recovered, so the first result stands with its partial total, if it has one.
    if (!second.total) return first;
    // Replaces counts in place, which keeps the first reading's layer order.
    for (const auto& [lid, count] : second.per_layer)
        for (auto& entry : first.per_layer)
            if (entry.first == lid) entry.second = count;
    // Summed again from the merged entries: 5, none and 7, with the middle layer re-read as 4,
    // give 16 and all_ok true. A layer that failed twice keeps all_ok false.
    std::int64_t total = 0;
    bool all_ok = true;
    for (const auto& [lid, count] : first.per_layer) {
        if (count)
            total += *count;
        else
            all_ok = false;
    }
    first.total = total;
    first.all_ok = all_ok;
    return first;
}

std::string _get_cached_object_id_field(const std::shared_ptr<BackupState>& state, const std::string& item_url,
                                       std::int64_t layer_id) {
    const auto key = fmt::format("{}/{}", item_url, layer_id);
    auto& cache = object_id_cache();
    {
        // The lock ends with this block, so a slow request does not hold up lookups of other
        // layers. Two threads may both miss the same key and both ask; the later store simply
        // overwrites the earlier.
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.names.find(key); it != cache.names.end()) return it->second;
    }
    const auto url = fmt::format("{}/{}", item_url, layer_id);
    // Declared outside the try so the handler can log the response when one arrived before the
    // failure.
    std::optional<HttpResponse> response;
    try {
        if (!state->session) throw std::runtime_error("the run has no HTTP session");
        const auto token_part = detail::token_param(*state, url, state->global_token.get(), "?");
        HttpRequest req;
        // Here the token part opens the query with "?", so "f=json" follows it with "&", or takes
        // the "?" itself when there is no token part.
        req.url = url + (token_part.empty() ? "?f=json" : token_part + "&f=json");
        req.connect_timeout = 10;
        req.read_timeout = 60;
        response = request_past_refusals(*state->session, req, [&state] { return state->is_cancelled(); });
        const auto layer = response->json();
        // An error answer names no field: used for this call only, so a later call asks again.
        if (has_error(layer)) throw std::runtime_error("the layer answered an error: " + _extract_server_error(layer));
        auto name = object_id_field_of(layer);
        std::lock_guard lock(cache.mutex);
        cache.names[key] = name;
        return name;
    } catch (const std::exception& e) {
        _log_http_failure(logger(), "object_id_field_lookup:" + key,
                          {.method = "GET", .url = url, .response = response ? &*response : nullptr, .exception = &e});
        logger().warning("Could not determine objectIdField for " + key +
                         ". Using OBJECTID for this call only, and not caching it, so a later call re-reads the layer.");
        return "OBJECTID";
    }
}

}  // namespace vellumir::harvest
