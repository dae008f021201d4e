// The relationships file beside an item. The related-items endpoint does not say under which
// type it found an item when asked for many types at once, so each direction is asked once for
// all types and, only when that finds something, type by type until every item has its type.

#include "harvest/shared/detail.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"

#include "auth/auth.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/redact.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vellumir::harvest {
namespace {

using nlohmann::ordered_json;

// Collects an item's related items in both directions, gives each a relationship type and writes
// them as one JSON document. For each direction fetch_related sends a bulk query, then narrows it
// down type by type; query does the requesting and its own retries, and records_of checks the
// shape of what comes back. Forward entries go into the run's shared dependency tables before the
// file is written, so a failed write does not lose them. Request failures turn into empty lists,
// while malformed lists throw through to the caller.
constexpr double kRelationshipsConnectTimeout = 10;
constexpr double kRelationshipsReadTimeout = 60;

// The type names as a query value: each name encoded, the commas kept.
std::string encoded_types(const std::string& rel_types) {
    std::string out;
    for (const auto& name : detail::split_names(rel_types)) out += (out.empty() ? "" : ",") + url_encode(name);
    return out;
}

// A record's member as the file shows it: the value as given, "" when absent.
ordered_json member_or_empty(const ordered_json& record, const char* key) {
    const auto it = record.find(key);
    // Only an absent member becomes ""; a null one stays null in the file.
    return it == record.end() ? ordered_json("") : *it;
}

std::string id_of(const ordered_json& record) {
    const auto it = record.find("id");
    // An empty result means "no usable id" to fetch_related. An id that is not a string is
    // compared and stored as its JSON text.
    if (it == record.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : json_dumps(*it);
}

// The related-items records of an answer; their entries must be objects.
std::vector<ordered_json> records_of(const ordered_json& list) {
    std::vector<ordered_json> out;
    // A null or empty answer is simply no records; anything else that is not an array throws. This
    // runs outside query's try, so the exception leaves fetch_related and _get_item_relationships,
    // and no file is written.
    if (!detail::truthy(list)) return out;
    if (!list.is_array()) throw std::runtime_error("The related items answer is not a list");
    for (const auto& record : list) {
        if (!record.is_object()) throw std::runtime_error("A related item is not an object");
        out.push_back(record);
    }
    return out;
}

// Bound to one item and its relatedItems address, and used for both directions. It keeps no
// results between calls; what query learns about tokens or types lasts beyond a call only through
// the shared state.
class Relationships {
public:
    Relationships(std::shared_ptr<BackupState> state, const PortalItem& item, std::string base_url)
        : state_(std::move(state)), item_(item), base_url_(std::move(base_url)) {}

    // The portal's relatedItems list for the types and direction; empty after any failure.
    ordered_json query(std::string rel_types, const std::string& direction) {
        // Each flag allows its remedy once per call, which bounds the loop: at worst a 498, then a
        // rejected type list, then a third request whose answer is final. Being local, they start
        // afresh for every type queried.
        bool token_refreshed = false;
        bool types_filtered = false;
        try {
            for (;;) {
                // Built inside the loop because both rel_types and the token may have changed
                // since the last round.
                const auto url = detail::with_query(
                    base_url_, {"relationshipTypes=" + encoded_types(rel_types), "direction=" + direction, "f=json",
                                detail::token_field(*state_, base_url_)});
                const auto body = detail::parse_ordered(detail::get(*state_, url, kRelationshipsConnectTimeout, kRelationshipsReadTimeout).body);
                if (!body.is_object()) throw std::runtime_error("The related items answer is not a JSON object");
                if (const auto it = body.find("error"); it != body.end()) {
                    // An "error" that is not an object is replaced by an empty one, so code and
                    // message come out empty and the warning below shows the start of the whole
                    // body instead.
                    const auto error = it->is_object() ? *it : ordered_json::object();
                    const auto code_it = error.find("code");
                    const auto* code = code_it == error.end() ? nullptr : &*code_it;
                    const auto message_it = error.find("message");
                    const std::string message = message_it == error.end() || message_it->is_null()
                                                    ? std::string()
                                                    : (message_it->is_string() ? message_it->get<std::string>()
                                                                               : json_dumps(*message_it));
                    if (detail::code_in(code, {498})) {
                        logger().warning(sanitize_for_log("Token error (498) on relationships request for " +
                                                          item_.title + " (" + direction + ")"));
                        // A second 498 after a renewal gives up with an empty list instead of
                        // renewing without end.
                        if (token_refreshed) return ordered_json::array();
                        token_refreshed = true;
                        auth::create_token(state_, "relationships 498");
                        continue;
                    }
                    // Only a list with a comma can be narrowed; a rejected single type goes
                    // straight to the warning.
                    if (detail::ascii_lower(message).find("invalid relationship type") != std::string::npos &&
                        !types_filtered && rel_types.find(',') != std::string::npos) {
                        types_filtered = true;
                        const auto accepted = _server_supported_relationship_types(state_, base_url_, logger());
                        // An empty or unchanged list would only repeat the rejected request, so it
                        // falls through to the warning.
                        if (!accepted.empty() && accepted != rel_types) {
                            rel_types = accepted;
                            continue;
                        }
                    }
                    const auto shown = message.empty() ? detail::cut_chars(json_dumps(body), 200) : message;
                    logger().warning(sanitize_for_log("Relationships request returned an error for " + item_.title +
                                                      " (" + direction + "): " + shown));
                    return ordered_json::array();
                }
                const auto list = body.find("relatedItems");
                // The member is returned unchecked, whatever its JSON type; records_of does the
                // checking.
                return list == body.end() ? ordered_json::array() : *list;
            }
        } catch (const std::exception& e) {
            logger().warning(sanitize_for_log("Exception on relationships request for " + item_.title + " (" +
                                              direction + "): ") +
                             _sanitize_error(e));
            // Callers cannot tell this from "nothing related": after the bulk query the direction
            // ends empty, after a per-type query its items stay open for later types or for
            // "Unknown".
            return ordered_json::array();
        }
    }

    // The relationship entries of one direction: those typed by a per-type query first, in
    // type-list order, then the ones no per-type query returned, as "Unknown".
    ordered_json fetch_related(const std::string& direction) {
        ordered_json entries = ordered_json::array();
        const auto bulk = records_of(query(std::string(ALL_RELATIONSHIP_TYPES), direction));
        // With no bulk records the per-type queries are skipped, which keeps an item without
        // relationships at one bulk query per direction.
        if (bulk.empty()) return entries;
        // Related id -> bulk record, in first-seen order; a repeated id takes the later record.
        std::vector<std::pair<std::string, ordered_json>> unresolved;
        for (const auto& record : bulk) {
            const auto id = id_of(record);
            if (id.empty()) continue;
            // A linear search over a vector, not a map, because the order of first appearance
            // decides the order of the "Unknown" entries.
            auto found = std::find_if(unresolved.begin(), unresolved.end(), [&](const auto& p) { return p.first == id; });
            if (found == unresolved.end()) unresolved.emplace_back(id, record);
            else found->second = record;
        }
        // Read after the bulk query, so that a list stored by then is used; an empty one means the
        // full built-in list.
        auto supported = state_->_relationship_types_supported.get();
        const auto types = detail::split_names(supported.empty() ? std::string(ALL_RELATIONSHIP_TYPES) : supported);
        // Say the bulk query found A, B and C. If the first type returns A and the second returns
        // A and C, A keeps the first type, C gets the second, and B, if no later type returns it,
        // ends as "Unknown". Each id therefore appears once per direction, under the first type
        // that claims it.
        for (const auto& type : types) {
            // Spares the remaining requests once every item has its type.
            if (unresolved.empty()) break;
            for (const auto& record : records_of(query(type, direction))) {
                const auto id = id_of(record);
                auto found = std::find_if(unresolved.begin(), unresolved.end(), [&](const auto& p) { return p.first == id; });
                // Passes over ids that already have a type, ids the bulk query did not return, and
                // records without an id, since an empty id never enters the list.
                if (found == unresolved.end()) continue;
                // Title, type and owner come from this per-type record, not the bulk one. The
                // entry is built before erase, which invalidates found.
                entries.push_back(entry(type, id, record));
                unresolved.erase(found);
            }
        }
        for (const auto& [id, record] : unresolved) entries.push_back(entry("Unknown", id, record));
        return entries;
    }

private:
    static ordered_json entry(const std::string& type, const std::string& id, const ordered_json& record) {
        // A braced list of key/value pairs becomes an object, and ordered_json keeps the keys in
        // this order in the file.
        return ordered_json{{"relationshipType", type},
                            {"relatedItemId", id},
                            {"relatedItemTitle", member_or_empty(record, "title")},
                            {"relatedItemType", member_or_empty(record, "type")},
                            {"relatedItemOwner", member_or_empty(record, "owner")}};
    }

    std::shared_ptr<BackupState> state_;
    // A reference, not a copy: the item passed to the constructor must outlive this object.
    const PortalItem& item_;
    std::string base_url_;
};

// Forward relationships into the dependency graph and the run's relationship tables.
void feed_dependency_graph(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                           const ordered_json& forward) {
    try {
        // operator[] on a const JSON object requires the key to exist; entry() sets both keys read
        // in this function on each record, and as strings.
        std::vector<std::string> related;
        for (const auto& e : forward)
            if (auto id = e["relatedItemId"].get<std::string>(); !id.empty()) related.push_back(std::move(id));
        // Called before threadLock is taken; the lock below covers only the two relationship
        // tables. This list may still hold the item's own id, which the loop below leaves out.
        add_dependency_edges(state, item_id, related);

        std::lock_guard lock(state->threadLock);
        // Without the edge table the type table is not filled either. The type table is optional
        // in its own right and tested separately below.
        if (!state->relationship_edges) return;
        auto& targets = (*state->relationship_edges)[item_id];
        for (const auto& e : forward) {
            const auto id = e["relatedItemId"].get<std::string>();
            if (id.empty() || id == item_id) continue;
            targets.insert(id);
            const auto type = e["relationshipType"].get<std::string>();
            // "Unknown" is not stored, so it cannot overwrite a type recorded earlier for the same
            // pair. The key has a direction: an item "a" related to "b" is stored under "a|b".
            if (state->relationship_edge_types && !type.empty() && type != "Unknown")
                (*state->relationship_edge_types)[item_id + "|" + id] = type;
        }
    } catch (const std::exception&) {
        // Logged at debug level and dropped, so trouble with the graph does not stop the
        // relationships file from being written.
        logger().log_exception(logging::DEBUG,
                               sanitize_for_log("Could not feed forward relationships into dep graph for " + item_id));
    }
}

std::string utc_now_text() {
    // Drops the fraction, so 12.9 becomes 12 whole seconds. The literal Z in the format holds
    // because gmtime converts to UTC.
    const auto seconds = static_cast<std::time_t>(std::floor(wall_now()));
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(seconds));
}

}  // namespace

void _get_item_relationships(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                             const PortalItem& item, const std::string& item_id, const std::string& item_title,
                             const std::string& folder_for_path) {
    // Resolved before the first request and outside any try, so a failure reaches the caller
    // before the portal is asked.
    const auto folder = build_export_path(*state, config, item, folder_for_path, {}, "Descriptions");
    Relationships rel(state, item, detail::sharing_item_url(*state, item_id) + "/relatedItems");
    const auto forward = rel.fetch_related("forward");
    const auto reverse = rel.fetch_related("reverse");
    // Comes before the path and write steps, so the run's graph gets the forward edges even when
    // those steps fail. Reverse relationships go only into the file.
    if (state->get_dependencies && !forward.empty()) feed_dependency_graph(state, item_id, forward);
    if (forward.empty() && reverse.empty()) return;

    const ordered_json document = {{"itemId", item_id},
                                   {"itemTitle", item_title},
                                   {"backedUpAt", utc_now_text()},
                                   {"forward", forward},
                                   {"reverse", reverse}};
    auto [dir, name, adjusted] =
        ensure_path_fits(folder, safe_path_component(item_title + "_" + item_id + "_relationships.json"), item);
    (void)adjusted;
    // This check and the folder creation stand outside the try below, so their failures reach the
    // caller; only the write itself is caught and logged, and it is not repeated.
    require_inside_backup(*state, (std::filesystem::path(dir) / name).string());
    dir = safe_makedirs(dir, true);
    try {
        detail::write_detail_file(*state, (std::filesystem::path(dir) / name).string(), detail::json_file_text(document));
    } catch (const std::exception& e) {
        logger().error(sanitize_for_log("Could not write relationships JSON for " + item.title + " (" + item_id + "): ") +
                       _sanitize_error(e));
    }
}

}  // namespace vellumir::harvest
