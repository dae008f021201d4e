// The replica route's planning: the service URL, the layers and tables to put in the replica,
// the capabilities and Sync setting as found (the originals a later restore returns to), the
// extent, and the tables whose queries must carry every row.

#include "harvest/replica/replica_route.hpp"

#include "auth/auth.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace vellumir::harvest {

namespace {

// The table of this name is left out of the replica's layer list in both places that build it.
constexpr const char* kServiceItemsTable = "GDB_ServiceItems";

// Read from the state at each call, so a URL built after a token renewal carries the new token.
// For that reason URLs are rebuilt for a retry, not reused.
std::string current_token(const ReplicaContext& ctx) { return ctx.state->global_token.get(); }

// `url` + "?f=json" and the token where it may travel.
std::string json_url(const ReplicaContext& ctx, const std::string& url) {
    // The URL must not have a query string yet, because "?" is appended without a check.
    return url + "?f=json" + detail::token_param(*ctx.state, url, current_token(ctx));
}

// Throws when "id" is missing or not an integer; the text "3" and the float 3.0 are both refused.
// Callers decide whether that loses one entry or the whole read.
std::int64_t entry_id(const nlohmann::json& entry) {
    const auto it = entry.find("id");
    const auto id = it != entry.end() && it->is_number_integer() ? json_integer(*it) : std::nullopt;
    if (!id) throw std::runtime_error("entry without an id");
    return *id;
}

// The result refers into `object`, or to one shared empty array, so the document must outlive its
// use. A missing or wrongly typed list reads as empty, and callers can loop without checking.
const nlohmann::json& list_or_empty(const nlohmann::json& object, const char* name) {
    static const auto* empty = new nlohmann::json(nlohmann::json::array());
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : *empty;
}

std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

std::string error_code_text(const nlohmann::json& error) {
    const auto it = error.find("code");
    return it == error.end() || it->is_null() ? "None" : pyfmt::py_repr_value(*it);
}

// Reads one layer or table and adds the tables its relationships name; answers whether the
// entry is the origin of a relationship.
bool read_relationships(const ReplicaContext& ctx, const std::string& svc_url, const nlohmann::json& entry,
                        std::set<std::optional<std::int64_t>>& related) {
    // A failed read throws before `related` is touched, so an entry adds either the relationships
    // of a full answer or none.
    const auto doc = detail::get_json(*ctx.state, json_url(ctx, svc_url + "/" + std::to_string(entry_id(entry))), 30, 30);
    if (!doc.is_object() || doc.contains("error")) throw std::runtime_error("error envelope or non-dict body");
    bool origin = false;
    for (const auto& rel : list_or_empty(doc, "relationships")) {
        const auto id = rel.find("relatedTableId");
        // A relationship without a usable id adds an empty optional, which equals no table id and
        // so has no effect on the later choice.
        related.insert(id != rel.end() && id->is_number_integer() ? json_integer(*id) : std::nullopt);
        const auto role = rel.find("role");
        origin = origin || (role != rel.end() && *role == "esriRelRoleOrigin");
    }
    return origin;
}

std::string entry_id_text(const nlohmann::json& entry) {
    const auto it = entry.find("id");
    return it == entry.end() ? "?" : pyfmt::py_repr_value(*it);
}

}  // namespace

// A URL already on the item wins and costs no request. Otherwise the item's own information is
// read. A failure of the request itself goes to the caller as an exception, while an unreadable
// body is logged and gives nullopt.
std::optional<std::string> _get_service_url(ReplicaContext& ctx) {
    if (!ctx.item.url.empty()) return ctx.item.url;
    const std::string base = detail::sharing_item_url(*ctx.state, ctx.item_id);
    auto response = detail::get(*ctx.state, json_url(ctx, base), 10, 30);
    // A 498 status gets one new token and one repeat; a second 498 is not retried, and its body is
    // read like any other.
    if (response.status == 498) {
        auth::create_token(ctx.state, "create replica");
        response = detail::get(*ctx.state, json_url(ctx, base), 10, 30);
    }
    try {
        const auto body = response.json();
        if (!body.is_object()) throw std::runtime_error("item answer is not an object");
        const auto url = body.find("url");
        if (url == body.end() || !url->is_string()) return std::nullopt;
        return url->get<std::string>();
    } catch (const std::exception& e) {
        logging::root().warning("Could not read the service URL from the item info response for " +
                                (ctx.item.id.empty() ? std::string("?") : ctx.item.id.str()) + ": " +
                                demangled_type_name(e) + ": " + _sanitize_error(e) +
                                ". The caller will proceed without a service URL.");
        return std::nullopt;
    }
}

// Picks the tables that no relationship points to, plus those that are the origin of one. Say
// tables 2, 3, 4 and 5 exist, layer 0 points to 2, and 3 and 4 point to each other with 3 as
// origin: 2 and 4 are left out, 3 stays as origin and 5 as standalone. An overall failure gives an
// empty list, so planning goes on without the option.
std::vector<std::int64_t> _find_tables_needing_query_all(ReplicaContext& ctx, const std::string& svc_url) {
    try {
        const auto root = detail::get_json(*ctx.state, json_url(ctx, svc_url), 30, 30);
        if (!root.is_object()) throw std::runtime_error("service root is not an object");
        if (const auto err = root.find("error"); err != root.end() && err->is_object()) {
            logger().warning("Embedded error reading service root for query-all table check on " + svc_url + " (code " +
                             error_code_text(*err) + "); table query planning skipped.");
            return {};
        }
        std::set<std::int64_t> table_ids;
        for (const auto& t : list_or_empty(root, "tables")) table_ids.insert(entry_id(t));
        // With no tables there is nothing to choose, and one request per layer is saved.
        if (table_ids.empty()) return {};

        std::set<std::optional<std::int64_t>> related;
        std::set<std::int64_t> origins;
        for (const auto& layer : list_or_empty(root, "layers")) {
            // Each entry has its own try, so one unreadable layer does not discard what the others
            // showed.
            try {
                read_relationships(ctx, svc_url, layer, related);
            } catch (const std::exception& e) {
                logger().warning("Could not read relationships for layer " + entry_id_text(layer) + " of " + svc_url +
                                 ": " + _sanitize_error(e) +
                                 ". Continuing; this layer's related tables may not get queryOption=all.");
            }
        }
        for (const auto& table : list_or_empty(root, "tables")) {
            try {
                // The table's relationships are added to `related` whatever the answer; only an
                // origin is noted here as well. This matters because a table can be both related
                // and an origin.
                if (read_relationships(ctx, svc_url, table, related)) origins.insert(entry_id(table));
            } catch (const std::exception& e) {
                logger().warning("Could not read relationships for table " + entry_id_text(table) + " of " + svc_url +
                                 ": " + _sanitize_error(e) + ". Continuing; this table may not get queryOption=all.");
            }
        }
        std::set<std::int64_t> out;
        for (auto id : table_ids)
            if (!related.contains(id) || origins.contains(id)) out.insert(id);
        return {out.begin(), out.end()};
    } catch (const std::exception& e) {
        logger().warning("Error checking tables needing queryOption=all: " + _sanitize_error(e));
        return {};
    }
}

// The result is filled as far as the reads got: nothing without a URL, only the URL when the
// service could not be read or answered with an error, and otherwise the full set. Other malformed
// answers throw, and _get_flc_and_layers catches that and keeps the values it had.
ReplicaInfo _get_replica_info(ReplicaContext& ctx) {
    ReplicaInfo info;
    try {
        info.svc_url = _get_service_url(ctx);
    } catch (const std::exception&) {
        info.svc_url.reset();
    }
    if (!info.svc_url || info.svc_url->empty()) return {};
    const std::string svc_url = *info.svc_url;

    nlohmann::json service_info;
    try {
        service_info = detail::get_json(*ctx.state, json_url(ctx, svc_url), 10, 60);
    } catch (const std::exception&) {
        return {.svc_url = svc_url};
    }
    // This comes before the general error test, which would otherwise return just the URL and lose
    // the reason that a token was withheld.
    _stop_if_token_withheld(ctx, svc_url, service_info);
    if (service_info.is_object()) {
        if (const auto err = service_info.find("error"); err != service_info.end() && err->is_object()) {
            logger().warning("Embedded error reading replica service info for " + svc_url + " (code " +
                             error_code_text(*err) + ").");
            return {.svc_url = svc_url};
        }
    } else {
        throw std::runtime_error("replica service info is not an object");
    }

    info.query_all_tables = _find_tables_needing_query_all(ctx, svc_url);
    if (!info.query_all_tables->empty())
        logger().info(ctx.item.title + " tables needing queryOption=all (standalone or relationship-origin): " +
                      ids_text(*info.query_all_tables) + ".");

    // The list is created even if it stays empty. Layers come before tables, and one entry without
    // an integer id abandons the whole read by exception.
    info.replica_layers.emplace();
    for (const auto& layer : list_or_empty(service_info, "layers")) info.replica_layers->push_back(entry_id(layer));
    for (const auto& table : list_or_empty(service_info, "tables"))
        if (!(table.is_object() && table.value("name", nlohmann::json()) == kServiceItemsTable))
            info.replica_layers->push_back(entry_id(table));

    // Online services get no extent before the late retry turns.
    if (!ctx.state->is_agol || ctx.turn >= 50) {
        const auto ext = service_info.find("fullExtent");
        // A missing fullExtent still gives an object, with four null corners, while one that is
        // null or of another type gives no extent at all. The ladder treats both as having no
        // geometry to send.
        if (ext == service_info.end() || ext->is_object()) {
            nlohmann::json env = nlohmann::json::object();
            for (const char* k : {"xmin", "ymin", "xmax", "ymax"})
                env[k] = ext != service_info.end() && ext->contains(k) ? (*ext)[k] : nlohmann::json();
            info.local_env = std::move(env);
        }
    }
    // Set only from a value of the right type. An unset field tells the planner that the setting
    // is unknown, which is different from an empty text or from false.
    if (const auto c = service_info.find("capabilities"); c != service_info.end() && c->is_string())
        info.caps = c->get<std::string>();
    if (const auto s = service_info.find("syncEnabled"); s != service_info.end() && s->is_boolean())
        info.sync = s->get<bool>();
    return info;
}

// Makes up to three attempts, the second and third each after a wait and a reconnect. An error
// answer and an exception both count as a failed attempt, and nullopt after the last one means
// that no definition could be had.
std::optional<nlohmann::json> _get_service_def(ReplicaContext& ctx, const std::string& item_url) {
    auto fetch = [&]() -> std::optional<nlohmann::json> {
        auto doc = detail::get_json(*ctx.state, json_url(ctx, item_url), 10, 60);
        _stop_if_token_withheld(ctx, item_url, doc);
        if (!doc.is_object() || doc.contains("error")) return std::nullopt;
        return doc;
    };
    auto attempt = [&](bool reconnect, const char* failure) -> std::optional<nlohmann::json> {
        try {
            // The reconnect is inside the try, so its own failure uses up this attempt and does
            // not end the sequence.
            if (reconnect) auth::reinstantiate_gis(ctx.state);
            return fetch();
        } catch (const std::exception& e) {
            logger().debug(std::string(failure) + ctx.item_id + ": " + demangled_type_name(e) + ": " + _sanitize_error(e));
            return std::nullopt;
        }
    };
    const auto waits = replica_waits();
    if (auto def = attempt(false, "Initial service-definition read failed for ")) return def;
    // Cancellation is checked before each wait, so a cancelled run does not sit through the pause
    // or reconnect again.
    if (ctx.state->is_cancelled()) return std::nullopt;
    sleep_for(waits.service_def_after_first);
    if (auto def = attempt(true, "Service-definition read failed after first reconnect for ")) return def;
    if (ctx.state->is_cancelled()) return std::nullopt;
    sleep_for(waits.service_def_after_second);
    return attempt(true, "Service-definition read failed after final reconnect for ");
}

// Collects the plan from the service root, read at most twice, and turns to the service definition
// for what is still unknown. Where layers, capabilities or the Sync setting cannot be found, it
// ends the route through Item Export, so a plan that is returned has the two settings filled. The
// URL has no such guarantee and may still be unset.
ReplicaPlan _get_flc_and_layers(ReplicaContext& ctx, const std::string& item_url) {
    ReplicaPlan plan;
    auto read_root = [&] {
        try {
            // The plan is assigned only after this call has returned, so a read that throws leaves
            // the earlier values alone. A read that returns replaces all of them, including fields
            // that were already known.
            auto info = _get_replica_info(ctx);
            plan.service_url = info.svc_url;
            // Only the stored URL is converted; the reads inside _get_replica_info used the
            // address as found.
            if (plan.service_url && !plan.service_url->empty()) plan.service_url = map_to_feature_server(*plan.service_url);
            plan.replica_layers = info.replica_layers.value_or(std::vector<std::int64_t>{});
            plan.capabilities_initial = info.caps;
            plan.sync_enabled = info.sync;
            plan.env = info.local_env;
            plan.query_all_table_ids = info.query_all_tables.value_or(std::vector<std::int64_t>{});
        } catch (const std::exception& e) {
            logger().info("get_replica_info failed for " + ctx.item.title + ". Exception: " + _sanitize_error(e) + ".");
        }
    };
    auto unknown_url = [&] { return !plan.service_url || plan.service_url->empty(); };

    read_root();
    // One missing part is enough for a second read. Sync is tested for being known, not for being
    // on, so a service with Sync set to false does not cause one.
    if (plan.replica_layers.empty() || !plan.capabilities_initial || plan.capabilities_initial->empty() ||
        !plan.sync_enabled || unknown_url())
        read_root();
    if (unknown_url()) {
        try {
            auth::reinstantiate_gis(ctx.state);
            // Last source for the URL. If the item has none either, planning still goes on.
            plan.service_url = ctx.item.url.empty() ? std::nullopt : std::optional(map_to_feature_server(ctx.item.url));
        } catch (const std::exception&) {
            plan.service_url.reset();
        }
    }

    std::optional<nlohmann::json> svc_def;
    // An empty object counts as no definition, so the code after these checks can rely on some
    // content.
    auto have_def = [&] { return svc_def && !svc_def->empty(); };
    if (plan.replica_layers.empty()) {
        svc_def = _get_service_def(ctx, item_url);
        // This call throws, so past this block the definition is present whenever the layers were
        // missing.
        if (!have_def()) end_with_item_export(ctx, {"outcome=flc_failed_no_layers"});
    }
    // A definition already fetched for the layers is reused, which avoids another round of reads
    // and waits.
    if ((!plan.capabilities_initial || !plan.sync_enabled) && !have_def()) {
        svc_def = _get_service_def(ctx, item_url);
        if (!have_def()) end_with_item_export(ctx, {"outcome=flc_failed_caps_check"});
    }
    if (have_def() && plan.replica_layers.empty()) {
        for (const auto& layer : list_or_empty(*svc_def, "layers")) {
            // Cancelling leaves a partial list. The ladder checks for cancellation before its
            // first attempt, so that list is not submitted while the cancellation stands.
            if (ctx.state->is_cancelled()) break;
            // Unlike entry_id, this skips an entry without an integer id and keeps the rest.
            if (const auto id = layer.value("id", nlohmann::json()); id.is_number_integer())
                if (const auto n = json_integer(id)) plan.replica_layers.push_back(*n);
        }
        for (const auto& table : list_or_empty(*svc_def, "tables")) {
            if (ctx.state->is_cancelled()) break;
            if (table.value("name", nlohmann::json()) == kServiceItemsTable) continue;
            if (const auto id = table.value("id", nlohmann::json()); id.is_number_integer())
                if (const auto n = json_integer(id)) plan.replica_layers.push_back(*n);
        }
    }
    if (!plan.capabilities_initial || !plan.sync_enabled) {
        // The definition is present here: the block above either found it or left by exception
        // under the same condition.
        const auto caps = svc_def->find("capabilities");
        // The capabilities are replaced even if only Sync was unknown, so both settings come from
        // the same document. These are the originals that the ladder plans its additions against.
        plan.capabilities_initial =
            caps != svc_def->end() && caps->is_string() ? std::optional(caps->get<std::string>()) : std::nullopt;
        // A missing syncEnabled is read as false, but only when the capabilities were found.
        // Without them the setting is not filled in, and the route ends on the next line.
        if (plan.capabilities_initial) plan.sync_enabled = detail::truthy(svc_def->value("syncEnabled", nlohmann::json(false)));
        if (!plan.capabilities_initial || !plan.sync_enabled) end_with_item_export(ctx, {"outcome=capabilities_missing"});
    }
    return plan;
}

}  // namespace vellumir::harvest
