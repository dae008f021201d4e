#pragma once
// The feature service behind a fake hosted item: what its REST root, layer, query, attachment
// and admin endpoints answer. A plain description that tests and fixtures fill and later tests
// extend with further members (capabilities, replica behaviour, ...).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

struct FakeLayer {
    std::int64_t id = 0;
    std::string name;
    std::int64_t count = 0;             // rows answered by query?returnCountOnly=true
    std::int64_t attachment_count = 0;  // answered by queryAttachments?returnCountOnly=true
    // Whole bodies for successive count (attachment) queries, in order; after the last one the
    // counts above are answered. A body may omit "count" or hold a non-numeric one.
    std::vector<nlohmann::json> count_answers;
    std::vector<nlohmann::json> attachment_answers;
    std::string object_id_field = "OBJECTID";  // empty: the layer document names none
    // The layer's fields; empty: one OID field named after object_id_field (when there is one).
    nlohmann::json fields = nlohmann::json::array();
    std::string table_name;  // the admin document's adminLayerInfo.tableName; empty: "<name>_<id>"
    // Answered by an outStatistics query (the newest value of the edit-date field); none: a
    // feature without a value.
    std::optional<std::int64_t> max_edit;
    nlohmann::json extra = nlohmann::json::object();  // further members of the layer document
    // The admin definition's hasAttachments; none: whether the layer holds attachments.
    std::optional<bool> has_attachments;
    // Rows the layer's table held and lost to deletes: the sample's geodata writes and deletes
    // them, so only a count of live rows matches the layer's count.
    std::int64_t deleted_rows = 0;

    // Calls answered so far, so that scripted answers advance per call.
    std::size_t count_queries = 0;
    std::size_t attachment_queries = 0;
};

// A fixture time in epoch milliseconds: a number as it is, or a text relative to when the
// fixture is loaded ("-2d", "-7h", "-30m", "-400d"); `fallback` otherwise.
std::int64_t fixture_time_ms(const nlohmann::json& value, std::int64_t fallback);

struct FakeService {
    std::vector<FakeLayer> layers;
    std::vector<FakeLayer> tables;
    // A secured service answers code 499 to a request without a token.
    bool secured = true;
    nlohmann::json extra = nlohmann::json::object();  // further members of the root document
    // Further members of the admin definition (rest/admin/services/.../FeatureServer), which
    // names the item's id as serviceItemId unless this replaces it.
    nlohmann::json admin_extra = nlohmann::json::object();
    // A change the portal accepted but shows in the root document only from the (n+1)-th read on
    // (members merged into `extra`): a definition update that lands late.
    nlohmann::json pending_extra = nlohmann::json::object();
    int pending_reads = 0;

    FakeLayer* find_layer(std::int64_t id);
    const FakeLayer* find_layer(std::int64_t id) const;

    static FakeService from_json(const nlohmann::json& j);
};

}  // namespace vellumir::testing
