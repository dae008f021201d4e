#pragma once
// The files that stand beside every backed-up item (thumbnail, description, metadata,
// relationships), the definition documents of hosted feature services and views, and two
// questions the feature-service routes ask before they export: does the service hold multipatch
// layers, and is it only a reference to data hosted elsewhere.
//
// Every operation here is a best-effort side step of an export: it catches and logs the failures
// of its portal requests, parsing and writing, and never decides the item's outcome. Failures of
// the folder set-up reach the caller where a function says so; the cancellation interrupt always
// does. Sharing-API requests go to the public online portal on ArcGIS Online and to the run's
// portal otherwise; every request carries the token only where the trusted-host rule lets it
// travel, reads the run's token afresh, and renews it through create_token. Each file is written
// whole under its target's path lock, so two attempts at one item leave the later write.

#include "companions/item/portal_item.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {
class BackupState;
struct BackupConfig;
}  // namespace vellumir

namespace vellumir::harvest {

// ---- Detail files of every item ----

// Saves the item's thumbnail as "Thumbnails/<id>.<png|gif|jpg>" in its export folder (nothing
// for an item without one or of type "Image"); renews the token once on HTTP 498. Logs every
// ordinary failure, the folder set-up's included.
void _download_thumbnail(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                         const std::string& folder_for_path);

// Saves the item's JSON as "Descriptions/<title>_<id>_desc.json" (indent 3, ASCII), in at most
// five attempts, waiting when throttled. `item_title` is the title already made safe by the
// caller. A failure to resolve the folder reaches the caller.
void _get_item_description(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                           const std::string& item_id, const std::string& item_title,
                           const std::string& folder_for_path);

// Saves the item's formal metadata as "Descriptions/<title>_<id>_metadata.xml" when the portal
// answers one with HTTP 200; an item without metadata (400, 500, the not-found text) or an error
// page costs one request and writes nothing. Only an expired token and a failed request are asked
// again, without a pause. A failure to resolve the folder reaches the caller.
void _get_item_metadata(const std::shared_ptr<BackupState>& state, const BackupConfig& config, const PortalItem& item,
                        const std::string& item_id, const std::string& item_title, const std::string& folder_for_path);

// Saves "Descriptions/<title>_<id>_relationships.json" with the item's related items in both
// directions and the type of each relationship, when it has any; with get_dependencies the
// forward ones also feed the run's dependency graph and relationship tables. An item without
// relationships costs two requests. Failures of the folder set-up, and a related-items answer
// whose entries are not objects, reach the caller.
void _get_item_relationships(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                             const PortalItem& item, const std::string& item_id, const std::string& item_title,
                             const std::string& folder_for_path);

// ---- Feature-service checks ----

// The scheme and host-name start of ArcGIS Online's hosted feature-service hosts.
inline constexpr std::string_view HOSTED_SERVICES_URL_PREFIX = "https://services";
// The prefix in force; tests point it at their fake hosts. An empty text restores the default.
std::string hosted_services_url_prefix();
void set_hosted_services_url_prefix(std::string prefix);

// Whether a layer of the feature service at `url` (its root, no query, no trailing slash) has
// multipatch geometry, or a table's own document mentions multipatch. Never throws: a failure
// is logged and answers false.
bool _contains_multipatch(const std::shared_ptr<BackupState>& state, const std::string& url);

// (is_referenced, label): whether the item is a registered service or layer copy rather than a
// service this organization hosts. Only `item_url` and `item_typeKeywords` decide; the other
// item facts are accepted and not consulted.
std::pair<bool, std::string> _is_referenced_service(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                                    const std::string& item_url,
                                                    const std::vector<std::string>& item_typeKeywords,
                                                    const std::string& item_name,
                                                    const nlohmann::json& item_spatialReference,
                                                    std::optional<std::int64_t> item_size = std::nullopt);

// ---- Service definitions ----

// Saves the definition documents of a hosted service or view ("_def.json", "_data.json",
// "_details.json", "_desc.json") and answers: nothing for an item without the "Hosted Service"
// keyword (no request made); for a view backed up by its definition alone, whether a valid
// definition of this item was written; else whether the definition enables attachments.
// `transient_out`, when given, receives one flag per hosted item: whether the last error
// answer of the admin definition was transient. Failures of the folder resolution and of the
// details file's path fitting reach the caller.
std::optional<bool> _get_definitions(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                                     const PortalItem& item, const std::string& item_id, const std::string& item_title,
                                     const std::string& item_url, const std::vector<std::string>& item_typeKeywords,
                                     const std::string& folder_for_path, std::vector<bool>* transient_out = nullptr);

// The definitions folder: the "HFLV Defs" type folder for a view backed up by its definition
// alone, else "Feature Service/Definitions". `item_typeKeywords` is not consulted.
std::string _resolve_definitions_dir(const std::shared_ptr<BackupState>& state, const BackupConfig& config,
                                     const PortalItem& item, const std::vector<std::string>& item_typeKeywords,
                                     const std::string& folder_for_path, bool is_view, bool hflv_data_on);

// Whether any layer or table of the admin definition has attachments enabled (key and value in
// any letter case, quoted or bare). False without a definition; never throws.
bool _check_attachments_enabled(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                const std::optional<nlohmann::ordered_json>& def_response);

// What the admin definition step achieved.
struct AdminDefinition {
    bool def_written = false;                          // a valid definition of this item was written whole
    std::optional<nlohmann::ordered_json> def_response;  // the last parsed answer; none for another item's
    std::optional<std::string> output_dir_adjusted;    // the folder written into; none when no write began
    bool last_transient = false;                       // the last error answer was throttling or the like
};

// Saves the service's admin definition ("_def.json", only a valid one of this very item) and
// the item's data ("_data.json", when it has any), in at most three attempts. Never throws an
// ordinary error.
AdminDefinition _fetch_admin_def_and_data(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                          const std::string& item_id, const std::string& item_title,
                                          const std::string& item_url, const std::string& output_dir);

// Saves the service's own JSON ("_details.json") in at most three attempts. A failure to fit the
// file name to the path limits reaches the caller; every other failure is logged.
void _fetch_and_save_details(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                             const std::string& item_id, const std::string& item_title, const std::string& item_url,
                             const std::string& output_dir);

// Saves the portal item's JSON ("_desc.json") in at most three attempts. Never throws an
// ordinary error.
void _fetch_and_save_description(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                 const std::string& item_id, const std::string& item_title,
                                 const std::string& output_dir);

}  // namespace vellumir::harvest
