#pragma once
// Checks of what an export produced before it counts: payloads that are really server errors,
// export descriptors, empty CSV exports and files that are no GeoPackage; whether the account may
// run Item Export and which relationship types the portal accepts; the live row counts of a
// feature service; and the comparison of an export's record count with them.
//
// Service reads carry the token only where the trusted-host rule lets it travel; a service that
// then asks for one counts as unreadable.

#include "companions/run/state.hpp"
#include "harvest/shared/export_library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumir {
struct BackupConfig;
}

namespace vellumir::harvest {

// ---- Downloaded files (log lines go to the root logger) ----

// True when a body (or the head of one) is an HTML page or a JSON object whose only member is an
// "error" object with a "code" or a "message". Never fails.
bool _content_is_error_body(std::string_view content);
// The same test on the first 2048 bytes of a file; false when the file cannot be read.
bool _sdk_file_is_error_body(const std::string& path);
// The "serviceItemId" of a small (at most 1024 bytes) JSON export descriptor that also names an
// "exportItemId", else nothing. Never fails.
std::optional<std::string> _is_export_metadata_stub(const std::string& file_path);
// Whether a CSV export archive holds at least one data row, and a summary for the log. Reads at
// most two lines of each ".csv" member, streamed. A file the check cannot inspect answers true
// with "<inspection failed: KIND: message>", KIND being one of MissingFile, NotAZipArchive,
// CorruptArchive, ReadError or OpenError. Never fails.
std::pair<bool, std::string> _csv_zip_has_data(const std::string& zip_path);
// Whether a downloaded GeoPackage is plausible: an SQLite file with a gpkg_contents table, or a
// zip archive. The database is opened read-only and immutable, so nothing is ever written into
// or beside the file. A missing file is invalid; read failures of the check accept the file.
bool _gpkg_is_valid(const std::string& path);

// ---- Item Export eligibility and relationship types ----

// Whether the portal lets this account run Item Export on the item: its owner or a member of the
// built-in Administrator role. Unknown facts leave the usual routing in place.
bool _can_use_item_export(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                          const BackupConfig* config = nullptr, std::string_view owner = {});
// The relationship type names this portal accepts, joined by ",", in the full list's order.
// Probes each name once per run against `probe_url` (an item's relatedItems endpoint, without a
// query string) and keeps the answer on the run state; writes one WARNING line on `log`.
std::string _server_supported_relationship_types(const std::shared_ptr<BackupState>& state,
                                                 const std::string& probe_url, logging::Logger& log);

// ---- Live feature counts ----

// Row counts of a service: the total of the layers that were counted (nothing when none was),
// whether every layer was counted, and each layer's count in counting order.
struct FeatureCount {
    std::optional<std::int64_t> total;
    bool all_ok = false;
    LayerCounts per_layer;
    // A read failed because the server asked for a token or refused the one it got.
    bool token_refused = false;
};

// True: a layer holds rows; false: confirmed empty; nothing: could not be read.
std::optional<bool> _service_has_features(const std::shared_ptr<BackupState>& state, const std::string& service_url);
// True: a layer holds attachments; false: at least one layer read and none holds any; nothing:
// no layer could be read.
std::optional<bool> _service_has_attachment_data(const std::shared_ptr<BackupState>& state,
                                                 const std::string& service_url);
// Counts the given layers, or every layer and table of the definition but "GDB_ServiceItems".
FeatureCount _service_feature_count(const std::shared_ptr<BackupState>& state, const std::string& service_url,
                                    const std::optional<std::vector<std::int64_t>>& layer_ids = std::nullopt);
// The same readers with one token renewal and one re-read after VERIFY_RETRY_DELAY_S when the
// first answer is unknown; the count re-reads only the layers that failed.
std::optional<bool> _service_has_features_with_retry(const std::shared_ptr<BackupState>& state,
                                                     const std::string& service_url);
FeatureCount _service_feature_count_with_retry(const std::shared_ptr<BackupState>& state, const std::string& service_url,
                                               const std::optional<std::vector<std::int64_t>>& layer_ids = std::nullopt);
// Renews the token when it has expired before a verification re-read; never raises.
void _refresh_token_for_verify_retry(const std::shared_ptr<BackupState>& state, const std::string& context);
// A layer's object-id field name, cached for the process; "OBJECTID" (not cached) when the layer
// cannot be read or answers an error.
std::string _get_cached_object_id_field(const std::shared_ptr<BackupState>& state, const std::string& item_url,
                                       std::int64_t layer_id);

// ---- Record-count parity ----

// Whether a backup falls materially short of the live total.
bool _count_shortfall_is_material(std::int64_t src_total, std::int64_t fgdb_rows, std::int64_t abs_floor = COUNT_ABS_FLOOR,
                                  double pct = COUNT_PCT, std::int64_t abs_ceiling = COUNT_ABS_CEILING);
// Whether a replica request asked for part of the service only (a where clause other than "1=1").
// `layer_queries` maps layer ids to per-layer queries that may hold "where".
bool _export_is_intentional_subset(const std::optional<std::string>& where_clause, const nlohmann::json& layer_queries);
// (expected total over distinct storage tables, distinct tables, layers), read from the admin
// layer documents; nothing when any layer's storage table cannot be learnt. `refused` (when given)
// is set when a read met a refusal that a token could change.
std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> _expected_rows_by_backing_table(
    const std::shared_ptr<BackupState>& state, const std::string& service_url, const LayerCounts& per_layer,
    bool* refused = nullptr);
// Whether `reason` is one of the not-verified verdicts the count parity check gives: the ones a
// later count that agrees makes stale.
bool _is_count_parity_reason(std::string_view reason);
// Marks the item's contents as not verified, with a short lower-case reason.
void _set_not_verified(const std::shared_ptr<BackupState>& state, const std::string& item_id, const std::string& reason);
// Compares the backup's record count with the live service and records the verdict on the item's
// record: mismatch, not verified, or verified (earlier verdicts cleared). Never fails the item.
void _check_export_count_parity(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                const std::string& item_id, const std::string& service_url,
                                std::optional<std::int64_t> fgdb_rows, bool filtered = false,
                                const std::optional<std::vector<std::int64_t>>& layer_ids = std::nullopt);

}  // namespace vellumir::harvest
